/*
 * Reads the system clock as local time, plainly or with a UTC offset kept per thread between
 * calls.
 */
#include "LocalClock.h"

QDateTime LocalNow() { return QDateTime::currentDateTime(); }

QDateTime CurrentLocalMoment() {
  // No present minute equals -1, so a thread's first call asks for the offset.
  thread_local qint64 minute = -1;
  thread_local int offsetSeconds = 0;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const qint64 thisMinute = now / 60000;
  if (thisMinute != minute) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(now);
    offsetSeconds = local.offsetFromUtc();
    minute = thisMinute;
  }
  return QDateTime::fromMSecsSinceEpoch(now, Qt::OffsetFromUTC, offsetSeconds);
}

