// The path test over a routed test path: the hops it finds, a silent hop, the
// host's hop, loss where the path loses, reverse names that never hold up a
// probe, Stop, and a path test beside a ping run of the same program.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <thread>

#include "IdResolveCache.h"
#include "PathReport.h"
#include "PathTest.h"
#include "PingRun.h"
#include "RunTestSupport.h"
#include "TestNetwork.h"
#include "TestNetworkGuard.h"

namespace {

using testnet::RoutedPath;
using testnet::RoutedPathOptions;
using Clock = std::chrono::steady_clock;

// Quick rounds: the test network answers within a millisecond.
TPathTest::TSettings Quick(int ARounds) {
  TPathTest::TSettings settings;
  settings.Rounds = ARounds;
  settings.RoundMs = 40;
  settings.ProbeTimeoutMs = 400;
  return settings;
}

TEST(PathTestNet, FindsEveryHopTheSilentOneAndTheLossWhereItBegins) {
  REQUIRE_TEST_NETWORK();
  RoutedPathOptions options;
  options.Routers = 3;
  options.SilentRouters = {2};
  options.Losses = {{3, 3}};  // 30 % of what router 3 forwards to the host
  RoutedPath path(options);
  constexpr int Rounds = 100;
  TPathTest test(Quick(Rounds));
  test.Run(path.HostAddress());
  const TPathResult r = test.Result();

  EXPECT_TRUE(r.Finished);
  EXPECT_TRUE(r.Error.empty()) << r.Error;
  EXPECT_EQ(r.Address, path.HostAddress());
  EXPECT_EQ(r.Rounds, Rounds);
  EXPECT_EQ(r.HostHop, 4);
  ASSERT_EQ(r.Hops.size(), 4u);
  const std::vector<std::string> expected = {path.RouterAddresses()[0], "", path.RouterAddresses()[2],
                                             path.HostAddress()};
  for (size_t i = 0; i < 4; ++i) {
    const TPathHop& hop = r.Hops[i];
    SCOPED_TRACE("hop " + std::to_string(hop.Number));
    EXPECT_EQ(hop.Number, static_cast<int>(i + 1));
    EXPECT_EQ(hop.Sent, Rounds);
    EXPECT_EQ(hop.Answered + hop.Lost, hop.Sent);  // every probe's time is up
    if (expected[i].empty()) {
      EXPECT_TRUE(hop.Addresses.empty());
      EXPECT_EQ(hop.LossPercent(), 100.0);
    } else {
      EXPECT_EQ(hop.Addresses, std::vector<std::string>{expected[i]});
    }
  }
  // No loss before the lossy router's forward path; after it, 30 % within
  // four standard deviations of a binomial count.
  EXPECT_EQ(r.Hops[0].Lost, 0);
  EXPECT_EQ(r.Hops[2].Lost, 0);
  const double sd = std::sqrt(Rounds * 0.3 * 0.7);
  EXPECT_NEAR(r.Hops[3].Lost, Rounds * 0.3, 4 * sd);
  const TPathHop& host = r.Hops[3];
  EXPECT_LE(host.BestMs, host.AverageMs());
  EXPECT_LE(host.AverageMs(), host.WorstMs);
  EXPECT_LT(host.WorstMs, 400.0);
  // The samples for a chart: every probe of the hop, lost ones marked.
  const std::deque<TPathHop::TSample> samples = test.Samples(4);
  ASSERT_EQ(samples.size(), static_cast<size_t>(Rounds));
  EXPECT_EQ(std::count_if(samples.begin(), samples.end(), [](const auto& s) { return s.Lost; }), host.Lost);
  EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end(),
                             [](const auto& a, const auto& b) { return a.AtSeconds < b.AtSeconds; }));

  const QString report = FormatPathReport(r, QDateTime(QDate(2026, 12, 16), QTime(9, 5, 7)));
  const QStringList lines = report.split(QStringLiteral("\r\n"));
  ASSERT_GE(lines.size(), 11) << report.toStdString();
  EXPECT_TRUE(lines[8].startsWith(QStringLiteral("  2.  ???  "))) << lines[8].toStdString();
  EXPECT_TRUE(lines[10].startsWith(QStringLiteral("  4.  ") + QString::fromStdString(path.HostAddress())))
      << lines[10].toStdString();
}

TEST(PathTestNet, AHostThatNeverAnswersShowsTheHopsThatDidAndOneMore) {
  REQUIRE_TEST_NETWORK();
  RoutedPathOptions options;
  options.Routers = 2;
  options.HostScript = std::vector<std::string>{};  // its program never answers
  options.ReportRequests = false;
  RoutedPath path(options);
  TPathTest::TSettings settings = Quick(3);
  settings.MaxHops = 6;
  TPathTest test(settings);
  test.Run(path.HostAddress());
  const TPathResult r = test.Result();
  EXPECT_EQ(r.HostHop, 0);
  ASSERT_EQ(r.Hops.size(), 3u);
  EXPECT_EQ(r.Hops[1].Addresses, std::vector<std::string>{path.RouterAddresses()[1]});
  EXPECT_TRUE(r.Hops[2].Addresses.empty());
  EXPECT_EQ(r.Hops[2].Sent, 3);
}

TEST(PathTestNet, StopEndsTheTestAtOnceWithWhatItHas) {
  REQUIRE_TEST_NETWORK();
  RoutedPath path;
  TPathTest::TSettings settings;
  settings.Rounds = 0;  // until stopped
  TPathTest test(settings);
  std::thread probing([&] { test.Run(path.HostAddress()); });
  ASSERT_TRUE(testrun::WaitFor([&] { return test.Result().HostHop == 4; }));
  const auto asked = Clock::now();
  test.Stop();
  probing.join();
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(500));
  const TPathResult r = test.Result();
  EXPECT_TRUE(r.Finished);
  EXPECT_EQ(r.Hops.size(), 4u);
}

// A ping run and a path test of one program at once, to the same host: each
// counts only its own answers.
TEST(PathTestNet, BesideAPingRunEachKeepsItsOwnAnswers) {
  REQUIRE_TEST_NETWORK();
  RoutedPath path;
  QTemporaryDir logs;
  testrun::TTextFace face;
  face.Host = QString::fromStdString(path.HostAddress());
  TPingRun run(face);
  run.LogFolder = logs.path() + QLatin1Char('/');
  run.Dispatch([&] { run.StartRun(face.Host); });
  TPathTest test(Quick(50));
  std::thread probing([&] { test.Run(path.HostAddress()); });
  ASSERT_TRUE(testrun::WaitFor([&] { return test.Result().Finished; }, 20000));
  probing.join();
  run.Dispatch([&] { run.Stop(); });
  ASSERT_TRUE(testrun::WaitFor([&] { return !run.Busy() && run.PendingClicks() == 0; }));

  EXPECT_GT(run.RunStatistics().SentCount, 50);
  EXPECT_EQ(run.RunStatistics().LostCount, 0);
  EXPECT_TRUE(face.Errors.isEmpty()) << face.Errors.join(QLatin1Char('\n')).toStdString();
  const TPathResult r = test.Result();
  EXPECT_EQ(r.HostHop, 4);
  ASSERT_EQ(r.Hops.size(), 4u);
  for (const TPathHop& hop : r.Hops) {
    EXPECT_EQ(hop.Sent, 50) << "hop " << hop.Number;
    EXPECT_EQ(hop.Lost, 0) << "hop " << hop.Number;
    EXPECT_EQ(hop.Addresses.size(), 1u) << "hop " << hop.Number;
  }
}

TEST(PathTestNet, NamesComeFromReverseLookUpsThatNeverHoldUpAProbe) {
  REQUIRE_ISOLATION("network and resolver");
  TIdResolveCache::Process().Clear();
  RoutedPath path;
  // A slow server, which answers one query after another: were the probes
  // to wait for it, the first round alone would take 800 ms.
  testnet::DnsHost dns({{"hop1.path.test", path.RouterAddresses()[0]},
                        {"hop3.path.test", path.RouterAddresses()[2]},
                        {"host.path.test", path.HostAddress()}},
                       200);
  TPathTest::TSettings settings = Quick(3);
  settings.Names = true;
  TPathTest test(settings);
  const auto start = Clock::now();
  test.Run(path.HostAddress());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_TRUE(testrun::WaitFor([&] {
    const TPathResult r = test.Result();
    return r.Hops.size() == 4 && !r.Hops[0].Names.empty() && !r.Hops[0].Names[0].empty() &&
           !r.Hops[3].Names[0].empty();
  })) << FormatPathReport(test.Result(), QDateTime::currentDateTime()).toStdString();
  const TPathResult r = test.Result();
  EXPECT_EQ(r.Hops[0].Names, std::vector<std::string>{"hop1.path.test"});
  EXPECT_EQ(r.Hops[1].Names, std::vector<std::string>{""});  // no name in the zone
  EXPECT_EQ(r.Hops[3].Names, std::vector<std::string>{"host.path.test"});
  const QString report = FormatPathReport(r, QDateTime::currentDateTime());
  EXPECT_TRUE(report.contains(QStringLiteral("hop1.path.test（%1）").arg(QString::fromStdString(path.RouterAddresses()[0]))));
  // The look-ups end on their own; the test waits for them only so that no
  // thread of it runs on into the next test.
  EXPECT_TRUE(testrun::WaitFor([&] { return !test.NamesPending(); }));
}

}  // namespace
