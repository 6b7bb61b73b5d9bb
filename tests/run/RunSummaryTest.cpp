// What a run leaves in its boxes and its run log: the statistics block at
// every 50th ping, replied or failed, and at Stop the block of the whole run.
// Pings are ticked by hand, inline, so each case takes as long as its pings.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include "PingRun.h"
#include "QtPrinters.h"
#include "RunTestSupport.h"
#include "TestNetwork.h"
#include "TestNetworkGuard.h"

namespace {

using testrun::TTextFace;
using testrun::WaitFor;

QString Block(const QString& AHost, int ASent, int AReceived, const QString& ARoundTrips) {
  const int lost = ASent - AReceived;
  const QString percent = ASent == 0 ? QStringLiteral("0") : QString::number(lost * 100.0 / ASent, 'g', 3);
  return AHost + QStringLiteral("的Ping统计信息： \r\n") +
         QStringLiteral("  数据包：已发送 = %1，已接收 = %2，丢失 = %3 （%4% 丢失）\r\n")
             .arg(ASent)
             .arg(AReceived)
             .arg(lost)
             .arg(percent) +
         QStringLiteral("往返行程的估计时间（以毫秒为单位）：\r\n") + ARoundTrips;
}

struct StopCase {
  const char* name;
  int pings;
  bool fail;          // every ping fails (a host that cannot be resolved)
  int blocksBefore;   // blocks in Info before Stop's entry
};

class RunStop : public testing::TestWithParam<StopCase> {};

TEST_P(RunStop, AppendsTheBlockOfTheWholeRun) {
  REQUIRE_TEST_NETWORK();
  const StopCase& c = GetParam();
  testnet::PeerHost peer({"reply"}, false);
  QTemporaryDir logs;
  TTextFace face;
  // An empty host fails to resolve, without any query.
  face.Host = c.fail ? QString() : QString::fromStdString(peer.Address());
  TPingRun run(face, TPingWorker::TMode::Inline);
  run.LogFolder = logs.path() + QLatin1Char('/');
  run.SetIntervalMs(3600000);  // the test ticks by hand
  run.StartRun(face.Host);
  for (int i = 0; i < c.pings; ++i) run.PingTick();
  ASSERT_EQ(run.RunStatistics().SentCount, c.pings);
  const QString before = face.Text;
  run.Stop();

  const QString host = face.Host;
  EXPECT_EQ(before.count(QStringLiteral("的Ping统计信息")), c.blocksBefore);
  const QString stopEntry = face.Text.mid(before.size());
  const int received = c.fail ? 0 : c.pings;
  // The round trips of the test host are a millisecond or two: only the
  // counts are compared in full.
  EXPECT_TRUE(stopEntry.startsWith(Block(host, c.pings, received, QString()))) << stopEntry.toStdString();
  EXPECT_TRUE(stopEntry.endsWith(QStringLiteral(" 次\r\n"))) << stopEntry.toStdString();
  EXPECT_EQ(face.Statistics + QStringLiteral("\r\n"), stopEntry);
  if (c.fail) {
    EXPECT_TRUE(stopEntry.contains(QStringLiteral("  最短 = 0毫秒，最长 = 0毫秒，平均 = 0毫秒\r\n")));
  }
  // The run log is the box's text.
  ASSERT_FALSE(run.LastRunLogPath().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Pings, RunStop,
    testing::Values(StopCase{"twenty", 20, false, 0}, StopCase{"fifty", 50, false, 1},
                    StopCase{"seventy", 70, false, 1}, StopCase{"fifty_failed", 50, true, 1},
                    StopCase{"sixty_failed", 60, true, 1}),
    [](const testing::TestParamInfo<StopCase>& AInfo) { return std::string(AInfo.param.name); });

// A failed 50th ping shows the block as a reply would.
TEST(RunCadence, FailedPingsShowTheBlockEveryFiftyPings) {
  REQUIRE_TEST_NETWORK();
  TTextFace face;
  TPingRun run(face, TPingWorker::TMode::Inline);
  run.SetIntervalMs(3600000);  // the test ticks by hand
  run.StartRun(face.Host);
  for (int i = 0; i < 100; ++i) run.PingTick();
  EXPECT_EQ(face.Text.count(QStringLiteral("已发送 = 50，已接收 = 0，丢失 = 50 （100% 丢失）")), 1);
  EXPECT_EQ(face.Text.count(QStringLiteral("已发送 = 100，已接收 = 0，丢失 = 100 （100% 丢失）")), 1);
  EXPECT_EQ(face.Statistics.count(QStringLiteral("已发送 = 100")), 1);
  run.Close();
}

// Pings that fail in a row are told, with who reported what, once three
// have failed; a reply tells that they answer again, no sooner than the
// notice interval after that. A failure leaves no line.
TEST(RunFailures, AreToldWhenTheyBeginAndEndWithoutAFlood) {
  REQUIRE_TEST_NETWORK();
  // The host's router says it cannot reach it, quoting our whole request:
  // longer than the reply buffer, so each ping fails.
  testnet::PeerHost down({"error:3:1"}, false);
  testnet::PeerHost up({"reply"}, false);
  TTextFace face;
  face.Host = QString::fromStdString(down.Address());
  TPingRun run(face, TPingWorker::TMode::Inline);
  run.FailureToldEveryMs = 500;
  run.SetIntervalMs(3600000);  // the test ticks by hand
  run.StartRun(face.Host);
  run.PingTick();
  run.PingTick();
  EXPECT_TRUE(face.FailureStates.isEmpty());
  run.PingTick();
  ASSERT_EQ(face.FailureStates.size(), 1);
  EXPECT_EQ(face.FailureStates[0], QStringLiteral("Ping %1 连续失败：%1 报告：主机不可达。\n"
                                                  "请检查本机的网络连接（网线、Wi-Fi、VPN）和路由器；恢复后会另行告知。")
                                       .arg(face.Host));
  // No line of a reply; the reason, once, so that the run log says why.
  EXPECT_TRUE(face.Text.startsWith(QStringLiteral("正在 Ping ：\r\n"))) << face.Text.toStdString();
  EXPECT_EQ(face.Text.count(QStringLiteral("\r\n")), 2) << face.Text.toStdString();
  EXPECT_TRUE(face.Text.endsWith(QStringLiteral("Ping 失败：%1 报告：主机不可达\r\n").arg(face.Host)))
      << face.Text.toStdString();
  EXPECT_EQ(run.RunStatistics().LostCount, 3);

  // The link is back: the first reply is within the interval of the last
  // notice, so it is told by a reply after the interval.
  run.Client->SetHost(up.Address());
  run.PingTick();
  EXPECT_EQ(face.FailureStates.size(), 1);
  WaitFor([] { return false; }, 550);
  run.PingTick();
  ASSERT_EQ(face.FailureStates.size(), 2);
  EXPECT_EQ(face.FailureStates[1], QStringLiteral("Ping %1 已恢复：又收到了回复。").arg(face.Host));

  // A link that comes and goes within the interval tells nothing more.
  run.Client->SetHost(down.Address());
  for (int i = 0; i < 3; ++i) run.PingTick();
  run.Client->SetHost(up.Address());
  run.PingTick();
  EXPECT_EQ(face.FailureStates.size(), 2);
  run.Close();
}

// A name that does not resolve has its own notice, told once; the failure
// notice does not repeat it, but says when the host answers again.
TEST(RunFailures, NameThatDoesNotResolveIsToldOnceAndItsRecoveryToo) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost up({"reply"}, false);
  TTextFace face;
  face.Host = QString();  // fails to resolve, without any query
  TPingRun run(face, TPingWorker::TMode::Inline);
  run.FailureToldEveryMs = 0;
  run.SetIntervalMs(3600000);  // the test ticks by hand
  run.StartRun(face.Host);
  for (int i = 0; i < 5; ++i) run.PingTick();
  EXPECT_EQ(face.Notices.size(), 1);
  EXPECT_TRUE(face.FailureStates.isEmpty());
  run.Client->SetHost(up.Address());
  run.PingTick();
  ASSERT_EQ(face.FailureStates.size(), 1);
  EXPECT_TRUE(face.FailureStates[0].endsWith(QStringLiteral(" 已恢复：又收到了回复。"))) << face.FailureStates[0].toStdString();
  run.Close();
}

// A host that stays silent is told like a failing one, and a time-out is
// no sign that it answers again: only a reply line is.
TEST(RunFailures, SilentHostIsToldAndATimeOutIsNoRecovery) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost silent(std::vector<std::string>{}, false);
  testnet::PeerHost up({"reply"}, false);
  TTextFace face;
  face.Host = QString::fromStdString(silent.Address());
  TPingRun run(face, TPingWorker::TMode::Inline);
  run.Client->SetReceiveTimeout(50);
  run.FailureToldEveryMs = 0;
  run.SetIntervalMs(3600000);  // the test ticks by hand
  run.StartRun(face.Host);
  for (int i = 0; i < 2; ++i) run.PingTick();
  EXPECT_TRUE(face.FailureStates.isEmpty());
  run.PingTick();
  ASSERT_EQ(face.FailureStates.size(), 1);
  EXPECT_TRUE(face.FailureStates[0].startsWith(QStringLiteral("主机 %1 没有回复：连续 3 次 Ping 请求超时。\n").arg(face.Host)))
      << face.FailureStates[0].toStdString();
  for (int i = 0; i < 3; ++i) run.PingTick();
  EXPECT_EQ(face.FailureStates.size(), 1) << face.FailureStates.last().toStdString();
  run.Client->SetHost(up.Address());
  run.PingTick();
  ASSERT_EQ(face.FailureStates.size(), 2);
  EXPECT_EQ(face.FailureStates[1], QStringLiteral("Ping %1 已恢复：又收到了回复。").arg(face.Host));
  run.Close();
}

// In a survey the failing state belongs to its region: the next region's
// replies are no recovery of the region that failed.
TEST(RunFailures, ASurveyRegionsFailureIsItsOwn) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost up({"reply"}, false);
  TTextFace face;
  TPingRun run(face, TPingWorker::TMode::Inline);
  run.FailureToldEveryMs = 0;
  run.CreateRegionSummaries();
  for (QString& target : run.RegionTargets) target = QString::fromStdString(up.Address());
  run.RegionTargets[0] = QStringLiteral("198.18.250.2");  // no route to it in the test's namespace
  run.StartSurvey();
  for (int i = 0; i < 3; ++i) run.PingTick();
  ASSERT_EQ(face.FailureStates.size(), 1);
  EXPECT_TRUE(face.FailureStates[0].startsWith(QStringLiteral("Ping 成都 连续失败："))) << face.FailureStates[0].toStdString();
  run.RegionTick();
  ASSERT_EQ(run.RegionStep(), 2);
  for (int i = 0; i < 3; ++i) run.PingTick();
  EXPECT_EQ(face.FailureStates.size(), 1) << face.FailureStates.last().toStdString();
  run.RegionTick();
  run.RegionTick();
  EXPECT_EQ(run.RegionSummaries()[0], QStringLiteral("成都 Ping 失败：网络不可达（%1）")
                                          .arg(QString::fromLocal8Bit(std::strerror(ENETUNREACH))));
  EXPECT_TRUE(run.RegionSummaries()[1].startsWith(QStringLiteral("杭州 平均 "))) << run.RegionSummaries()[1].toStdString();
  EXPECT_EQ(run.RegionsWithoutReply(), 2) << "成都, and 广州 that no tick reached";
  run.Close();
}

// A host behind no route: the send itself fails, and the system's reason is
// told.
TEST(RunFailures, HostBehindNoRouteIsTold) {
  REQUIRE_TEST_NETWORK();
  TTextFace face;
  face.Host = QStringLiteral("198.18.250.2");  // no route to it in the test's namespace
  TPingRun run(face, TPingWorker::TMode::Inline);
  run.SetIntervalMs(3600000);  // the test ticks by hand
  run.StartRun(face.Host);
  for (int i = 0; i < 3; ++i) run.PingTick();
  ASSERT_EQ(face.FailureStates.size(), 1);
  EXPECT_TRUE(face.FailureStates[0].startsWith(QStringLiteral("Ping 198.18.250.2 连续失败：网络不可达（%1）。\n")
                                                   .arg(QString::fromLocal8Bit(std::strerror(ENETUNREACH)))))
      << face.FailureStates[0].toStdString();
  run.Close();
}

// IPv6's own causes, told in its family's words: the reason a failed ping
// leaves in the box, and the notice or failure state it brings.
struct FamilyFailureCase {
  const char* name;
  QString host;
  int onlyFamily;        // 0: whichever the host has; 4 or 6: that alone (-4, -6)
  QString reason;        // of the box's failure line, after "Ping 失败："
  bool toldByANotice;    // else by the failure state
};

void PrintTo(const FamilyFailureCase& ACase, std::ostream* AOut) { *AOut << ACase.name; }

class RunFamilyFailures : public testing::TestWithParam<FamilyFailureCase> {};

TEST_P(RunFamilyFailures, AreToldInTheirFamilysWords) {
  REQUIRE_TEST_NETWORK();
  const FamilyFailureCase& c = GetParam();
  TTextFace face;
  face.Host = c.host;
  TPingRun run(face, TPingWorker::TMode::Inline);
  run.SetIntervalMs(3600000);  // the test ticks by hand
  if (c.onlyFamily != 0) {
    run.Client->SetAnyFamily(false);
    run.Client->SetIPVersion(c.onlyFamily == 6 ? Id_IPv6 : Id_IPv4);
  }
  run.StartRun(face.Host);
  for (int i = 0; i < 3; ++i) run.PingTick();
  const QString reason = c.reason.arg(QString::fromLocal8Bit(std::strerror(ENETUNREACH)));
  EXPECT_TRUE(face.Text.contains(QStringLiteral("Ping 失败：") + reason + QStringLiteral("\r\n"))) << face.Text.toStdString();
  if (c.toldByANotice) {
    ASSERT_EQ(face.Notices.size(), 1);
    EXPECT_TRUE(face.Notices[0].startsWith(reason + QStringLiteral("。\n\n"))) << face.Notices[0].toStdString();
  } else {
    ASSERT_EQ(face.FailureStates.size(), 1);
    EXPECT_TRUE(face.FailureStates[0].startsWith(QStringLiteral("Ping %1 连续失败：%2。\n").arg(c.host, reason)))
        << face.FailureStates[0].toStdString();
  }
  EXPECT_EQ(run.RunStatistics().SentCount, 3);
  EXPECT_EQ(run.RunStatistics().LostCount, 3);
  run.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunFamilyFailures,
    testing::Values(
        // No route to it in the test's namespace.
        FamilyFailureCase{"NoIPv6Route", QStringLiteral("fd00:198:18:250::2"), 0,
                          QStringLiteral("IPv6 网络不可达：本机没有到该地址的 IPv6 路由（%1）"), false},
        FamilyFailureCase{"LinkLocalWithoutItsInterface", QStringLiteral("fe80::2"), 0,
                          QStringLiteral("“fe80::2”是链路本地地址，需要指明它所在的网络接口，例如“fe80::2%eth0”"), true},
        FamilyFailureCase{"IPv4AddressWithOnlyIPv6", QStringLiteral("198.18.1.2"), 6,
                          QStringLiteral("“198.18.1.2”是 IPv4 地址，本次只用 IPv6 Ping"), true},
        FamilyFailureCase{"IPv6AddressWithOnlyIPv4", QStringLiteral("[fd00:198:18:1::2]"), 4,
                          QStringLiteral("“[fd00:198:18:1::2]”是 IPv6 地址，本次只用 IPv4 Ping"), true}),
    [](const testing::TestParamInfo<FamilyFailureCase>& AInfo) { return AInfo.param.name; });

// After a survey Stop leaves its region list, as the statistics box shows it.
TEST(RunStopAfterSurvey, AppendsTheRegionList) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost peer({"reply"}, false);
  QTemporaryDir logs;
  TTextFace face;
  face.Host = QString::fromStdString(peer.Address());
  TPingRun run(face, TPingWorker::TMode::Inline);
  run.LogFolder = logs.path() + QLatin1Char('/');
  run.CreateRegionSummaries();
  for (QString& target : run.RegionTargets) target = face.Host;
  run.RegionTimer->SetInterval(100);
  run.StartSurvey();
  ASSERT_TRUE(WaitFor([&] { return run.RegionStep() == 11 && !run.RegionTimer->Enabled(); }, 20000));
  const QString list = face.Statistics;
  ASSERT_EQ(list.count(QStringLiteral("\r\n")), 10);
  run.Stop();
  EXPECT_EQ(face.Statistics, list);
  EXPECT_TRUE(face.Text.endsWith(list + QStringLiteral("\r\n"))) << face.Text.right(300).toStdString();
  EXPECT_FALSE(face.Text.contains(QStringLiteral("的Ping统计信息")));
}

}  // namespace
