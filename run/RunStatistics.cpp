#include "RunStatistics.h"

#include <charconv>
#include <cmath>
#include <limits>

void ResetRunStatistics(TRunStatistics& AStatistics, int32_t AStartValue) {
  AStatistics = TRunStatistics{};
  AStatistics.MinRoundTrip = AStartValue;
}

int32_t ShownRoundTrip(const TReplyStatus& AReplyStatus) {
  const auto r = static_cast<int32_t>(AReplyStatus.MsRoundTripTime());
  return r < 1 ? 1 : r;
}

bool IsLostReply(const TReplyStatus& AReplyStatus) {
  return AReplyStatus.BytesReceived() == 0 || AReplyStatus.TimeToLive() == 0;
}

int32_t AddReply(TRunStatistics& AStatistics, const TReplyStatus& AReplyStatus) {
  const int32_t r = ShownRoundTrip(AReplyStatus);
  if (IsLostReply(AReplyStatus)) {
    ++AStatistics.LostCount;
    return r;
  }
  if (r > AStatistics.MaxRoundTrip) AStatistics.MaxRoundTrip = r;
  if (r < AStatistics.MinRoundTrip) AStatistics.MinRoundTrip = r;
  if (r >= 300) ++AStatistics.Over300Count;
  else if (r >= 200) ++AStatistics.Over200Count;
  else if (r >= 100) ++AStatistics.Over100Count;
  AStatistics.TotalRoundTrip += r;
  ++AStatistics.ReplyCount;
  return r;
}

void AddFailedPing(TRunStatistics& AStatistics) {
  ++AStatistics.LostCount;
  ++AStatistics.FailedCount;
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
  return GeneralNumberText(percent, AFormatSettings).left(4);
}

QString AverageText(const TRunStatistics& AStatistics) {
  if (AStatistics.ReplyCount <= 0) return QStringLiteral("0");
  const double average = static_cast<double>(AStatistics.TotalRoundTrip) / static_cast<double>(AStatistics.ReplyCount);
  // nearbyint under the default rounding mode sends a half to the even neighbour.
  const double rounded = std::nearbyint(average);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (rounded >= kLimit) return IntegerText(std::numeric_limits<int64_t>::max());
  if (rounded < -kLimit) return IntegerText(std::numeric_limits<int64_t>::min());
  return IntegerText(static_cast<int64_t>(rounded));
}

QString FormatStatisticsBlock(const TRunStatistics& AStatistics, const QString& AHostLabel,
                              const TFormatSettings& AFormatSettings) {
  const TRunStatistics& s = AStatistics;
  const QString crlf = QStringLiteral("\r\n");
  return AHostLabel + QStringLiteral("的Ping统计信息： ") + crlf +
         QStringLiteral("  数据包：已发送 = ") + IntegerText(s.SentCount) + QStringLiteral("，已接收 = ") +
         IntegerText(int64_t{s.SentCount} - s.LostCount) + QStringLiteral("，丢失 = ") + IntegerText(s.LostCount) +
         QStringLiteral(" （") + LossPercentText(s, AFormatSettings) + QStringLiteral("% 丢失）") + crlf +
         QStringLiteral("往返行程的估计时间（以毫秒为单位）：") + crlf +
         QStringLiteral("  最短 = ") + IntegerText(s.ReplyCount > 0 ? s.MinRoundTrip : 0) + QStringLiteral("毫秒，最长 = ") +
         IntegerText(s.MaxRoundTrip) + QStringLiteral("毫秒，平均 = ") + AverageText(s) + QStringLiteral("毫秒") + crlf +
         QStringLiteral("  100毫秒以上 ") + IntegerText(s.Over100Count) + QStringLiteral(" 次，200毫秒以上 ") +
         IntegerText(s.Over200Count) + QStringLiteral(" 次，300毫秒以上 ") + IntegerText(s.Over300Count) +
         QStringLiteral(" 次");
}

QString FormatRegionSummary(const TRunStatistics& AStatistics, const QString& ALabel, const TRegionFailure& AFailure,
                            const TFormatSettings& AFormatSettings) {
  const TRunStatistics& s = AStatistics;
  if (s.ReplyCount > 0)
    return ALabel + QStringLiteral(" 平均 ") + AverageText(s) + QStringLiteral("毫秒，最短 ") + IntegerText(s.MinRoundTrip) +
           QStringLiteral("毫秒，最长 ") + IntegerText(s.MaxRoundTrip) + QStringLiteral("毫秒，丢包 ") +
           LossPercentText(s, AFormatSettings) + QStringLiteral("%");
  // Every ping failed before any answer could come: what failed says more
  // than a loss of 100 %.
  if (s.SentCount > 0 && s.FailedCount == s.SentCount) {
    if (AFailure.NoName) return ALabel + QStringLiteral(" 无法解析主机名");
    if (!AFailure.Reason.isEmpty()) return ALabel + QStringLiteral(" Ping 失败：") + AFailure.Reason;
  }
  if (s.SentCount == 0) return ALabel + QStringLiteral(" 无回复（没有完成的 Ping）");
  return ALabel + QStringLiteral(" 无回复（丢包 ") + LossPercentText(s, AFormatSettings) + QStringLiteral("%）");
}

std::string FormatReplyLine(const TLocalMoment& AMoment, const TReplyStatus& AReplyStatus, int32_t ARoundTrip,
                            const TFormatSettings& AFormatSettings) {
  // A line comes with every reply: written in UTF-8 into one string with
  // room for all of it, with nothing of the text machinery a QString would
  // bring back into the cache at every one.
  const auto appendInteger = [](std::string& VOut, int64_t AValue) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, AValue);
    VOut.append(digits, end.ptr);
  };
  std::string line;
  line.reserve(128);
  AppendMomentText(line, AMoment, AFormatSettings);
  if (AReplyStatus.ReplyStatusType() == rsTimeOut) {
    line += "请求超时。";
    return line;
  }
  line += "来自 ";
  line += AReplyStatus.FromIpAddress();  // dotted text, ASCII
  line += " 的回复：字节=";
  appendInteger(line, AReplyStatus.BytesReceived());
  line += "时间=";
  appendInteger(line, ARoundTrip);
  line += "毫秒TTL=";
  appendInteger(line, AReplyStatus.TimeToLive());
  return line;
}
