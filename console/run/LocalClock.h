// The local clock, read for file names and reply lines.
#pragma once

#include <QDateTime>

#include <functional>

// A reading of the local clock.
using TClock = std::function<QDateTime()>;
QDateTime LocalNow();
// The same moment, read for every reply line. The offset of local time from
// UTC is asked of the system once a minute only (offsets change on whole
// minutes): asking it re-reads the time zone file, at every line.
QDateTime CurrentLocalMoment();

