// The path test's report: the text support gets, laid out by display width.
#include <gtest/gtest.h>

#include <cerrno>

#include "PathReport.h"
#include "QuenvarBuild.h"
#include "QtPrinters.h"
#include "DisplayText.h"

namespace {

// Builds path results by hand, without a network, and checks the report and the problem texts made
// from them. Hop passes each round trip through AddRoundTrip, so averages and deviations come from
// the hop's own arithmetic, while the loss is what was sent less what was answered. Names and
// UnreachableCodes run parallel to Addresses by index, and the tests set them after Hop returns.
// The problem tests need no hops: they fill in only the host, the address and the error fields.
TPathHop Hop(int ANumber, int ASent, std::vector<double> ARoundTrips, std::vector<std::string> AAddresses) {
  TPathHop hop;
  hop.Number = ANumber;
  hop.Sent = ASent;
  hop.Addresses = std::move(AAddresses);
  for (double ms : ARoundTrips) hop.AddRoundTrip(ms);
  // Must follow the loop, which is what raises Answered: 10 sent with 5 round trips gives 5 lost,
  // shown as 50.0%.
  hop.Lost = ASent - hop.Answered;
  return hop;
}

TEST(PathReport, HeaderAndHopsLineUpByDisplayWidth) {
  TPathResult r;
  r.Host = "主机.example.test";
  r.Address = "198.18.7.2";
  r.Rounds = 10;
  r.HostHop = 4;
  r.Hops.push_back(Hop(1, 10, {1.0, 1.2, 0.8, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, {"198.19.128.2"}));
  r.Hops.back().Names = {"路由器一.test"};
  r.Hops.push_back(Hop(2, 10, {}, {}));
  // The deviation divides by one less than the count: the squares sum to 50, 50 / 4 = 12.5, and
  // its root is 3.5; dividing by 5 would give 3.2. The second address gets a line of its own
  // without figures.
  r.Hops.push_back(Hop(3, 10, {5.0, 15.0, 10.0, 10.0, 10.0}, {"198.19.128.10", "198.19.200.10"}));
  // 20.25 is exact in binary, so the expected 20.3 shows that a half is rounded up, where rounding
  // to even would give 20.2. Seven answers of ten make the loss 30.0%.
  r.Hops.push_back(Hop(4, 10, {20.25, 30.0, 25.0, 25.0, 25.0, 25.0, 25.0}, {"198.18.7.2"}));
  r.Hops.back().UnreachableCodes = {1};
  TFormatSettings settings;
  const QString report = FormatPathReport(r, QDateTime(QDate(2026, 12, 16), QTime(9, 5, 7)), settings);
  QString expected = QStringLiteral(
      "Quenvar-本地网络侦测 链路测试报告\r\n"
      "目标主机：主机.example.test（198.18.7.2）\r\n"
      "开始时间：2026/12/16 09:05:07\r\n"
      "测试轮数：10\r\n"
      "程序版本：1.0.0\r\n"
      "\r\n"
      "跳数  主机                           丢包率  已发送  最近  平均  最好  最差  标准差\r\n"
      "  1.  路由器一.test（198.19.128.2）    0.0%      10   1.0   1.0   0.8   1.2     0.1\r\n"
      "  2.  ???                            100.0%      10   0.0   0.0   0.0   0.0     0.0\r\n"
      "  3.  198.19.128.10                   50.0%      10  10.0  10.0   5.0  15.0     3.5\r\n"
      "      198.19.200.10\r\n"
      "  4.  198.18.7.2（主机不可达）        30.0%      10  25.0  25.0  20.3  30.0     2.8\r\n");
  // Puts in the version being built, so that a new version does not break the comparison.
  expected.replace(QStringLiteral("程序版本：1.0.0"), QStringLiteral("程序版本：") + QLatin1String(quenvarbuild::Version));
  EXPECT_EQ(report, expected);
  // Every column ends where its label ends.
  const QStringList lines = report.split(QStringLiteral("\r\n"));
  for (int i = 7; i <= 11; ++i) {
    if (i == 10) continue;
    EXPECT_EQ(DisplayWidth(lines[i]), DisplayWidth(lines[6])) << lines[i].toStdString();
  }
}

// What stands below the hops, and a reason beside the address that sent it
// (not beside the hop's first address).
TEST(PathReport, ReasonsStandByTheirSenderAndNotesFollowTheHops) {
  TPathResult base;
  base.Host = base.Address = "198.18.7.2";
  base.Rounds = 2;
  base.MaxHops = 2;
  base.Hops.push_back(Hop(1, 2, {1.0, 1.0}, {"198.19.128.2"}));
  base.Hops.push_back(Hop(2, 2, {2.0, 2.0}, {"198.18.7.2", "198.19.128.6"}));
  // -1 means no reason for the first address; 13 belongs to the second, and only that line may
  // carry the text.
  base.Hops.back().UnreachableCodes = {-1, 13};
  const struct {
    const char* name;
    bool pastMaxHops;
    int namesPending;
    // Opens with the blank line that sets the notes off from the hops; when both notes appear they
    // share one.
    const char* notes;  // after the hops' lines
  } cases[] = {
      {"nothing to add", false, 0, ""},
      {"longer than the hops probed", true, 0, "\r\n未到达目标主机：超过最大跳数 2\r\n"},
      {"names still pending", false, 3, "\r\n还有 3 个地址的反向解析未完成，报告中这些地址没有主机名\r\n"},
      {"both", true, 1,
       "\r\n未到达目标主机：超过最大跳数 2\r\n还有 1 个地址的反向解析未完成，报告中这些地址没有主机名\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so no flag carries over from the one before.
    TPathResult r = base;
    r.PastMaxHops = c.pastMaxHops;
    r.NamesPending = c.namesPending;
    const QString report = FormatPathReport(r, QDateTime(QDate(2026, 12, 16), QTime(9, 5, 7)), TFormatSettings());
    const QString hops = QStringLiteral(
        "  1.  198.19.128.2                        0.0%       2   1.0   1.0   1.0   1.0     0.0\r\n"
        "  2.  198.18.7.2                          0.0%       2   2.0   2.0   2.0   2.0     0.0\r\n"
        "      198.19.128.6（通信被管理员禁止）\r\n");
    // Matching the end of the report also proves that nothing follows the notes, or the hops when
    // there are none.
    EXPECT_TRUE(report.endsWith(hops + QString::fromUtf8(c.notes))) << report.toStdString();
    EXPECT_EQ(PathNotReachedText(r).isEmpty(), !c.pastMaxHops);
  }
}

TEST(PathReport, AControlCharacterInAReverseNameNeverReachesTheReport) {
  TPathResult r;
  r.Host = r.Address = "198.18.7.2";
  r.Hops.push_back(Hop(1, 1, {1.0}, {"198.18.7.2"}));
  r.Hops.back().Names = {"evil\x1b[2Jname"};
  const QString report = FormatPathReport(r, QDateTime(QDate(2026, 12, 16), QTime(9, 5, 7)), TFormatSettings());
  EXPECT_FALSE(report.contains(QChar(0x1b)));
  // The name is dropped whole, not merely stripped of its escape: the bare address stands where
  // the name would be.
  EXPECT_TRUE(report.contains(QStringLiteral("  1.  198.18.7.2  ")));
  // With Host equal to Address, the address is written once, without brackets.
  EXPECT_TRUE(report.contains(QStringLiteral("目标主机：198.18.7.2\r\n")));
}

// Why a test could not run, in the words a ping's failure uses: the
// system's, never the socket error's number line.
TEST(PathReport, ProblemsSpeakTheSystemsWordsWithoutTheErrorNumber) {
  TPathResult noName;
  noName.Host = "nowhere.test";
  noName.Error = "Socket Error # 11001\nName or service not known";
  noName.Failure.OwnCode = 11001;
  EXPECT_EQ(PathTestProblem(noName), QStringLiteral("无法解析主机名“nowhere.test”：Name or service not known"));

  TPathResult noRoute;
  noRoute.Host = noRoute.Address = "198.18.7.2";
  // Makes the text speak of some probes not sent; the IPv6 case below leaves it unset and gets the
  // wording for a test that could send none.
  noRoute.Probing = true;
  noRoute.Error = "Socket Error # 101\nNetwork is unreachable";
  noRoute.Failure.SystemError = ENETUNREACH;
  const QString problem = PathTestProblem(noRoute);
  // The words after the bracket are left open, and the next check makes sure the number line is
  // not among them.
  EXPECT_TRUE(problem.startsWith(QStringLiteral("部分探测未能发送：网络不可达（"))) << problem.toStdString();
  EXPECT_FALSE(problem.contains(QStringLiteral("Socket Error"))) << problem.toStdString();
}

// In IPv6 the problem names the family, and an address the test could not
// use says why rather than blaming the name service.
TEST(PathReport, ProblemsOfIPv6SayWhatIPv6Lacks) {
  TPathResult noRoute;
  noRoute.Host = noRoute.Address = "fd00:198:18:250::2";
  noRoute.Error = "Socket Error # 101\nNetwork is unreachable";
  noRoute.Failure.SystemError = ENETUNREACH;
  EXPECT_TRUE(PathTestProblem(noRoute).startsWith(QStringLiteral("无法发送探测：IPv6 网络不可达：本机没有到该地址的 IPv6 路由（")))
      << PathTestProblem(noRoute).toStdString();

  TPathResult wrongFamily;
  wrongFamily.Host = "fd00:198:18:1::2";
  wrongFamily.Error = "Socket Error # 11001\nAddress family for hostname not supported";
  // The unknown name, the wrong family and the link-local address all carry 11001, so this code
  // alone cannot choose between their texts.
  wrongFamily.Failure.OwnCode = 11001;
  EXPECT_EQ(PathTestProblem(wrongFamily), QStringLiteral("“fd00:198:18:1::2”是 IPv6 地址，本次只用 IPv4 测试"));

  TPathResult linkLocal;
  linkLocal.Host = "fe80::2";
  linkLocal.Error = "Socket Error # 11001\nLink-local address without its interface";
  linkLocal.Failure.OwnCode = 11001;
  // The advice repeats the host as typed, with an example interface added after the percent sign.
  EXPECT_EQ(PathTestProblem(linkLocal),
            QStringLiteral("“fe80::2”是链路本地地址，需要指明它所在的网络接口，例如“fe80::2%eth0”"));
}

}  // namespace
