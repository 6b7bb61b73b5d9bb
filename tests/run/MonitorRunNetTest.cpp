// The monitor's probing on the test network: many targets of both families
// on one socket per family, each target's answers, losses and failures its
// own, and a name that does not resolve.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MonitorRun.h"
#include "ResolveCache.h"
#include "RunTestSupport.h"
#include "TestNetwork.h"
#include "TestNetworkGuard.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the run told, per target.
class TCountingSink : public TMonitorSink {
public:
  struct TCounts {
    int Sent = 0;
    int Answered = 0;
    int Lost = 0;
    std::map<std::string, int> Failures;
    std::string Address;
    uint64_t LongestUs = 0;
    std::vector<Clock::time_point> SentAt;
  };

  void Resolved(size_t ATarget, const std::string& AAddress) override {
    std::lock_guard<std::mutex> guard(FLock);
    FCounts[ATarget].Address = AAddress;
  }
  void Sent(size_t ATarget) override {
    std::lock_guard<std::mutex> guard(FLock);
    ++FCounts[ATarget].Sent;
    FCounts[ATarget].SentAt.push_back(Clock::now());
  }
  void Answered(size_t ATarget, uint64_t ARoundTripUs) override {
    std::lock_guard<std::mutex> guard(FLock);
    ++FCounts[ATarget].Answered;
    FCounts[ATarget].LongestUs = std::max(FCounts[ATarget].LongestUs, ARoundTripUs);
  }
  void Lost(size_t ATarget) override {
    std::lock_guard<std::mutex> guard(FLock);
    ++FCounts[ATarget].Lost;
  }
  void Failed(size_t ATarget, TProbeFailure AReason) override {
    std::lock_guard<std::mutex> guard(FLock);
    ++FCounts[ATarget].Failures[ProbeFailureLabel(AReason)];
  }

  TCounts Of(size_t ATarget) {
    std::lock_guard<std::mutex> guard(FLock);
    return FCounts[ATarget];
  }

private:
  // The run's threads call in at once.
  std::mutex FLock;
  std::map<size_t, TCounts> FCounts;
};

TEST(MonitorRunNet, EachTargetKeepsItsOwnAnswersLossesAndFailures) {
  REQUIRE_ISOLATION("network and resolver");
  TResolveCache::Process().Clear();
  testnet::PeerHost quick({"concurrent", "reply"}, false);
  testnet::PeerHost slow({"concurrent", "wait:30", "reply"}, false);
  testnet::PeerHost silent(std::vector<std::string>{}, false);
  testnet::PeerHost refusing({"concurrent", "error:3:1"}, false);
  testnet::DnsHost dns({{"v6.monitor.test", quick.Address6()}});
  const std::vector<TMonitorTarget> targets = {
      {QStringLiteral("quick"), QString::fromStdString(quick.Address()), {}},
      {QStringLiteral("slow"), QString::fromStdString(slow.Address()), {}},
      {QStringLiteral("silent"), QString::fromStdString(silent.Address()), {}},
      {QStringLiteral("refusing"), QString::fromStdString(refusing.Address()), {}},
      {QStringLiteral("v6"), QStringLiteral("v6.monitor.test"), {}},
      {QStringLiteral("nowhere"), QStringLiteral("nowhere.monitor.test"), {}},
  };
  TMonitorRun::TSettings settings;
  settings.IntervalMs = 100;
  settings.ProbeTimeoutMs = 300;
  TCountingSink sink;
  TMonitorRun run(targets, settings, sink);
  run.Start();
  // Until the silent target has lost ten probes: its turns went on.
  ASSERT_TRUE(testrun::WaitFor([&] { return sink.Of(2).Lost >= 10 && sink.Of(5).Failures.count("no_name"); }, 20000));
  run.Stop();

  const auto expectAnswered = [&](size_t ATarget, const std::string& AAddress) {
    SCOPED_TRACE(targets[ATarget].Name.toStdString());
    const TCountingSink::TCounts c = sink.Of(ATarget);
    EXPECT_EQ(c.Address, AAddress);
    EXPECT_GE(c.Sent, 10);
    EXPECT_EQ(c.Lost, 0);
    EXPECT_TRUE(c.Failures.empty());
    // Every probe answered but those still out at Stop: a probe takes a
    // round trip, and a turn comes every 100 ms.
    EXPECT_GE(c.Answered, c.Sent - 2);
    EXPECT_LE(c.Answered, c.Sent);
  };
  expectAnswered(0, quick.Address());
  expectAnswered(1, slow.Address());
  expectAnswered(4, quick.Address6());
  EXPECT_GE(sink.Of(1).LongestUs, 30000u) << "the slow host's own delay";

  const TCountingSink::TCounts silentCounts = sink.Of(2);
  EXPECT_EQ(silentCounts.Answered, 0);
  EXPECT_GE(silentCounts.Lost, silentCounts.Sent - 4);  // those of the last 300 ms are still out

  const TCountingSink::TCounts refused = sink.Of(3);
  EXPECT_EQ(refused.Answered, 0);
  EXPECT_EQ(refused.Lost, 0);
  EXPECT_GE(refused.Failures.at("unreachable"), refused.Sent - 2);

  const TCountingSink::TCounts nowhere = sink.Of(5);
  EXPECT_EQ(nowhere.Answered + nowhere.Lost, 0);
  EXPECT_EQ(nowhere.Failures.size(), 1u);
  EXPECT_EQ(nowhere.Failures.at("no_name"), nowhere.Sent);

}

// A name that goes away fails from its next look-up on, with its reason, and
// its old address is probed no more; one that comes back is probed again.
TEST(MonitorRunNet, ANameThatStopsResolvingFailsWithNoName) {
  REQUIRE_ISOLATION("network and resolver");
  TResolveCache::Process().Clear();
  testnet::PeerHost host({"concurrent", "reply"}, false);
  std::optional<testnet::DnsHost> dns(std::in_place, std::vector<testnet::DnsRecord>{{"moving.monitor.test", host.Address()}});
  TMonitorRun::TSettings settings;
  settings.IntervalMs = 100;
  settings.ProbeTimeoutMs = 300;
  settings.ResolveEveryMs = 300;
  settings.RetryNameEveryMs = 300;
  TCountingSink sink;
  TMonitorRun run({{QStringLiteral("moving"), QStringLiteral("moving.monitor.test"), {}}}, settings, sink);
  run.Start();
  ASSERT_TRUE(testrun::WaitFor([&] { return sink.Of(0).Answered >= 5; }, 20000));

  dns.reset();  // the name server is gone: every look-up fails
  ASSERT_TRUE(testrun::WaitFor([&] { return sink.Of(0).Failures["no_name"] >= 10; }, 20000));
  const TCountingSink::TCounts failing = sink.Of(0);
  ASSERT_TRUE(testrun::WaitFor([&] { return sink.Of(0).Failures["no_name"] >= failing.Failures.at("no_name") + 5; }, 20000));
  EXPECT_EQ(sink.Of(0).Answered, failing.Answered) << "the old address is no longer probed";
  EXPECT_EQ(sink.Of(0).Address, host.Address()) << "the last address stays known";

  dns.emplace(std::vector<testnet::DnsRecord>{{"moving.monitor.test", host.Address()}});
  ASSERT_TRUE(testrun::WaitFor([&] { return sink.Of(0).Answered >= failing.Answered + 5; }, 20000));
  run.Stop();
  const TCountingSink::TCounts c = sink.Of(0);
  EXPECT_EQ(c.Lost, 0);
  EXPECT_EQ(c.Failures.size(), 1u);
}

// With path tests on, every target's path is measured now and then, beside
// the probing: the routed path's hops, the silent one among them.
TEST(MonitorRunNet, PathTestsFindEachTargetsHops) {
  REQUIRE_ISOLATION("network and resolver");
  testnet::RoutedPathOptions options;
  options.SilentRouters = {2};
  testnet::RoutedPath path(options);

  class TPathSink : public TCountingSink {
  public:
    void PathMeasured(size_t ATarget, const TPathResult& AResult) override {
      std::lock_guard<std::mutex> guard(FPathLock);
      if (ATarget == 0) FLast = AResult;
      ++FTests;
    }
    int Tests() {
      std::lock_guard<std::mutex> guard(FPathLock);
      return FTests;
    }
    TPathResult Last() {
      std::lock_guard<std::mutex> guard(FPathLock);
      return FLast;
    }

  private:
    std::mutex FPathLock;
    int FTests = 0;
    TPathResult FLast;
  };

  TMonitorRun::TSettings settings;
  settings.IntervalMs = 200;
  settings.ProbeTimeoutMs = 300;
  settings.PathEveryMs = 100;
  settings.PathRounds = 3;
  settings.PathRoundMs = 50;
  TPathSink sink;
  TMonitorRun run({{QStringLiteral("routed"), QString::fromStdString(path.HostAddress()), {}}}, settings, sink);
  run.Start();
  ASSERT_TRUE(testrun::WaitFor([&] { return sink.Tests() >= 2; }, 30000));
  run.Stop();
  const TPathResult last = sink.Last();
  EXPECT_EQ(last.HostHop, 4);
  ASSERT_EQ(last.Hops.size(), 4u);
  EXPECT_EQ(last.Hops[0].Addresses, std::vector<std::string>{path.RouterAddresses()[0]});
  EXPECT_TRUE(last.Hops[1].Addresses.empty());
  EXPECT_GT(sink.Of(0).Answered, 0) << "the probing went on beside the path tests";
}

}  // namespace
