// Name look-ups of the echo client over a real wire: the process's resolver
// asks only the test DNS server (tests/support), which counts every query, so
// a test sees exactly how often a run of pings looks its host up. Names end
// in .test and reach no other server; when the process cannot isolate its
// network and its resolver, every test skips and says why.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "IdIcmpClient.h"
#include "ResolveCache.h"
#include "TestNetwork.h"

namespace {

using testnet::DnsHost;
using testnet::PeerHost;

std::string GIsolationFailure;

class IsolatedResolver : public testing::Environment {
public:
  // Before any test and only when tests run (not when they are listed).
  void SetUp() override {
    if (testnet::EnterIsolatedNamespace(GIsolationFailure)) testnet::EnterIsolatedResolver(GIsolationFailure);
  }
};

class ResolveNet : public testing::Test {
protected:
  void SetUp() override {
    if (!testnet::IsResolverIsolated()) GTEST_SKIP() << "no isolated network and resolver: " << GIsolationFailure;
    Cache().Clear();
  }
  void TearDown() override {
    Cache().SetLifetimes(TResolveCache::DefaultAnswerLifetimeMs, TResolveCache::DefaultFailureLifetimeMs);
  }
  static TResolveCache& Cache() { return TResolveCache::Process(); }
};

bool WaitFor(const std::function<bool()>& APredicate, int AMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(ResolveNet, PingsOfANameAskForItOncePerLifetime) {
  constexpr const char* kName = "echo.quenvar.test";
  constexpr uint32_t kLifetimeMs = 1500;
  PeerHost host(testnet::KernelEcho);
  DnsHost dns({{kName, host.Address()}});
  Cache().SetLifetimes(kLifetimeMs, TResolveCache::DefaultFailureLifetimeMs);
  TIdIcmpClient icmp;
  icmp.SetHost(kName);
  icmp.SetReceiveTimeout(1000);
  const auto pingOnce = [&] {
    icmp.Ping("0123456789");
    ASSERT_EQ(icmp.ReplyStatus().ReplyStatusType(), rsEcho);
    ASSERT_EQ(icmp.ReplyStatus().FromIpAddress(), host.Address());
  };

  const uint64_t start = Ticks64();
  pingOnce();
  const uint64_t firstPingEnd = Ticks64();
  for (int i = 1; i < 500; ++i) ASSERT_NO_FATAL_FAILURE(pingOnce());
  ASSERT_LT(Ticks64() - start, kLifetimeMs) << "500 pings outlasted the answer's lifetime; the count means nothing";
  EXPECT_EQ(dns.Queries(kName), 1);

  // Pinging on, the answer serves until its lifetime is over; then one query.
  while (dns.Queries(kName) < 2 && Ticks64() - start < kLifetimeMs + 10000) ASSERT_NO_FATAL_FAILURE(pingOnce());
  const uint64_t renewed = Ticks64();
  ASSERT_EQ(dns.Queries(kName), 2);
  EXPECT_GE(renewed - start, kLifetimeMs);
  EXPECT_LT(renewed - firstPingEnd, kLifetimeMs + 1000);
  for (int i = 0; i < 500; ++i) ASSERT_NO_FATAL_FAILURE(pingOnce());
  ASSERT_LT(Ticks64() - renewed, kLifetimeMs);
  EXPECT_EQ(dns.Queries(kName), 2);
  // Every query was the client's A query, answered.
  for (const std::string& q : dns.AllQueries()) EXPECT_EQ(q, std::string(kName) + " 1 answer");
}

TEST_F(ResolveNet, AFailingNameIsAskedForOncePerFailureLifetime) {
  constexpr const char* kName = "typo.quenvar.test";
  constexpr uint32_t kFailureLifetimeMs = 1000;
  DnsHost dns({});  // knows no name: NXDOMAIN for every one
  Cache().SetLifetimes(TResolveCache::DefaultAnswerLifetimeMs, kFailureLifetimeMs);
  TIdIcmpClient icmp;
  icmp.SetHost(kName);
  // Each ping fails as the look-up did: the system resolver's "not found".
  const auto pingFails = [&] {
    try {
      icmp.Ping("0123456789");
      ADD_FAILURE() << "a name the server does not know resolved";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), Id_WSAHOST_NOT_FOUND);
      EXPECT_STREQ(e.what(), "Socket Error # 11001\nName or service not known");
    }
  };

  const uint64_t start = Ticks64();
  for (int i = 0; i < 400; ++i) pingFails();
  ASSERT_LT(Ticks64() - start, kFailureLifetimeMs) << "400 failing pings outlasted the failure's lifetime";
  EXPECT_EQ(dns.Queries(kName), 1);

  while (dns.Queries(kName) < 2 && Ticks64() - start < kFailureLifetimeMs + 10000) pingFails();
  const uint64_t renewed = Ticks64();
  ASSERT_EQ(dns.Queries(kName), 2);
  EXPECT_GE(renewed - start, kFailureLifetimeMs);
  for (int i = 0; i < 400; ++i) pingFails();
  ASSERT_LT(Ticks64() - renewed, kFailureLifetimeMs);
  EXPECT_EQ(dns.Queries(kName), 2);
  for (const std::string& q : dns.AllQueries()) EXPECT_EQ(q, std::string(kName) + " 1 nxdomain");
}

// A click hurries the ping while the server is slow: the ping gives its
// look-up up, which ends on its own and serves the next ping.
TEST_F(ResolveNet, ALookUpGivenUpStillServesTheNextPing) {
  constexpr const char* kName = "slow.quenvar.test";
  PeerHost host(testnet::KernelEcho);
  DnsHost dns({{kName, host.Address()}}, 300);
  TIdIcmpClient icmp;  // holds a use of the socket service
  icmp.SetHost(kName);
  TWaitLimit limit;
  limit.LimitWithin(30);
  EXPECT_THROW(TIdStack::Instance().ResolveHost(kName, Id_IPv4, &limit), EWaitLimited);
  ASSERT_TRUE(WaitFor([&] { return Cache().Known(kName).has_value(); }, 5000));

  icmp.Ping("0123456789");
  EXPECT_EQ(icmp.ReplyStatus().FromIpAddress(), host.Address());
  EXPECT_EQ(dns.Queries(kName), 1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new IsolatedResolver);  // gtest takes ownership
  return RUN_ALL_TESTS();
}
