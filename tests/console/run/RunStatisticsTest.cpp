/*
 * Checks how ping records become counters and how the counters become the texts shown and logged,
 * with no network or window involved. Reply and TimeOut build records, and RunOf feeds them
 * through ResetRunStatistics and AddReply into the counters that the block and summary tests
 * format. The reset must come first, because it sets the start value that the shortest round trip
 * is measured against. The loss and average tests set the counters directly, to reach values that
 * no short run would give. Expected texts are compared whole, so a changed space or punctuation
 * mark fails a test.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "QtPrinters.h"
#include "RunStatistics.h"

namespace {

// The defaults describe an answered ping, so a case names only what it varies.
TReplyStatus Reply(uint32_t ARoundTrip, int32_t ABytes = 10, uint8_t ATtl = 64, const char* AFrom = "198.18.0.2") {
  TReplyStatus r;
  r.SetMsRoundTripTime(ARoundTrip);
  r.SetBytesReceived(ABytes);
  r.SetTimeToLive(ATtl);
  r.SetFromIpAddress(AFrom);
  return r;
}

// No bytes and no TTL make the record count as lost, yet the time waited still enters the
// shortest, the longest, the total and the buckets.
TReplyStatus TimeOut(uint32_t AWaited) { return Reply(AWaited, 0, 0, "0.0.0.0"); }

// A run as the window drives it: every ping counts as sent at its tick, and a
// ping that failed with an error brings no record.
struct Ping {
  bool failed;
  TReplyStatus record;
};

// AddReply does not count the ping as sent, so the loop does. A failed ping raises SentCount
// alone: it is not lost here, and a caller that wants it lost must set LostCount itself.
TRunStatistics RunOf(int32_t AStartValue, const std::vector<Ping>& APings) {
  TRunStatistics s;
  ResetRunStatistics(s, AStartValue);
  for (const Ping& p : APings) {
    ++s.SentCount;
    if (!p.failed) AddReply(s, p.record);
  }
  return s;
}

TEST(AddReply, ShownRoundTripAndBuckets) {
  struct Case {
    uint32_t roundTrip;
    // The buckets exclude one another and include their lower bound: 200 counts in over200 only,
    // and 199 in over100 only.
    int32_t shown, over100, over200, over300;
  };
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
    // After a single reply the shortest, the longest and the total must all equal the value shown,
    // which holds only if the start value is not below any round trip in the table.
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

TEST(AddReply, NoBytesOrNoTtlCountsAsLost) {
  struct Case {
    int32_t bytes;
    uint8_t ttl;
    int32_t lost;
  };
  // Either zero is enough, and both together count once. The test is for exactly zero: -8 bytes is
  // not a loss.
  const Case cases[] = {{10, 64, 0}, {0, 64, 1}, {10, 0, 1}, {0, 0, 1}, {-8, 64, 0}};
  for (const Case& c : cases) {
    TRunStatistics s;
    ResetRunStatistics(s, RunStartMinRoundTrip);
    AddReply(s, Reply(20, c.bytes, c.ttl));
    EXPECT_EQ(s.LostCount, c.lost) << c.bytes << " bytes, TTL " << int{c.ttl};
  }
}

TEST(AddReply, TotalIsKeptIn64Bits) {
  TRunStatistics s;
  ResetRunStatistics(s, RunStartMinRoundTrip);
  // The sum is 6442450941, about three times what a signed 32-bit number holds, while the longest
  // still fits.
  for (int i = 0; i < 3; ++i) AddReply(s, Reply(0x7FFFFFFFu));
  EXPECT_EQ(s.TotalRoundTrip, 3 * int64_t{0x7FFFFFFF});
  EXPECT_EQ(s.MaxRoundTrip, 0x7FFFFFFF);
}

TEST(LossPercentText, CutToFourCharacters) {
  struct Case {
    int32_t sent, lost;
    const char* separator;
    const char* expected;
  };
  // The four characters include the separator: 100 / 150 is 0.666…, cut to "0.66".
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

TEST(AverageText, DividesBySentAndRoundsHalfToEven) {
  struct Case {
    int32_t sent;
    int64_t total;
    const char* expected;
  };
  // Halves go to the even neighbour: 25 / 2 = 12.5 gives 12, and 27 / 2 = 13.5 gives 14. With
  // nothing sent the text is 0 instead of a division by zero. The largest total must come out
  // digit for digit, which the 53 bits of a double could not hold.
  const Case cases[] = {
      {2, 25, "12"},  {2, 27, "14"},  {2, 5, "2"},  {2, 7, "4"},  {3, 10, "3"},
      {3, 11, "4"},   {5, 0, "0"},    {0, 0, "0"},  {1, std::numeric_limits<int64_t>::max(), "9223372036854775807"},
  };
  for (const Case& c : cases) {
    TRunStatistics s;
    s.SentCount = c.sent;
    s.TotalRoundTrip = c.total;
    EXPECT_EQ(AverageText(s), QString::fromLatin1(c.expected)) << c.total << " / " << c.sent;
  }
}

TEST(FormatStatisticsBlock, WholeBlocks) {
  std::vector<Ping> neverAnswers;
  // The waits run 5000, 5001, 5002 in turn. They add up to 250049, and a fiftieth of that,
  // 5000.98, is shown as 5001.
  for (int i = 0; i < 50; ++i) neverAnswers.push_back({false, TimeOut(5000 + static_cast<uint32_t>(i % 3))});
  std::vector<Ping> fiveErrors;
  // Pings 3, 13, 23, 33 and 43 fail. The other 45 total 450 ms, divided by all 50 sent: an average
  // of 9, below the shortest of 10.
  for (int i = 0; i < 50; ++i) fiveErrors.push_back({i % 10 == 3, Reply(10)});

  // Fifty pings that failed, each counted lost by the run: no record came,
  // so there is no round trip to show, and the start value stays out of sight.
  TRunStatistics allFailed = RunOf(RunStartMinRoundTrip, std::vector<Ping>(50, Ping{true, Reply(10)}));
  // Losing all fifty is not what makes the times 0: the host that never answers loses fifty too,
  // but its records brought round trips to show.
  allFailed.LostCount = 50;

  struct Case {
    const char* name;
    TRunStatistics statistics;
    QString label;
    QString expected;
  };
  // In the mixed run the 0 counts as 1, so the average is (1 + 150 + 5003) / 3 = 1718. The
  // timed-out ping is lost and still counts among those over 300.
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
                      "  最短 = 5000毫秒，最长 = 5002毫秒，平均 = 5001毫秒\r\n"
                      "  100毫秒以上 0 次，200毫秒以上 0 次，300毫秒以上 50 次")},
      {"errors count as received", RunOf(RunStartMinRoundTrip, fiveErrors), QStringLiteral("成都"),
       QStringLiteral("成都的Ping统计信息： \r\n"
                      "  数据包：已发送 = 50，已接收 = 50，丢失 = 0 （0% 丢失）\r\n"
                      "往返行程的估计时间（以毫秒为单位）：\r\n"
                      "  最短 = 10毫秒，最长 = 10毫秒，平均 = 9毫秒\r\n"
                      "  100毫秒以上 0 次，200毫秒以上 0 次，300毫秒以上 0 次")},
      {"mixed", RunOf(RunStartMinRoundTrip, {{false, Reply(0)}, {false, Reply(150)}, {false, TimeOut(5003)}}),
       QStringLiteral("localhost"),
       QStringLiteral("localhost的Ping统计信息： \r\n"
                      "  数据包：已发送 = 3，已接收 = 2，丢失 = 1 （33.3% 丢失）\r\n"
                      "往返行程的估计时间（以毫秒为单位）：\r\n"
                      "  最短 = 1毫秒，最长 = 5003毫秒，平均 = 1718毫秒\r\n"
                      "  100毫秒以上 1 次，200毫秒以上 0 次，300毫秒以上 1 次")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStatisticsBlock(c.statistics, c.label, TFormatSettings{}), c.expected) << c.name;
  }
}

TEST(FormatRegionSummary, AverageShortestLongest) {
  struct Case {
    const char* name;
    TRunStatistics statistics;
    QString prefix;
    QString expected;
  };
  // Unlike the statistics block, the summary shows the start value 5000000 when no record came. In
  // the first case 156 / 5 = 31.2 gives 31.
  const Case cases[] = {
      {"answers", RunOf(RegionStartMinRoundTrip,
                      {{false, Reply(28)}, {false, Reply(40)}, {false, Reply(30)}, {false, Reply(30)}, {false, Reply(28)}}),
       QStringLiteral("成都 平均 "), QStringLiteral("成都 平均 31毫秒，最短 28毫秒，最长 40毫秒")},
      {"only failed pings", RunOf(RegionStartMinRoundTrip, {{true, {}}, {true, {}}, {true, {}}}),
       QStringLiteral("北京 平均 "), QStringLiteral("北京 平均 0毫秒，最短 5000000毫秒，最长 0毫秒")},
      {"nothing sent yet", RunOf(RegionStartMinRoundTrip, {}), QStringLiteral("张家口 平均 "),
       QStringLiteral("张家口 平均 0毫秒，最短 5000000毫秒，最长 0毫秒")},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRegionSummary(c.statistics, c.prefix), c.expected) << c.name;
}

TEST(FormatReplyLine, PiecesRunTogether) {
  // The 250 ms must not show. Month and day stand without a leading zero, the hour with one. The
  // second moment is 01:03:07 UTC with an offset of eight hours, and so gives the same text.
  const QDateTime moment(QDate(2024, 1, 5), QTime(9, 3, 7, 250), Qt::UTC);
  // The same local time eight hours east of UTC: the line shows the local clock.
  const TLocalMoment east{moment.addSecs(-8 * 3600).toMSecsSinceEpoch(), 8 * 3600};
  struct Case {
    TLocalMoment moment;
    TReplyStatus record;
    QString expected;
  };
  const Case cases[] = {
      {TLocalMoment::Of(moment), Reply(0, 10, 64),
       QStringLiteral("2024/1/5 09:03:07来自 198.18.0.2 的回复：字节=10时间=1毫秒TTL=64")},
      {TLocalMoment::Of(moment), Reply(23, 10, 255),
       QStringLiteral("2024/1/5 09:03:07来自 198.18.0.2 的回复：字节=10时间=23毫秒TTL=255")},
      {TLocalMoment::Of(moment), TimeOut(5003),
       QStringLiteral("2024/1/5 09:03:07来自 0.0.0.0 的回复：字节=0时间=5003毫秒TTL=0")},
      {east, Reply(1234567, 65507, 1),
       QStringLiteral("2024/1/5 09:03:07来自 198.18.0.2 的回复：字节=65507时间=1234567毫秒TTL=1")},
  };
  for (const Case& c : cases) {
    // The round trip is passed in as shown, not taken from the record: a reply of 0 ms reads 1毫秒.
    EXPECT_EQ(QString::fromStdString(FormatReplyLine(c.moment, c.record, ShownRoundTrip(c.record), TFormatSettings{})),
              c.expected);
  }
}

}  // namespace
