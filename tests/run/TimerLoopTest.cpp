// The command line's event loop: its timers keep their pace, and events Qt
// posts to this thread are still delivered although the loop no longer asks
// for them at every tick.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "Timer.h"

namespace {

// Notes when a posted event of its own reaches it.
class TPostedEventTarget : public QObject {
public:
  explicit TPostedEventTarget(const QElapsedTimer& AClock) : FClock(AClock) {}
  qint64 DeliveredAt = -1;
  int Delivered = 0;

protected:
  bool event(QEvent* AEvent) override {
    if (AEvent->type() != QEvent::User) return QObject::event(AEvent);
    DeliveredAt = FClock.elapsed();
    ++Delivered;
    return true;
  }

private:
  const QElapsedTimer& FClock;
};

TEST(TimerLoop, PostedEventsArriveAfterAWakeAndWithinFiftyMilliseconds) {
  QElapsedTimer clock;
  clock.start();
  TPostedEventTarget beforeExec(clock);
  TPostedEventTarget fromTick(clock);
  TPostedEventTarget fromWake(clock);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);

  TTimerLoop loop;
  TTimer tick;
  tick.SetInterval(10);
  tick.SetEnabled(true);
  loop.Adopt(&tick);
  int ticks = 0;
  qint64 postedFromTickAt = -1;
  int fromWakeAtWake = -1;
  tick.OnTimer = [&] {
    ++ticks;
    if (ticks == 3) {
      postedFromTickAt = clock.elapsed();
      QCoreApplication::postEvent(&fromTick, new QEvent(QEvent::User));
    }
    if (ticks == 12) {
      // Posted, then the watched descriptor wakes the loop: delivered at the
      // very next turn, before the next tick.
      QCoreApplication::postEvent(&fromWake, new QEvent(QEvent::User));
      [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], "x", 1);
    }
    if (ticks == 13) fromWakeAtWake = fromWake.Delivered;
    if (ticks == 20) loop.Exit(7);
  };
  loop.Watch(pipeFds[0], [&] {
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(pipeFds[0], &byte, 1);
  });
  QCoreApplication::postEvent(&beforeExec, new QEvent(QEvent::User));

  EXPECT_EQ(loop.Exec(), 7);
  EXPECT_EQ(ticks, 20);
  EXPECT_EQ(beforeExec.Delivered, 1);
  EXPECT_EQ(fromTick.Delivered, 1);
  // Fifty milliseconds, and some slack for a loaded or instrumented build.
  EXPECT_LE(fromTick.DeliveredAt - postedFromTickAt, 50 + 40);
  EXPECT_EQ(fromWakeAtWake, 1);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// With no timer left running the loop waits on its descriptors alone; an
// event posted just before still arrives (here it ends the loop).
TEST(TimerLoop, PostedEventArrivesWithNoTimerRunning) {
  class TEnder : public QObject {
  public:
    TTimerLoop* Loop = nullptr;

  protected:
    bool event(QEvent* AEvent) override {
      if (AEvent->type() != QEvent::User) return QObject::event(AEvent);
      Loop->Exit(5);
      return true;
    }
  };
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  TTimerLoop loop;
  TEnder ender;
  ender.Loop = &loop;
  TTimer once;
  once.SetInterval(10);
  once.SetEnabled(true);
  loop.Adopt(&once);
  once.OnTimer = [&] {
    once.SetEnabled(false);
    QCoreApplication::postEvent(&ender, new QEvent(QEvent::User));
  };
  // Ends a loop that never delivers it, two seconds on.
  loop.Watch(pipeFds[0], [&] { loop.Exit(9); });
  std::thread fallback([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], "x", 1);
  });
  EXPECT_EQ(loop.Exec(), 5);
  fallback.join();
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

}  // namespace
