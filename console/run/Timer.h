// A repeating timer with Enabled, Interval and OnTimer over QTimer.
// Enabling an enabled timer keeps its running period (QTimer::start would
// restart it); a new interval restarts a running timer; an interval of 0 or
// less keeps it from running. A running timer never fires more often than
// every TimerFloorMs: the home platform raises shorter window-timer
// intervals to 10 ms, and the run's pace (and so the load it puts on the
// servers it pings) was designed against that ceiling.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

inline constexpr int TimerFloorMs = 10;

class TTimer : public QObject {
public:
  explicit TTimer(QObject* AParent = nullptr) : QObject(AParent) {
    FTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FTimer, &QTimer::timeout, this, [this] {
      if (OnTimer) OnTimer();
    });
  }

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue) {
    if (AValue == FEnabled) return;
    FEnabled = AValue;
    Update();
  }
  int Interval() const { return FInterval; }
  void SetInterval(int AValue) {
    if (AValue == FInterval) return;
    FInterval = AValue;
    Update();
  }
  // True while the timer counts its period.
  bool Running() const { return FTimer.isActive(); }
  // Milliseconds until it fires next; -1 when it is not running.
  int RemainingTime() const { return FTimer.remainingTime(); }
  // The period it runs at: Interval, raised to the floor.
  int Period() const { return FInterval < TimerFloorMs ? TimerFloorMs : FInterval; }

  std::function<void()> OnTimer;

private:
  void Update() {
    FTimer.stop();
    if (FEnabled && FInterval > 0) FTimer.start(Period());
  }

  QTimer FTimer;
  bool FEnabled = false;
  int FInterval = 1000;
};
