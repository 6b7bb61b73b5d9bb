// Running counters of whatever the console pings at the moment (a continuous
// run or one survey region), and the report texts built from them.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <string>

#include "IdIcmpClient.h"
#include "TextForms.h"

// The start values of MinRoundTrip: a continuous run and a survey region.
inline constexpr int32_t RunStartMinRoundTrip = 10000000;
inline constexpr int32_t RegionStartMinRoundTrip = 5000000;

// The round-trip figures are those of the replies received: a time-out, or a
// ping that failed, counts as sent and lost and adds no round trip, so that
// the shortest, longest, average and the 100/200/300 counts describe replies
// that came, never the time spent waiting for one that did not.
struct TRunStatistics {
  int32_t SentCount = 0;       // pings started, counted at the tick before the ping
  int32_t LostCount = 0;       // time-outs (records with no bytes or no TTL) and failed pings
  int32_t MaxRoundTrip = 0;    // ms, longest shown round trip of a reply
  int32_t MinRoundTrip = 0;    // ms, shortest shown round trip of a reply; the start value after a reset
  int32_t Over100Count = 0;    // replies with 100 <= r < 200
  int32_t Over200Count = 0;    // 200 <= r < 300
  int32_t Over300Count = 0;    // r >= 300
  int64_t TotalRoundTrip = 0;  // ms, sum of the replies' shown round trips
  int32_t ReplyCount = 0;      // replies received: the divisor of the average
  int32_t FailedCount = 0;     // pings that failed without any record (also in LostCount)
};

// Why a survey region's pings failed, as far as its summary tells it: the
// last failure of a ping that brought no record.
struct TRegionFailure {
  bool NoName = false;  // the region's host name did not resolve
  QString Reason;       // otherwise what failed, in Chinese
};

// Zeroes every counter and sets MinRoundTrip to AStartValue.
void ResetRunStatistics(TRunStatistics& AStatistics, int32_t AStartValue);

// The round trip a reply shows and counts: MsRoundTripTime as a signed
// 32-bit number, raised to 1 when below 1.
int32_t ShownRoundTrip(const TReplyStatus& AReplyStatus);

// Whether a reply record counts as lost: without bytes or without TTL (a
// time-out).
bool IsLostReply(const TReplyStatus& AReplyStatus);

// Folds one reply record in and returns its shown round trip. A lost record
// (a time-out) counts as lost and nothing more: its waited time is no round
// trip.
int32_t AddReply(TRunStatistics& AStatistics, const TReplyStatus& AReplyStatus);
// Counts a ping that failed without a record as lost.
void AddFailedPing(TRunStatistics& AStatistics);

// LostCount / SentCount x 100 in general number text, cut to four characters.
// "0" when nothing was sent; "0.00" (with the locale's separator) for a
// percentage too small for the cut of its scientific form to mean anything.
QString LossPercentText(const TRunStatistics& AStatistics, const TFormatSettings& AFormatSettings = FormatSettings());

// TotalRoundTrip / ReplyCount rounded half to even, as integer text; "0"
// before any reply.
QString AverageText(const TRunStatistics& AStatistics);

// The five-line statistics block, lines joined by CR LF, none after the last.
// Before any reply the shortest round trip reads 0, not the start value.
QString FormatStatisticsBlock(const TRunStatistics& AStatistics, const QString& AHostLabel,
                              const TFormatSettings& AFormatSettings = FormatSettings());

// One summary line of a survey region ALabel: with replies, the prefix
// (label and " 平均 "), the average, shortest and longest round trip and the
// loss; without, what the region found instead: no reply, a name that did
// not resolve, or pings that all failed (AFailure tells why).
QString FormatRegionSummary(const TRunStatistics& AStatistics, const QString& ALabel,
                            const TRegionFailure& AFailure = {},
                            const TFormatSettings& AFormatSettings = FormatSettings());

// The line a reply adds to the reply box, in UTF-8 (the reply record keeps it
// as its text): the moment's date-time text, then the sender, bytes, shown
// round trip ARoundTrip and TTL; for a time-out the moment and "请求超时。",
// which no one takes for a reply.
std::string FormatReplyLine(const TLocalMoment& AMoment, const TReplyStatus& AReplyStatus, int32_t ARoundTrip,
                            const TFormatSettings& AFormatSettings = FormatSettings());
