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
#include "PathProbes.h"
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
void Collect(TPathProbes& AProbes, uint32_t AGiveUpMs, std::vector<TPathProbes::TAnswer>& VAnswers,
             std::vector<TPathProbes::TLost>& VLost) {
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
  TPathProbes probes;
  probes.Open(path.HostAddress());
  // Numbers nobody can work out, on every road: never the run's identifier,
  // another for each test (all three alike would happen once in 2^32), and
  // sequence numbers that do not follow each other.
  EXPECT_NE(probes.EchoId(), getpid() & 0xFFFF);
  {
    TPathProbes again;
    TPathProbes more;
    again.Open(path.HostAddress());
    more.Open(path.HostAddress());
    EXPECT_FALSE(again.EchoId() == probes.EchoId() && more.EchoId() == probes.EchoId()) << probes.EchoId();
  }

  std::map<uint16_t, uint8_t> sent;  // sequence -> time to live
  int following = 0;                 // sequence numbers one past the one before
  uint16_t before = 0;
  for (uint8_t ttl = 1; ttl <= 5; ++ttl) {
    const uint16_t sequence = probes.Send(ttl);
    following += ttl > 1 && sequence == static_cast<uint16_t>(before + 1);
    before = sequence;
    sent[sequence] = ttl;
  }
  EXPECT_LT(following, 4) << "the probes' sequence numbers follow each other";
  std::vector<TPathProbes::TAnswer> answers;
  std::vector<TPathProbes::TLost> lost;
  Collect(probes, 1000, answers, lost);

  std::map<uint8_t, TPathProbes::TAnswer> byHop;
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
// A forger off the path who sweeps errors at our probes: one quoting 8 bytes
// with numbers it guessed wrong, or our whole probe with a secret not ours,
// plants no hop; the host's reply still answers. An error that quotes our
// numbers right is taken, from whoever sent it: a router that quotes only 8
// bytes keeps its hop, and the random numbers are what a forger lacks.
// Many hosts of one family on one socket, as the monitor probes them: each
// answer names the probe's own destination, a silent host's probes are
// given up as its own, and a reply from one host never answers a probe to
// another.
TEST_F(PathProbesNet, ManyHostsOnOneSocketKeepTheirOwnAnswers) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    testnet::PeerHost first({"reply"}, false);
    testnet::PeerHost second({"wait:20", "reply"}, false);
    testnet::PeerHost silent(std::vector<std::string>{}, false);
    const std::vector<std::string> hosts = {ipv6 ? first.Address6() : first.Address(),
                                            ipv6 ? second.Address6() : second.Address(),
                                            ipv6 ? silent.Address6() : silent.Address()};
    TPathProbes probes;
    probes.Open(hosts[0]);
    std::map<uint16_t, std::string> sentTo;
    constexpr int Rounds = 5;
    for (int round = 0; round < Rounds; ++round)
      for (const std::string& host : hosts) sentTo[probes.SendTo(host, 64)] = host;
    std::vector<TPathProbes::TAnswer> answers;
    std::vector<TPathProbes::TLost> lost;
    Collect(probes, 500, answers, lost);

    std::map<std::string, int> answered;
    for (const TPathProbes::TAnswer& a : answers) {
      EXPECT_EQ(a.To, sentTo.at(a.Sequence));
      EXPECT_EQ(a.From, a.To) << "a reply from one host answered a probe to another";
      EXPECT_TRUE(a.IsEchoReply());
      ++answered[a.To];
    }
    EXPECT_EQ(answered, (std::map<std::string, int>{{hosts[0], Rounds}, {hosts[1], Rounds}}));
    ASSERT_EQ(lost.size(), static_cast<size_t>(Rounds));
    for (const TPathProbes::TLost& l : lost) EXPECT_EQ(l.To, hosts[2]);
    // An address of the other family is no destination of this socket.
    EXPECT_THROW(probes.SendTo(ipv6 ? first.Address() : first.Address6(), 64), EIdSocketError);
  }
}

TEST_F(PathProbesNet, ForgedErrorsPlantNoHop) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    const char* from;  // who answers the probe: "host" or the forger's address
  };
  const char* forger = "198.18.99.99";
  const Case cases[] = {
      {"8 bytes with a guessed sequence", {"error:11:0:8:foreign=1:src=198.18.99.99", "reply"}, "host"},
      {"whole probe with another secret", {"error:11:0:44:mangled:src=198.18.99.99", "reply"}, "host"},
      {"8 bytes with our numbers", {"error:11:0:8:src=198.18.99.99"}, forger},
      {"whole probe", {"error:11:0:44:src=198.18.99.99"}, forger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testnet::PeerHost peer(c.script, false);
    TPathProbes probes;
    probes.Open(peer.Address());
    probes.Send(1);
    std::vector<TPathProbes::TAnswer> answers;
    std::vector<TPathProbes::TLost> lost;
    Collect(probes, 1000, answers, lost);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(lost.empty());
    const bool host = std::string(c.from) == "host";
    EXPECT_EQ(answers[0].From, host ? peer.Address() : forger);
    EXPECT_EQ(answers[0].Type, host ? 0 : 11);
  }
}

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
  TPathProbes probes;
  probes.Open(path.HostAddress());
  std::vector<TPathProbes::TAnswer> answers;
  std::vector<TPathProbes::TLost> lost;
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
