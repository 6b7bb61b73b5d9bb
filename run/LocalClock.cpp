/*
 * Reads the local clock, with the UTC offset cached per thread, so no lock is needed.
 */
#include "LocalClock.h"

#include <time.h>

QDateTime LocalNow() { return QDateTime::currentDateTime(); }

TLocalMoment CurrentLocalMoment() {
  thread_local qint64 minute = -1;
  thread_local int offsetSeconds = 0;
  timespec clock{};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  const qint64 now = qint64{clock.tv_sec} * 1000 + clock.tv_nsec / 1000000;
  const qint64 thisMinute = now / 60000;
  // Comparing for inequality also renews the offset when the clock is set back.
  if (thisMinute != minute) {
    offsetSeconds = QDateTime::fromMSecsSinceEpoch(now).offsetFromUtc();
    minute = thisMinute;
  }
  return {now, offsetSeconds};
}
