// Lets widgets repaint at most once per frame while their content changes
// faster than anyone can read: a run adds a line every millisecond or so,
// and painting each one would cost far more than the ping itself.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <vector>

class TRepaintThrottle {
public:
  TRepaintThrottle(std::vector<QWidget*> AWidgets, int AFrameMs) : FWidgets(std::move(AWidgets)), FFrameMs(AFrameMs) {
    FTimer.setSingleShot(true);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Release(); });
  }

  // Call after each change. The first change of a frame paints as usual; the
  // later ones hold painting back until the frame ends, then all show at once.
  void Changed() {
    if (FHeld) return;
    if (!FSinceRepaint.isValid() || FSinceRepaint.elapsed() >= FFrameMs) {
      FSinceRepaint.restart();
      return;
    }
    FHeld = true;
    for (QWidget* w : FWidgets) w->setUpdatesEnabled(false);
    FTimer.start(static_cast<int>(FFrameMs - FSinceRepaint.elapsed()));
  }

private:
  void Release() {
    FHeld = false;
    for (QWidget* w : FWidgets) w->setUpdatesEnabled(true);  // repaints them whole
    FSinceRepaint.restart();
  }

  std::vector<QWidget*> FWidgets;
  int FFrameMs;
  bool FHeld = false;
  QElapsedTimer FSinceRepaint;
  QTimer FTimer;
};
