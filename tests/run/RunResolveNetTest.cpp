// The run's look-ups of its host, on Qt Core and a face of plain strings:
// each Start, and each survey region's start, asks for its name afresh, and
// the pings in between ask nobody. The resolver asks only the test DNS server.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <functional>

#include "ResolveCache.h"
#include "PingRun.h"
#include "RunTestSupport.h"
#include "TestNetwork.h"
#include "TestNetworkGuard.h"

namespace {

using testnet::DnsHost;
using testnet::PeerHost;

constexpr const char* kName = "echo.quenvar.test";

#define REQUIRE_TEST_RESOLVER() REQUIRE_ISOLATION("network and resolver")

// The run looks a name up in either family (AAAA asked beside A): its
// look-ups are counted by their A queries.
constexpr int A = 1;

using testrun::WaitFor;

// The run's face, its host the test name unless a test says otherwise.
struct TTextFace : testrun::TTextFace {
  TTextFace() { Host = QString::fromLatin1(kName); }
};

QString From(const std::string& AAddress) { return QStringLiteral("来自 ") + QString::fromStdString(AAddress); }

// Start, some pings, Stop; the pings of that run all answered.
void RunFor(TPingRun& ARun, TTextFace& AFace, int APings) {
  ARun.Dispatch([&] { ARun.StartRun(AFace.Host); });
  ASSERT_TRUE(WaitFor([&] { return ARun.RunStatistics().SentCount >= APings; }));
  ARun.Dispatch([&] { ARun.Stop(); });
  ASSERT_TRUE(WaitFor([&] { return !ARun.Busy() && ARun.PendingClicks() == 0; }));
  EXPECT_EQ(ARun.RunStatistics().LostCount, 0);
  EXPECT_TRUE(AFace.Errors.isEmpty()) << AFace.Errors.join(QLatin1Char('\n')).toStdString();
}

TEST(RunResolve, EachStartAsksForTheNameAfresh) {
  REQUIRE_TEST_RESOLVER();
  TResolveCache::Process().Clear();  // nothing from an earlier test of this process
  PeerHost first(testnet::KernelEcho);
  PeerHost second(testnet::KernelEcho);
  QTemporaryDir logs;
  TTextFace face;
  TPingRun run(face);
  run.LogFolder = logs.path() + QLatin1Char('/');
  {
    DnsHost dns({{kName, first.Address()}});
    for (int start = 1; start <= 3; ++start) {
      ASSERT_NO_FATAL_FAILURE(RunFor(run, face, 30));
      EXPECT_EQ(dns.Queries(kName, A), start);
    }
    EXPECT_TRUE(face.Text.contains(From(first.Address())));
  }
  // The name moved to another host meanwhile: the next Start pings that one
  // from its first ping on, although the old answer had most of its minute left.
  DnsHost dns({{kName, second.Address()}});
  ASSERT_NO_FATAL_FAILURE(RunFor(run, face, 30));
  EXPECT_EQ(dns.Queries(kName, A), 1);
  EXPECT_TRUE(face.Text.contains(From(second.Address())));
  EXPECT_FALSE(face.Text.contains(From(first.Address())));
  run.Close();
}

TEST(RunResolve, EachSurveyRegionAsksForItsNameAfresh) {
  REQUIRE_TEST_RESOLVER();
  TResolveCache::Process().Clear();
  PeerHost host(testnet::KernelEcho);
  DnsHost dns({{kName, host.Address()}});
  QTemporaryDir logs;
  TTextFace face;
  TPingRun run(face);
  run.LogFolder = logs.path() + QLatin1Char('/');
  run.CreateRegionSummaries();
  for (QString& target : run.RegionTargets) target = QString::fromLatin1(kName);
  run.RegionTimer->SetInterval(150);

  int replies = 0;
  run.OnPingHandled = [&](bool AFailed, const std::string&) { replies += AFailed ? 0 : 1; };
  run.Dispatch([&] { run.StartSurvey(); });
  ASSERT_TRUE(WaitFor([&] { return run.RegionStep() == RegionCount + 1 && !run.RegionTimer->Enabled(); }));
  EXPECT_EQ(run.RegionSummaries().size(), RegionCount);
  EXPECT_GT(replies, 2 * RegionCount);
  EXPECT_EQ(dns.Queries(kName, A), RegionCount);
  run.Close();
}

// A name with an IPv4 address is pinged over IPv4, though it has an IPv6
// one too; a name with only IPv6 addresses over IPv6, in a run and in a
// survey region, whose line reads as any other's.
TEST(RunResolve, ANameIsPingedInTheFamilyItHas) {
  REQUIRE_TEST_RESOLVER();
  TResolveCache::Process().Clear();
  PeerHost host(testnet::KernelEcho);
  const char* both = "both.quenvar.test";
  DnsHost dns({{kName, host.Address6()}, {both, host.Address()}, {both, host.Address6()}});
  QTemporaryDir logs;
  TTextFace face;
  TPingRun run(face);
  run.LogFolder = logs.path() + QLatin1Char('/');
  ASSERT_NO_FATAL_FAILURE(RunFor(run, face, 5));
  EXPECT_TRUE(face.Text.contains(From(host.Address6()))) << face.Text.toStdString();
  face.Host = QString::fromLatin1(both);
  ASSERT_NO_FATAL_FAILURE(RunFor(run, face, 5));
  EXPECT_TRUE(face.Text.contains(From(host.Address()))) << face.Text.toStdString();

  run.CreateRegionSummaries();
  for (QString& target : run.RegionTargets) target = QString::fromLatin1(kName);
  run.RegionTimer->SetInterval(150);
  run.Dispatch([&] { run.StartSurvey(); });
  ASSERT_TRUE(WaitFor([&] { return run.RegionStep() == RegionCount + 1 && !run.RegionTimer->Enabled(); }));
  ASSERT_EQ(run.RegionSummaries().size(), RegionCount);
  EXPECT_TRUE(run.RegionSummaries()[0].startsWith(QStringLiteral("成都 平均 ")))
      << run.RegionSummaries()[0].toStdString();
  EXPECT_TRUE(run.RegionSummaries()[0].endsWith(QStringLiteral("丢包 0%"))) << run.RegionSummaries()[0].toStdString();
  run.Close();
}

// A name that does not exist: one query, every ping of the run failing and
// counted lost, and the user told once.
TEST(RunResolve, UnknownNameIsAskedOnceAndToldOnce) {
  REQUIRE_TEST_RESOLVER();
  TResolveCache::Process().Clear();
  DnsHost dns(std::vector<testnet::DnsRecord>{{kName, std::string("198.18.0.9")}});
  QTemporaryDir logs;
  TTextFace face;
  face.Host = QStringLiteral("no-such-host.quenvar.test");
  TPingRun run(face);
  run.LogFolder = logs.path() + QLatin1Char('/');
  run.Dispatch([&] { run.StartRun(face.Host); });
  // Failing pings come once a second; the failure stays cached for 5 s.
  ASSERT_TRUE(WaitFor([&] { return run.RunStatistics().SentCount >= 3; }, 10000));
  run.Dispatch([&] { run.Stop(); });
  ASSERT_TRUE(WaitFor([&] { return !run.Busy() && run.PendingClicks() == 0; }));
  EXPECT_EQ(dns.Queries("no-such-host.quenvar.test", A), 1);
  EXPECT_EQ(run.RunStatistics().LostCount, run.RunStatistics().SentCount);
  ASSERT_EQ(face.Notices.size(), 1);
  EXPECT_TRUE(face.Notices[0].startsWith(QStringLiteral("无法解析主机名“no-such-host.quenvar.test”"))) << face.Notices[0].toStdString();
  EXPECT_FALSE(face.Notices[0].contains(QStringLiteral("Socket Error"))) << face.Notices[0].toStdString();
  run.Close();
}

}  // namespace
