// Path probes over a real routed path, on this run's road: routers answer
// expired probes, a silent one does not, the host answers at the end; and
// probes beside a ping of the same program never take each other's answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "IdIcmpClient.h"
#include "IdPathProbes.h"
#include "NetRoad.h"
#include "TestNetwork.h"

namespace {

using namespace netroad;
using testnet::RoutedPath;
using testnet::RoutedPathOptions;

class PathProbesNet : public testing::Test {
protected:
  void SetUp() override {
    if (!testnet::IsIsolated()) GTEST_SKIP() << "no isolated network namespace: " << GIsolationFailure;
  }
};

// Waits until no probe is out (answered or given up after AGiveUpMs).
void Collect(TIdPathProbes& AProbes, uint32_t AGiveUpMs, std::vector<TIdPathProbes::TAnswer>& VAnswers,
             std::vector<TIdPathProbes::TLost>& VLost) {
  while (AProbes.Outstanding() > 0) {
    AProbes.Wait(50);
    AProbes.TakeReady(VAnswers);
    AProbes.GiveUp(AGiveUpMs, VLost);
  }
}

TEST_F(PathProbesNet, EachHopAnswersTheSilentOneNeverAndTheHostEndsThePath) {
  RoutedPathOptions options;
  options.Routers = 3;
  options.SilentRouters = {2};
  RoutedPath path(options);
  TIdPathProbes probes;
  probes.Open(path.HostAddress());
  // The run's identifier with the path test's bit, on every road.
  EXPECT_EQ(probes.EchoId(), ((getpid() & 0xFFFF) ^ TIdPathProbes::PathIdBit));

  std::map<uint16_t, uint8_t> sent;  // sequence -> time to live
  for (uint8_t ttl = 1; ttl <= 5; ++ttl) sent[probes.Send(ttl)] = ttl;
  std::vector<TIdPathProbes::TAnswer> answers;
  std::vector<TIdPathProbes::TLost> lost;
  Collect(probes, 1000, answers, lost);

  std::map<uint8_t, TIdPathProbes::TAnswer> byHop;
  for (const auto& a : answers) {
    EXPECT_EQ(sent.at(a.Sequence), a.TimeToLive);
    byHop[a.TimeToLive] = a;
  }
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].TimeToLive, 2);  // the silent router
  ASSERT_EQ(byHop.size(), 4u);
  EXPECT_EQ(byHop[1].From, path.RouterAddresses()[0]);
  EXPECT_EQ(byHop[1].Type, 11);
  EXPECT_EQ(byHop[3].From, path.RouterAddresses()[2]);
  EXPECT_EQ(byHop[3].Type, 11);
  for (const uint8_t hop : {uint8_t{4}, uint8_t{5}}) {
    EXPECT_EQ(byHop[hop].From, path.HostAddress());
    EXPECT_EQ(byHop[hop].Type, 0);
  }
  for (const auto& [hop, a] : byHop) EXPECT_LT(a.RoundTripUs, 1000000u) << "hop " << int(hop);
}

// A ping run of this program and its path test at once: on a raw socket each
// sees the other's answers, and must pass them over.
TEST_F(PathProbesNet, ProbesBesideAPingNeverTakeItsAnswers) {
  RoutedPath path;
  constexpr int Count = 30;
  std::atomic<int> pingReplies{0};
  std::thread pinging([&] {
    TIdIcmpClient icmp;
    icmp.SetHost(path.HostAddress());
    icmp.SetReceiveTimeout(1000);
    icmp.OnReply = [&](TIdCustomIcmpClient*, TReplyStatus& AStatus) {
      if (AStatus.ReplyStatusType() == rsEcho && AStatus.FromIpAddress() == path.HostAddress()) ++pingReplies;
    };
    for (int i = 0; i < Count; ++i) icmp.Ping("0123456789");
  });
  TIdPathProbes probes;
  probes.Open(path.HostAddress());
  std::vector<TIdPathProbes::TAnswer> answers;
  std::vector<TIdPathProbes::TLost> lost;
  std::map<uint16_t, uint8_t> sent;
  for (int i = 0; i < Count; ++i) {
    sent[probes.Send(static_cast<uint8_t>(1 + i % 5))] = static_cast<uint8_t>(1 + i % 5);
    probes.Wait(5);
    probes.TakeReady(answers);
  }
  Collect(probes, 1000, answers, lost);
  pinging.join();

  EXPECT_EQ(pingReplies.load(), Count);
  EXPECT_TRUE(lost.empty());
  ASSERT_EQ(answers.size(), static_cast<size_t>(Count));
  for (const auto& a : answers) {
    ASSERT_EQ(sent.count(a.Sequence), 1u);
    EXPECT_EQ(sent[a.Sequence], a.TimeToLive);
    sent.erase(a.Sequence);  // each probe answers once
  }
}

}  // namespace
