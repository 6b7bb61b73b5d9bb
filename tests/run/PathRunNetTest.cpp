// The path test over a routed test path: the hops it finds, a silent hop, the
// host's hop, loss where the path loses, where a path ends (an unreachable,
// this machine's own address, the hop limit) beside Debian's mtr on the same
// path, a reason that moves and clears, reverse names that never hold up a
// probe, Stop, and a path test beside a ping run of the same program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "DisplayText.h"
#include "ResolveCache.h"
#include "PathReport.h"
#include "PathRun.h"
#include "PingRun.h"
#include "RunTestSupport.h"
#include "TestNetwork.h"
#include "TestNetworkGuard.h"

namespace {

using testnet::RoutedPath;
using testnet::RoutedPathOptions;
using Clock = std::chrono::steady_clock;

// Quick rounds: the test network answers within a millisecond.
TPathRun::TSettings Quick(int ARounds) {
  TPathRun::TSettings settings;
  settings.Rounds = ARounds;
  settings.RoundMs = 40;
  settings.ProbeTimeoutMs = 400;
  return settings;
}

TEST(PathRunNet, FindsEveryHopTheSilentOneAndTheLossWhereItBegins) {
  REQUIRE_TEST_NETWORK();
  RoutedPathOptions options;
  options.Routers = 3;
  options.SilentRouters = {2};
  options.Losses = {{3, 3}};  // 30 % of what router 3 forwards to the host
  RoutedPath path(options);
  constexpr int Rounds = 100;
  TPathRun test(Quick(Rounds));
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
  // A lost probe's 2 s never counts as a round trip, however loaded the
  // machine that answers in a fraction of a millisecond.
  EXPECT_LT(host.WorstMs, 1500.0);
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

// The hops that Debian's mtr lists in its report of ARounds rounds to AHost,
// run from this test's namespace; nothing where mtr is not installed.
std::optional<int> MtrHops(const std::string& AHost, int ARounds, int AMaxHops) {
  // Quick rounds, and a second for late answers where mtr waits five.
  std::vector<std::string> args = {"mtr", "-r", "-n", "-c", std::to_string(ARounds), "-i", "0.2", "-G", "1",
                                   "-m",  std::to_string(AMaxHops), AHost};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string output;
  char buf[1024];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
  // "  3.|-- 198.19.128.6   0.0%   3   0.1 ..."
  static const QRegularExpression hopLine(QStringLiteral("^\\s*\\d+\\.\\|--"), QRegularExpression::MultilineOption);
  int hops = 0;
  for (auto m = hopLine.globalMatch(QString::fromStdString(output)); m.hasNext(); m.next()) ++hops;
  return hops;
}

// Where a path ends: at the hop that answers with a destination-unreachable
// (a router that refuses, or the host itself), at this machine's own
// address, or nowhere within the hops probed. Each as mtr lists it on the
// same path, and no probe past the end once its first answer was in.
TEST(PathRunNet, EndsWhereTheAnswerSaysAsMtrDoes) {
  REQUIRE_TEST_NETWORK();
  enum class TTarget { Host, Loopback, OwnAddress };
  using TScript = std::optional<std::vector<std::string>>;
  const struct {
    const char* name;
    int routers;
    std::vector<RoutedPathOptions::Refusal> rejects;
    TScript hostScript;  // nothing: the host's kernel answers
    TTarget target;
    int maxHops;
    int hops;      // rows of the report
    int hostHop;   // where the host echoed, 0 where it never did
    int lastFrom;  // who answered the last hop: router number, 0 the target
    int code;      // the unreachable beside that address, -1 none
    bool pastMaxHops;
  } cases[] = {
      {"a router that refuses: administratively prohibited", 3, {{2, "admin-prohibited"}}, {}, TTarget::Host, 10, 3,
       0, 2, 13, false},
      {"a router that refuses: host unreachable", 3, {{2, "host-unreachable"}}, {}, TTarget::Host, 10, 3, 0, 2, 1,
       false},
      {"the host: fragmentation needed", 3, {}, TScript{{"error:3:4"}}, TTarget::Host, 10, 4, 0, 0, 4, false},
      {"this machine's loopback", 1, {}, {}, TTarget::Loopback, 10, 1, 1, 0, -1, false},
      {"this machine's own address on the path", 1, {}, {}, TTarget::OwnAddress, 10, 1, 1, 0, -1, false},
      {"longer than the hops probed", 3, {}, {}, TTarget::Host, 2, 2, 0, 2, -1, true},
  };
  constexpr int Rounds = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedPathOptions options;
    options.Routers = c.routers;
    options.Rejects = c.rejects;
    options.HostScript = c.hostScript;
    options.ReportRequests = false;
    RoutedPath path(options);
    const std::string target = c.target == TTarget::Host       ? path.HostAddress()
                               : c.target == TTarget::Loopback ? std::string("127.0.0.1")
                                                               : path.LocalAddress();
    // Rounds roomy enough that the first round's answers come in while its
    // probes are still going out.
    TPathRun::TSettings settings = Quick(Rounds);
    settings.RoundMs = 200;
    settings.MaxHops = c.maxHops;
    TPathRun test(settings);
    test.Run(target);
    const TPathResult r = test.Result();
    const QString report = FormatPathReport(r, QDateTime(QDate(2026, 12, 16), QTime(9, 5, 7)));
    SCOPED_TRACE(report.toStdString());

    EXPECT_TRUE(r.Error.empty()) << r.Error;
    ASSERT_EQ(static_cast<int>(r.Hops.size()), c.hops);
    EXPECT_EQ(r.EndHop, c.pastMaxHops ? 0 : c.hops);
    EXPECT_EQ(r.HostHop, c.hostHop);
    EXPECT_EQ(r.PastMaxHops, c.pastMaxHops);
    for (const TPathHop& hop : r.Hops) {
      EXPECT_EQ(hop.Sent, Rounds) << "hop " << hop.Number;
      EXPECT_EQ(hop.Lost, 0) << "hop " << hop.Number;
    }
    const TPathHop& last = r.Hops.back();
    ASSERT_EQ(last.Addresses.size(), 1u);
    EXPECT_EQ(last.Addresses[0], c.lastFrom == 0 ? target : path.RouterAddresses()[static_cast<size_t>(c.lastFrom - 1)]);
    EXPECT_EQ(last.UnreachableCodes, std::vector<int>{c.code});
    EXPECT_EQ(report.contains(QStringLiteral("未到达目标主机：超过最大跳数 2")), c.pastMaxHops);

    // A probe past the end went out only before the end's first answer came in.
    const std::deque<TPathHop::TSample> ending = test.Samples(c.hops);
    ASSERT_FALSE(ending.empty());
    const double endKnown = ending.front().AtSeconds + ending.front().RoundTripMs / 1000;
    for (int beyond = c.hops + 1; beyond <= c.maxHops; ++beyond)
      for (const TPathHop::TSample& s : test.Samples(beyond))
        EXPECT_LT(s.AtSeconds, endKnown) << "a probe at hop " << beyond << " after the end at hop " << c.hops;

    if (const std::optional<int> mtr = MtrHops(target, Rounds, c.maxHops))
      EXPECT_EQ(*mtr, c.hops) << "mtr's hops";
    else
      std::cout << "mtr is not installed: its hops not compared\n";
  }
}

// With the host's link cut at router 3 and then router 2 refusing instead,
// each reason stands beside the router that gave it and goes when its hop
// answers otherwise; the path ends where the refusal is and grows back to the
// host once nobody refuses.
TEST(PathRunNet, AReasonStandsBesideItsSenderAndGoesWhenTheHopAnswersAgain) {
  REQUIRE_TEST_NETWORK();
  RoutedPath path;  // three routers and a host that answers
  const std::string& host = path.HostAddress();
  const std::vector<std::string>& routers = path.RouterAddresses();
  TPathRun::TSettings settings = Quick(0);  // until stopped
  settings.MaxHops = 10;
  TPathRun test(settings);
  std::thread probing([&] { test.Run(host); });
  // The code beside AAddress at hop AHop of the report; nothing where the
  // report has no such hop or address.
  const auto code = [&](const TPathResult& AResult, int AHop, const std::string& AAddress) -> std::optional<int> {
    if (AHop > static_cast<int>(AResult.Hops.size())) return std::nullopt;
    const TPathHop& hop = AResult.Hops[static_cast<size_t>(AHop - 1)];
    for (size_t i = 0; i < hop.Addresses.size(); ++i)
      if (hop.Addresses[i] == AAddress) return hop.UnreachableCodes[i];
    return std::nullopt;
  };
  const auto report = [&] { return FormatPathReport(test.Result(), QDateTime::currentDateTime()).toStdString(); };

  EXPECT_TRUE(testrun::WaitFor([&] { return test.Result().HostHop == 4; })) << report();
  path.Reject(3, "host-unreachable");
  EXPECT_TRUE(testrun::WaitFor([&] { return code(test.Result(), 4, routers[2]) == 1; })) << report();
  {
    const TPathResult r = test.Result();
    EXPECT_EQ(r.EndHop, 4);
    EXPECT_EQ(code(r, 4, host), -1) << "the reason beside the host, which did not send it";
    EXPECT_TRUE(QString::fromStdString(report()).contains(QString::fromStdString("      " + routers[2] + "（主机不可达）")))
        << report();
  }

  path.StopRejecting(3);
  path.Reject(2, "admin-prohibited");
  EXPECT_TRUE(testrun::WaitFor([&] {
    const TPathResult r = test.Result();
    return r.EndHop == 3 && code(r, 3, routers[1]) == 13;
  })) << report();
  EXPECT_EQ(test.Result().Hops.size(), 3u);

  path.StopRejecting(2);
  EXPECT_TRUE(testrun::WaitFor([&] {
    const TPathResult r = test.Result();
    return r.EndHop == 4 && code(r, 3, routers[1]) == -1 && code(r, 4, routers[2]) == -1 && code(r, 4, host) == -1;
  })) << report();
  test.Stop();
  probing.join();
  EXPECT_EQ(test.Result().Hops.size(), 4u);
}

TEST(PathRunNet, AHostThatNeverAnswersShowsTheHopsThatDidAndOneMore) {
  REQUIRE_TEST_NETWORK();
  RoutedPathOptions options;
  options.Routers = 2;
  options.HostScript = std::vector<std::string>{};  // its program never answers
  options.ReportRequests = false;
  RoutedPath path(options);
  TPathRun::TSettings settings = Quick(3);
  settings.MaxHops = 6;
  TPathRun test(settings);
  test.Run(path.HostAddress());
  const TPathResult r = test.Result();
  EXPECT_EQ(r.HostHop, 0);
  ASSERT_EQ(r.Hops.size(), 3u);
  EXPECT_EQ(r.Hops[1].Addresses, std::vector<std::string>{path.RouterAddresses()[1]});
  EXPECT_TRUE(r.Hops[2].Addresses.empty());
  EXPECT_EQ(r.Hops[2].Sent, 3);
}

TEST(PathRunNet, StopEndsTheTestAtOnceWithWhatItHas) {
  REQUIRE_TEST_NETWORK();
  RoutedPath path;
  TPathRun::TSettings settings;
  settings.Rounds = 0;  // until stopped
  TPathRun test(settings);
  std::thread probing([&] { test.Run(path.HostAddress()); });
  ASSERT_TRUE(testrun::WaitFor([&] { return test.Result().HostHop == 4; }));
  const auto asked = Clock::now();
  test.Stop();
  probing.join();
  // Not a round's second, nor a probe's 2 s time-out.
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(900));
  const TPathResult r = test.Result();
  EXPECT_TRUE(r.Finished);
  EXPECT_EQ(r.Hops.size(), 4u);
}

// A ping run and a path test of one program at once, to the same host: each
// counts only its own answers.
TEST(PathRunNet, BesideAPingRunEachKeepsItsOwnAnswers) {
  REQUIRE_TEST_NETWORK();
  RoutedPath path;
  QTemporaryDir logs;
  testrun::TTextFace face;
  face.Host = QString::fromStdString(path.HostAddress());
  TPingRun run(face);
  run.LogFolder = logs.path() + QLatin1Char('/');
  run.Dispatch([&] { run.StartRun(face.Host); });
  TPathRun test(Quick(50));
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

TEST(PathRunNet, NamesComeFromReverseLookUpsThatNeverHoldUpAProbe) {
  REQUIRE_ISOLATION("network and resolver");
  TResolveCache::Process().Clear();
  RoutedPath path;
  // A slow server, which answers one query after another: were the probes
  // to wait for it, the first round alone would take 800 ms.
  testnet::DnsHost dns({{"hop1.path.test", path.RouterAddresses()[0]},
                        {"hop3.path.test", path.RouterAddresses()[2]},
                        {"host.path.test", path.HostAddress()}},
                       200);
  TPathRun::TSettings settings = Quick(3);
  settings.Names = true;
  TPathRun test(settings);
  const auto start = Clock::now();
  test.Run(path.HostAddress());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(750));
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

// The same path over IPv6: each hop answers with its hop limit exceeded
// (the silent one not at all), the host with its echo reply, losses where
// the path loses them, and every hop's name from its ip6.arpa record.
TEST(PathRunNet, AnIPv6PathShowsItsHopsLossAndNames) {
  REQUIRE_ISOLATION("network and resolver");
  TResolveCache::Process().Clear();
  RoutedPathOptions options;
  options.Routers = 3;
  options.SilentRouters = {2};
  options.Losses = {{3, 3}};
  RoutedPath path(options);
  testnet::DnsHost dns({{"hop1.path6.test", path.RouterAddresses6()[0]},
                        {"host.path6.test", path.HostAddress6()}});
  constexpr int Rounds = 100;
  TPathRun::TSettings settings = Quick(Rounds);
  settings.Names = true;
  TPathRun test(settings);
  test.Run(path.HostAddress6());
  ASSERT_TRUE(testrun::WaitFor([&] { return !test.NamesPending(); }));
  const TPathResult r = test.Result();

  EXPECT_TRUE(r.Error.empty()) << r.Error;
  EXPECT_EQ(r.Address, path.HostAddress6());
  EXPECT_EQ(r.HostHop, 4);
  ASSERT_EQ(r.Hops.size(), 4u);
  EXPECT_EQ(r.Hops[0].Addresses, std::vector<std::string>{path.RouterAddresses6()[0]});
  EXPECT_TRUE(r.Hops[1].Addresses.empty());
  EXPECT_EQ(r.Hops[1].LossPercent(), 100.0);
  EXPECT_EQ(r.Hops[2].Addresses, std::vector<std::string>{path.RouterAddresses6()[2]});
  EXPECT_EQ(r.Hops[3].Addresses, std::vector<std::string>{path.HostAddress6()});
  EXPECT_EQ(r.Hops[0].Lost, 0);
  EXPECT_EQ(r.Hops[2].Lost, 0);
  EXPECT_NEAR(r.Hops[3].Lost, Rounds * 0.3, 4 * std::sqrt(Rounds * 0.3 * 0.7));
  EXPECT_EQ(r.Hops[0].Names, std::vector<std::string>{"hop1.path6.test"});
  EXPECT_EQ(r.Hops[2].Names, std::vector<std::string>{""});  // no name in the zone
  EXPECT_EQ(r.Hops[3].Names, std::vector<std::string>{"host.path6.test"});

  // The report's host column widens for the long addresses.
  const QString report = FormatPathReport(r, QDateTime(QDate(2026, 12, 16), QTime(9, 5, 7)));
  const QStringList lines = report.split(QStringLiteral("\r\n"));
  ASSERT_GE(lines.size(), 11) << report.toStdString();
  const QString third = QString::fromStdString(path.RouterAddresses6()[2]);
  EXPECT_TRUE(lines[9].startsWith(QStringLiteral("  3.  ") + third + QStringLiteral("  "))) << lines[9].toStdString();
  // The figures stand in one column, on the screen (a Chinese character takes two places).
  const auto column = [](const QString& ALine) {
    return DisplayWidth(QStringView(ALine).left(ALine.indexOf(QStringLiteral("0.0%"))));
  };
  EXPECT_EQ(column(lines[7]), column(lines[9])) << report.toStdString();
}

}  // namespace
