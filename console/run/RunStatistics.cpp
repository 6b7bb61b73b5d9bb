/*
 * Keeps the running figures of a series of pings and turns them into the Chinese texts that show
 * them. ResetRunStatistics has to come before the first AddReply, because it gives the minimum its
 * start value; AddReply then takes in one reply at a time. Nothing here raises SentCount, which
 * the loss and the average divide by, so counting the sends is left to the caller.
 */
#include "RunStatistics.h"

#include <cmath>
#include <limits>

// AStartValue must not lie below the round trips to come: started at 50, replies of 80 and 90
// would leave the minimum at 50.
void ResetRunStatistics(TRunStatistics& AStatistics, int32_t AStartValue) {
  AStatistics = TRunStatistics{};
  AStatistics.MinRoundTrip = AStartValue;
}

int32_t ShownRoundTrip(const TReplyStatus& AReplyStatus) {
  const auto r = static_cast<int32_t>(AReplyStatus.MsRoundTripTime());
  return r < 1 ? 1 : r;
}

// Either field at zero is enough to count the reply as lost.
bool IsLostReply(const TReplyStatus& AReplyStatus) {
  return AReplyStatus.BytesReceived() == 0 || AReplyStatus.TimeToLive() == 0;
}

// A lost reply is not left out: its round trip still enters the extremes, the bands and the total.
int32_t AddReply(TRunStatistics& AStatistics, const TReplyStatus& AReplyStatus) {
  const int32_t r = ShownRoundTrip(AReplyStatus);
  if (r > AStatistics.MaxRoundTrip) AStatistics.MaxRoundTrip = r;
  if (r < AStatistics.MinRoundTrip) AStatistics.MinRoundTrip = r;
  // The bands exclude each other: 350 raises Over300Count alone, 100 raises Over100Count, 99 none.
  if (r >= 300) ++AStatistics.Over300Count;
  else if (r >= 200) ++AStatistics.Over200Count;
  else if (r >= 100) ++AStatistics.Over100Count;
  AStatistics.TotalRoundTrip += r;
  ++AStatistics.RecordCount;
  if (IsLostReply(AReplyStatus)) ++AStatistics.LostCount;
  return r;
}

QString LossPercentText(const TRunStatistics& AStatistics, const TFormatSettings& AFormatSettings) {
  // Nothing sent: a division would give no number; no pings, no loss.
  if (AStatistics.SentCount == 0) return QStringLiteral("0");
  const double percent = static_cast<double>(AStatistics.LostCount) / static_cast<double>(AStatistics.SentCount) * 100;
  // Below 0.00001 the general text turns scientific and its first four
  // characters ("6.66" of 6.66E-6) would read as a real loss; the cut of the
  // fixed form is what the text means.
  if (percent > 0 && percent < 0.00001)
    return (QStringLiteral("0") + AFormatSettings.DecimalSeparator + QStringLiteral("00")).left(4);
  // The text is cut, not rounded: 2 lost of 3 sent reads 66.6.
  return GeneralNumberText(percent, AFormatSettings).left(4);
}

QString AverageText(const TRunStatistics& AStatistics) {
  if (AStatistics.SentCount == 0) return QStringLiteral("0");
  // Divides by pings sent, not replies recorded: 3 sent with replies of 100 and 200 give 100, not
  // 150.
  const double average = static_cast<double>(AStatistics.TotalRoundTrip) / static_cast<double>(AStatistics.SentCount);
  // nearbyint under the default rounding mode sends a half to the even neighbour.
  const double rounded = std::nearbyint(average);
  // The largest int64_t has no exact double, so the upper test is >= 2^63, while -2^63 itself
  // still fits. Casting a value outside that range would be undefined.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (rounded >= kLimit) return IntegerText(std::numeric_limits<int64_t>::max());
  if (rounded < -kLimit) return IntegerText(std::numeric_limits<int64_t>::min());
  return IntegerText(static_cast<int64_t>(rounded));
}

// Received is sent minus lost, so a ping counted as sent but not as lost shows as received. Before
// the first record the minimum shows 0 instead of its start value.
QString FormatStatisticsBlock(const TRunStatistics& AStatistics, const QString& AHostLabel,
                              const TFormatSettings& AFormatSettings) {
  const TRunStatistics& s = AStatistics;
  const QString crlf = QStringLiteral("\r\n");
  return AHostLabel + QStringLiteral("的Ping统计信息： ") + crlf +
         QStringLiteral("  数据包：已发送 = ") + IntegerText(s.SentCount) + QStringLiteral("，已接收 = ") +
         IntegerText(int64_t{s.SentCount} - s.LostCount) + QStringLiteral("，丢失 = ") + IntegerText(s.LostCount) +
         QStringLiteral(" （") + LossPercentText(s, AFormatSettings) + QStringLiteral("% 丢失）") + crlf +
         QStringLiteral("往返行程的估计时间（以毫秒为单位）：") + crlf +
         QStringLiteral("  最短 = ") + IntegerText(s.RecordCount > 0 ? s.MinRoundTrip : 0) + QStringLiteral("毫秒，最长 = ") +
         IntegerText(s.MaxRoundTrip) + QStringLiteral("毫秒，平均 = ") + AverageText(s) + QStringLiteral("毫秒") + crlf +
         QStringLiteral("  100毫秒以上 ") + IntegerText(s.Over100Count) + QStringLiteral(" 次，200毫秒以上 ") +
         IntegerText(s.Over200Count) + QStringLiteral(" 次，300毫秒以上 ") + IntegerText(s.Over300Count) +
         QStringLiteral(" 次");
}

// The minimum is printed as it stands, so without a recorded reply the start value appears.
QString FormatRegionSummary(const TRunStatistics& AStatistics, const QString& APrefix) {
  return APrefix + AverageText(AStatistics) + QStringLiteral("毫秒，最短 ") + IntegerText(AStatistics.MinRoundTrip) +
         QStringLiteral("毫秒，最长 ") + IntegerText(AStatistics.MaxRoundTrip) + QStringLiteral("毫秒");
}

// ARoundTrip is printed as given; AddReply's result keeps the line in step with the statistics,
// where 0 counts as 1.
QString FormatReplyLine(const QDateTime& AMoment, const TReplyStatus& AReplyStatus, int32_t ARoundTrip,
                        const TFormatSettings& AFormatSettings) {
  // Written into one string with room for the whole line, as one comes
  // with every reply.
  QString line;
  line.reserve(80);
  line += DateTimeText(AMoment, AFormatSettings);
  line += QStringLiteral("来自 ");
  const std::string& from = AReplyStatus.FromIpAddress();  // dotted text, ASCII
  line += QLatin1String(from.data(), static_cast<qsizetype>(from.size()));
  line += QStringLiteral(" 的回复：字节=");
  line += IntegerText(AReplyStatus.BytesReceived());
  line += QStringLiteral("时间=");
  line += IntegerText(ARoundTrip);
  line += QStringLiteral("毫秒TTL=");
  line += IntegerText(AReplyStatus.TimeToLive());
  return line;
}
