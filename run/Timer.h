// A repeating timer with Enabled, Interval and OnTimer over QTimer.
// Enabling an enabled timer keeps its running period (QTimer::start would
// restart it); a new interval restarts a running timer; an interval of 0 or
// less keeps it from running. A running timer never fires more often than
// every TimerFloorMs: the home platform raises shorter window-timer
// intervals to 10 ms, and the run's pace (and so the load it puts on the
// servers it pings) was designed against that ceiling.
//
// A timer given to a TTimerLoop is run by that loop instead of by Qt's event
// dispatcher, with the same rules.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <vector>

inline constexpr int TimerFloorMs = 10;

class TTimerLoop;

class TTimer : public QObject {
public:
  explicit TTimer(QObject* AParent = nullptr);
  ~TTimer() override;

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
  bool Running() const { return FLoop ? FDueNs >= 0 : FTimer.isActive(); }
  // Milliseconds until it fires next (0 once it is due); -1 when it is not
  // running.
  int RemainingTime() const;
  // The period it runs at: Interval, raised to the floor.
  int Period() const { return FInterval < TimerFloorMs ? TimerFloorMs : FInterval; }

  std::function<void()> OnTimer;

private:
  friend class TTimerLoop;
  void Update();
  void Fire() {
    if (OnTimer) OnTimer();
  }

  QTimer FTimer;
  bool FEnabled = false;
  int FInterval = 1000;
  TTimerLoop* FLoop = nullptr;
  int64_t FDueNs = -1;  // on FLoop's clock; -1 while not running
};

// The event loop of a program that waits for nothing but its timers and a
// few descriptors, the command line: one ppoll until the next timer is due
// or a descriptor is readable. Qt's dispatcher costs about as much a tick
// as the ping itself; this costs what sleeping costs. Qt events posted
// meanwhile (queued calls and the like) are still delivered: after a
// descriptor woke the loop, and otherwise within 50 ms.
class TTimerLoop {
public:
  TTimerLoop() = default;
  ~TTimerLoop();
  TTimerLoop(const TTimerLoop&) = delete;
  TTimerLoop& operator=(const TTimerLoop&) = delete;

  // From now on ATimer runs by this loop (a running timer starts its period
  // afresh); it leaves the loop when either ends.
  void Adopt(TTimer* ATimer);
  // AOnReadable runs whenever AFd is readable; it must drain it.
  void Watch(int AFd, std::function<void()> AOnReadable);
  // Runs until Exit; returns Exit's status.
  int Exec();
  void Exit(int AStatus);

  // The loop's clock, in nanoseconds (CLOCK_MONOTONIC).
  static int64_t NowNs();

private:
  friend class TTimer;
  void Forget(TTimer* ATimer);

  struct TWatch {
    int Fd;
    std::function<void()> OnReadable;
  };
  std::vector<TTimer*> FTimers;
  std::vector<TWatch> FWatches;
  bool FExit = false;
  int FStatus = 0;
};
