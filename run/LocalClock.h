// The local clock, read for file names and reply lines.
#pragma once

#include <QDateTime>

#include <cstdint>
#include <functional>

// A reading of the local clock.
using TClock = std::function<QDateTime()>;
QDateTime LocalNow();

// A moment and the local time's offset from UTC at it: what a reply line
// needs of the clock, read a hundred times a second, without the date and
// time fields a QDateTime works out.
struct TLocalMoment {
  int64_t MSecsSinceEpoch = 0;
  int32_t OffsetSeconds = 0;
  // Milliseconds since the epoch on the local clock.
  int64_t LocalMSecs() const { return MSecsSinceEpoch + int64_t{OffsetSeconds} * 1000; }
  QDateTime ToDateTime() const { return QDateTime::fromMSecsSinceEpoch(MSecsSinceEpoch, Qt::OffsetFromUTC, OffsetSeconds); }
  static TLocalMoment Of(const QDateTime& AMoment) { return {AMoment.toMSecsSinceEpoch(), AMoment.offsetFromUtc()}; }
};

// Now, read for every reply line. The offset of local time from UTC is
// asked of the system once a minute only (offsets change on whole minutes):
// asking it re-reads the time zone file, at every line.
TLocalMoment CurrentLocalMoment();
