/*
 * Checks how pings are counted and how the counts are worded, with hand-made records, so no ping
 * is sent. Reply and TimeOut build the records, and RunOf folds a list of them into one
 * TRunStatistics: reset first, then one step for each ping. The counting tests look at the fields
 * after AddReply, and the text tests compare complete strings, from the loss percentage and the
 * average up to the statistics block, the region summary and the reply line. Each case has its own
 * statistics, so no case depends on the one before it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "QtPrinters.h"
#include "RunStatistics.h"

namespace {

// The defaults make a record that counts as a reply, since bytes and TTL are both non-zero. The
// reply line tests expect the default address and byte count in their text, so changing a default
// changes those strings.
TReplyStatus Reply(uint32_t ARoundTrip, int32_t ABytes = 10, uint8_t ATtl = 64, const char* AFrom = "198.18.0.2") {
  TReplyStatus r;
  r.SetMsRoundTripTime(ARoundTrip);
  r.SetBytesReceived(ABytes);
  r.SetTimeToLive(ATtl);
  r.SetFromIpAddress(AFrom);
  return r;
}

// Zero bytes and zero TTL are what make AddReply count the record as lost. The time waited goes
// into the round-trip field, so a time-out wrongly taken for a reply would show up in the maximum,
// the total and the counts over 300.
TReplyStatus TimeOut(uint32_t AWaited) {
  TReplyStatus r = Reply(AWaited, 0, 0, "0.0.0.0");
  r.SetReplyStatusType(rsTimeOut);
  return r;
}

// A run as the window drives it: every ping counts as sent at its tick, and a
// ping that failed with an error brings no record and counts as lost.
struct Ping {
  bool failed;
  // Not read when failed is true, so such cases may pass an empty record or any other.
  TReplyStatus record;
};

// AStartValue is where the minimum starts; runs and survey regions pass their own constants.
TRunStatistics RunOf(int32_t AStartValue, const std::vector<Ping>& APings) {
  TRunStatistics s;
  ResetRunStatistics(s, AStartValue);
  for (const Ping& p : APings) {
    // Counted here because neither AddReply nor AddFailedPing does it: fifty entries must come out
    // as 50 sent, whichever branch each one takes.
    ++s.SentCount;
    if (p.failed)
      AddFailedPing(s);
    else
      AddReply(s, p.record);
  }
  return s;
}

TEST(AddReply, ShownRoundTripAndBuckets) {
  struct Case {
    uint32_t roundTrip;
    int32_t shown, over100, over200, over300;
  };
  // The buckets exclude each other: 199 counts only as over 100, 200 only as over 200, and 300
  // only as over 300. Each lower bound belongs to its bucket. A round trip of 0 is shown as 1.
  const Case cases[] = {
      {0, 1, 0, 0, 0},          {1, 1, 0, 0, 0},          {99, 99, 0, 0, 0},        {100, 100, 1, 0, 0},
      {199, 199, 1, 0, 0},      {200, 200, 0, 1, 0},      {299, 299, 0, 1, 0},      {300, 300, 0, 0, 1},
      {5000, 5000, 0, 0, 1},
      {0xFFFFFFFFu, 1, 0, 0, 0},  // -1 as a signed number: raised to 1
      {0x80000000u, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roundTrip);
    TRunStatistics s;
    ResetRunStatistics(s, RunStartMinRoundTrip);
    EXPECT_EQ(AddReply(s, Reply(c.roundTrip)), c.shown);
    EXPECT_EQ(s.MaxRoundTrip, c.shown);
    EXPECT_EQ(s.MinRoundTrip, c.shown);
    EXPECT_EQ(s.TotalRoundTrip, c.shown);
    EXPECT_EQ(s.Over100Count, c.over100);
    EXPECT_EQ(s.Over200Count, c.over200);
    EXPECT_EQ(s.Over300Count, c.over300);
  }
}

// Either zero is enough to lose the ping, but a negative byte count is not: -8 bytes with TTL 64
// is still a reply. The round trip of 320 would move every figure checked here if a lost ping were
// let through.
TEST(AddReply, NoBytesOrNoTtlCountsAsLost) {
  struct Case {
    int32_t bytes;
    uint8_t ttl;
    int32_t lost;
  };
  const Case cases[] = {{10, 64, 0}, {0, 64, 1}, {10, 0, 1}, {0, 0, 1}, {-8, 64, 0}};
  for (const Case& c : cases) {
    TRunStatistics s;
    ResetRunStatistics(s, RunStartMinRoundTrip);
    AddReply(s, Reply(320, c.bytes, c.ttl));
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, TTL " + std::to_string(c.ttl));
    EXPECT_EQ(s.LostCount, c.lost);
    // What waited in vain is no round trip: none of the figures moves.
    const bool reply = c.lost == 0;
    EXPECT_EQ(s.ReplyCount, reply ? 1 : 0);
    EXPECT_EQ(s.MaxRoundTrip, reply ? 320 : 0);
    EXPECT_EQ(s.MinRoundTrip, reply ? 320 : RunStartMinRoundTrip);
    EXPECT_EQ(s.TotalRoundTrip, reply ? 320 : 0);
    EXPECT_EQ(s.Over300Count, reply ? 1 : 0);
  }
}

// Three times 2147483647 is 6442450941, beyond 32 bits. The value is also the largest that stays
// positive as a signed 32-bit number, so it is not raised to 1.
TEST(AddReply, TotalIsKeptIn64Bits) {
  TRunStatistics s;
  ResetRunStatistics(s, RunStartMinRoundTrip);
  for (int i = 0; i < 3; ++i) AddReply(s, Reply(0x7FFFFFFFu));
  EXPECT_EQ(s.TotalRoundTrip, 3 * int64_t{0x7FFFFFFF});
  EXPECT_EQ(s.MaxRoundTrip, 0x7FFFFFFF);
}

// The four characters include the separator: 1 of 150 is 0.666... and becomes "0.66", 2 of 3
// becomes "66.6". With nothing sent there is no division and the text is "0".
TEST(LossPercentText, CutToFourCharacters) {
  struct Case {
    int32_t sent, lost;
    const char* separator;
    const char* expected;
  };
  const Case cases[] = {
      {50, 0, ".", "0"},
      {50, 1, ".", "2"},
      {1, 1, ".", "100"},
      {8, 1, ".", "12.5"},
      {3, 1, ".", "33.3"},
      {3, 2, ".", "66.6"},  // cut, not rounded
      {150, 1, ".", "0.66"},
      {3, 1, ",", "33,3"},
      {200000, 1, ".", "0.00"},
      {20000000, 1, ".", "0.00"},  // 5E-6 would cut to "5E-6"
      {20000000, 1, ",", "0,00"},
      {0, 0, ".", "0"},  // nothing sent yet
  };
  for (const Case& c : cases) {
    TRunStatistics s;
    s.SentCount = c.sent;
    s.LostCount = c.lost;
    TFormatSettings fs;
    fs.DecimalSeparator = QString::fromLatin1(c.separator);
    EXPECT_EQ(LossPercentText(s, fs), QString::fromLatin1(c.expected)) << c.lost << " of " << c.sent;
  }
}

// Exact halves go to the even neighbour: 25 / 2 = 12.5 gives 12, while 27 / 2 = 13.5 gives 14. No
// replies give "0". The largest 64-bit total must keep all its digits, which a double with its
// 53-bit mantissa cannot hold.
TEST(AverageText, DividesByRepliesAndRoundsHalfToEven) {
  struct Case {
    int32_t replies;
    int64_t total;
    const char* expected;
  };
  const Case cases[] = {
      {2, 25, "12"},  {2, 27, "14"},  {2, 5, "2"},  {2, 7, "4"},  {3, 10, "3"},
      {3, 11, "4"},   {5, 0, "0"},    {0, 0, "0"},  {1, std::numeric_limits<int64_t>::max(), "9223372036854775807"},
  };
  for (const Case& c : cases) {
    TRunStatistics s;
    // For 2 replies totalling 25 this makes 6 sent and 4 lost; dividing by the sent count would
    // give 4 instead of 12.
    s.SentCount = c.replies * 3;  // the lost pings are no divisor
    s.LostCount = c.replies * 2;
    s.ReplyCount = c.replies;
    s.TotalRoundTrip = c.total;
    EXPECT_EQ(AverageText(s), QString::fromLatin1(c.expected)) << c.total << " / " << c.replies;
  }
}

TEST(FormatStatisticsBlock, WholeBlocks) {
  std::vector<Ping> neverAnswers;
  // The waits run from 5000 to 5002, yet the expected block has zeros for the round trips and for
  // the counts over 300.
  for (int i = 0; i < 50; ++i) neverAnswers.push_back({false, TimeOut(5000 + static_cast<uint32_t>(i % 3))});
  std::vector<Ping> fiveErrors;
  // Fails at i = 3, 13, 23, 33 and 43: 5 of 50, hence 10% lost and 45 received.
  for (int i = 0; i < 50; ++i) fiveErrors.push_back({i % 10 == 3, Reply(10)});

  // Fifty pings that failed: no record came, so there is no round trip to
  // show, and the start value stays out of sight.
  const TRunStatistics allFailed = RunOf(RunStartMinRoundTrip, std::vector<Ping>(50, Ping{true, Reply(10)}));

  struct Case {
    const char* name;
    TRunStatistics statistics;
    QString label;
    QString expected;
  };
  // In the case of replies and a time-out, 0 is raised to 1, so the average is (1 + 150) / 2 =
  // 75.5, rounded to the even 76. Without any reply the minimum reads 0, not the start value.
  const Case cases[] = {
      {"every ping failed", allFailed, QStringLiteral("198.18.0.9"),
       QStringLiteral("198.18.0.9的Ping统计信息： \r\n"
                      "  数据包：已发送 = 50，已接收 = 0，丢失 = 50 （100% 丢失）\r\n"
                      "往返行程的估计时间（以毫秒为单位）：\r\n"
                      "  最短 = 0毫秒，最长 = 0毫秒，平均 = 0毫秒\r\n"
                      "  100毫秒以上 0 次，200毫秒以上 0 次，300毫秒以上 0 次")},
      {"a host that never answers", RunOf(RunStartMinRoundTrip, neverAnswers), QStringLiteral("198.18.0.9"),
       QStringLiteral("198.18.0.9的Ping统计信息： \r\n"
                      "  数据包：已发送 = 50，已接收 = 0，丢失 = 50 （100% 丢失）\r\n"
                      "往返行程的估计时间（以毫秒为单位）：\r\n"
                      "  最短 = 0毫秒，最长 = 0毫秒，平均 = 0毫秒\r\n"
                      "  100毫秒以上 0 次，200毫秒以上 0 次，300毫秒以上 0 次")},
      {"failed pings are lost, and no divisor", RunOf(RunStartMinRoundTrip, fiveErrors), QStringLiteral("成都"),
       QStringLiteral("成都的Ping统计信息： \r\n"
                      "  数据包：已发送 = 50，已接收 = 45，丢失 = 5 （10% 丢失）\r\n"
                      "往返行程的估计时间（以毫秒为单位）：\r\n"
                      "  最短 = 10毫秒，最长 = 10毫秒，平均 = 10毫秒\r\n"
                      "  100毫秒以上 0 次，200毫秒以上 0 次，300毫秒以上 0 次")},
      {"replies and a time-out",
       RunOf(RunStartMinRoundTrip, {{false, Reply(0)}, {false, Reply(150)}, {false, TimeOut(5003)}}),
       QStringLiteral("localhost"),
       QStringLiteral("localhost的Ping统计信息： \r\n"
                      "  数据包：已发送 = 3，已接收 = 2，丢失 = 1 （33.3% 丢失）\r\n"
                      "往返行程的估计时间（以毫秒为单位）：\r\n"
                      "  最短 = 1毫秒，最长 = 150毫秒，平均 = 76毫秒\r\n"
                      "  100毫秒以上 1 次，200毫秒以上 0 次，300毫秒以上 0 次")},
      {"one reply among time-outs",
       RunOf(RunStartMinRoundTrip, {{false, TimeOut(5000)}, {false, Reply(31)}, {false, TimeOut(5001)}}),
       QStringLiteral("198.18.0.9"),
       QStringLiteral("198.18.0.9的Ping统计信息： \r\n"
                      "  数据包：已发送 = 3，已接收 = 1，丢失 = 2 （66.6% 丢失）\r\n"
                      "往返行程的估计时间（以毫秒为单位）：\r\n"
                      "  最短 = 31毫秒，最长 = 31毫秒，平均 = 31毫秒\r\n"
                      "  100毫秒以上 0 次，200毫秒以上 0 次，300毫秒以上 0 次")},
  };
  // The default format settings have to give a point as decimal separator, as in "33.3%".
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStatisticsBlock(c.statistics, c.label, TFormatSettings{}), c.expected) << c.name;
  }
}

// One reply is enough for the figures, even when a failure is passed along. Without replies, a
// single time-out makes the region silent, also ahead of a failure. Only when every ping failed is
// the failure itself told.
TEST(FormatRegionSummary, WhatTheRegionFound) {
  // The flag marks a name that did not resolve: the summary then says just that and drops the
  // detail in brackets. With the flag false the whole reason is shown.
  const TRegionFailure noName{true, QStringLiteral("无法解析主机名“a.test”（Name or service not known）")};
  const TRegionFailure noRoute{false, QStringLiteral("没有到主机的路由（No route to host）")};
  struct Case {
    const char* name;
    TRunStatistics statistics;
    TRegionFailure failure;
    QString label;
    QString expected;
  };
  // The first average is 156 / 5 = 31.2, shown as 31.
  const Case cases[] = {
      {"answers", RunOf(RegionStartMinRoundTrip,
                      {{false, Reply(28)}, {false, Reply(40)}, {false, Reply(30)}, {false, Reply(30)}, {false, Reply(28)}}),
       {}, QStringLiteral("成都"), QStringLiteral("成都 平均 31毫秒，最短 28毫秒，最长 40毫秒，丢包 0%")},
      {"one reply among time-outs",
       RunOf(RegionStartMinRoundTrip, {{false, TimeOut(5000)}, {false, Reply(3)}, {false, TimeOut(5000)}}), {},
       QStringLiteral("香港"), QStringLiteral("香港 平均 3毫秒，最短 3毫秒，最长 3毫秒，丢包 66.6%")},
      {"replies among failures", RunOf(RegionStartMinRoundTrip, {{true, {}}, {false, Reply(12)}}), noRoute,
       QStringLiteral("杭州"), QStringLiteral("杭州 平均 12毫秒，最短 12毫秒，最长 12毫秒，丢包 50%")},
      {"a silent host", RunOf(RegionStartMinRoundTrip, {{false, TimeOut(5000)}}), {}, QStringLiteral("深圳"),
       QStringLiteral("深圳 无回复（丢包 100%）")},
      {"time-outs and failures", RunOf(RegionStartMinRoundTrip, {{false, TimeOut(5000)}, {true, {}}}), noRoute,
       QStringLiteral("深圳"), QStringLiteral("深圳 无回复（丢包 100%）")},
      {"a name that does not resolve", RunOf(RegionStartMinRoundTrip, {{true, {}}, {true, {}}, {true, {}}}), noName,
       QStringLiteral("呼和浩特"), QStringLiteral("呼和浩特 无法解析主机名")},
      {"pings that failed unsent", RunOf(RegionStartMinRoundTrip, {{true, {}}, {true, {}}}), noRoute,
       QStringLiteral("张家口"), QStringLiteral("张家口 Ping 失败：没有到主机的路由（No route to host）")},
      {"nothing sent", RunOf(RegionStartMinRoundTrip, {}), {}, QStringLiteral("北京"),
       QStringLiteral("北京 无回复（没有完成的 Ping）")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatRegionSummary(c.statistics, c.label, c.failure, TFormatSettings{}), c.expected) << c.name;
}

TEST(FormatReplyLine, PiecesRunTogether) {
  const QDateTime moment(QDate(2024, 1, 5), QTime(9, 3, 7, 250), Qt::UTC);
  // The same local time eight hours east of UTC: the line shows the local clock.
  const TLocalMoment east{moment.addSecs(-8 * 3600).toMSecsSinceEpoch(), 8 * 3600};
  struct Case {
    TLocalMoment moment;
    TReplyStatus record;
    QString expected;
  };
  // Month and day are not padded but the time is, and the 250 milliseconds are dropped. No space
  // separates the time from the text, nor the fields from each other.
  const Case cases[] = {
      {TLocalMoment::Of(moment), Reply(0, 10, 64),
       QStringLiteral("2024/1/5 09:03:07来自 198.18.0.2 的回复：字节=10时间=1毫秒TTL=64")},
      {TLocalMoment::Of(moment), Reply(23, 10, 255),
       QStringLiteral("2024/1/5 09:03:07来自 198.18.0.2 的回复：字节=10时间=23毫秒TTL=255")},
      {TLocalMoment::Of(moment), TimeOut(5003), QStringLiteral("2024/1/5 09:03:07请求超时。")},
      {east, Reply(1234567, 65507, 1),
       QStringLiteral("2024/1/5 09:03:07来自 198.18.0.2 的回复：字节=65507时间=1234567毫秒TTL=1")},
  };
  for (const Case& c : cases) {
    // The round trip to show is passed beside the record, which still holds the raw value: 0 in
    // the first case, where the line says 1.
    EXPECT_EQ(QString::fromStdString(FormatReplyLine(c.moment, c.record, ShownRoundTrip(c.record), TFormatSettings{})),
              c.expected);
  }
}

}  // namespace
