// The echo exchange over a real wire: the echo client in an isolated network
// namespace against test hosts in peer namespaces (tests/support). Each test
// sends only to peers it made; when the process cannot isolate itself, every
// test skips and says why.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <grp.h>
#include <linux/xattr.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BytesText.h"
#include "HelperCopy.h"
#include "DatagramRoad.h"
#include "HelperRoad.h"
#include "RawRoad.h"
#include "IdIcmpClient.h"
#include "NetRoad.h"
#include "TestNetwork.h"

namespace {

using namespace netroad;
using testnet::PeerHost;
using Clock = std::chrono::steady_clock;

// The client with the state that only its own steps can see.
class TNetClient : public TIdIcmpClient {
public:
  explicit TNetClient(const std::string& AHost, int32_t ATimeout = 1000) {
    SetHost(AHost);
    SetReceiveTimeout(ATimeout);
    OnReply = [this](TIdCustomIcmpClient*, TReplyStatus&) { ++Replies; };
  }
  // Asking Binding() would open a socket; this only looks.
  bool SocketOpen() const { return FBinding->HandleAllocated(); }

  int Replies = 0;
};

class EchoNet : public testing::Test {
protected:
  void SetUp() override {
    if (!testnet::IsIsolated()) GTEST_SKIP() << "no isolated network namespace: " << GIsolationFailure;
  }
};

// Pings and returns how long the call took on the wall clock, in whole
// milliseconds rounded up. A round trip can never be longer than that, and
// on a loaded machine this bound grows with the real delays instead of
// needing a guessed margin.
uint32_t TimedPing(TIdIcmpClient& AClient, const std::string& APayload) {
  const auto start = Clock::now();
  AClient.Ping(APayload);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return static_cast<uint32_t>((us + 999) / 1000);
}

uint16_t WireSeq(const std::vector<uint8_t>& ARequest) {
  return static_cast<uint16_t>(ARequest[6] | ARequest[7] << 8);
}

// ReplyData holds one character per received byte; back to those bytes.
std::vector<uint8_t> TextBytes(const std::string& AUtf8) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < AUtf8.size(); ++i) {
    const auto c = static_cast<uint8_t>(AUtf8[i]);
    if (c < 0x80 || i + 1 == AUtf8.size()) {
      bytes.push_back(c);
    } else {
      bytes.push_back(static_cast<uint8_t>((c & 0x1F) << 6 | (static_cast<uint8_t>(AUtf8[++i]) & 0x3F)));
    }
  }
  return bytes;
}

std::vector<uint8_t> Bytes(const std::string& AText) { return {AText.begin(), AText.end()}; }

std::vector<uint8_t> Slice(const std::vector<uint8_t>& ABytes, size_t AFrom, size_t ACount) {
  return {ABytes.begin() + static_cast<long>(AFrom), ABytes.begin() + static_cast<long>(AFrom + ACount)};
}

// The Internet checksum over a message that carries its own sums to zero.
bool ChecksumValid(const std::vector<uint8_t>& AMessage) {
  uint32_t sum = 0;
  for (size_t i = 0; i < AMessage.size(); i += 2)
    sum += static_cast<uint32_t>(AMessage[i] << 8 | (i + 1 < AMessage.size() ? AMessage[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// The processes this one started that still run.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    // pid (name) state ppid ...
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid()) children.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  }
  return children;
}

// A child process of ours runs APath: the helper of a session.
bool ChildRuns(const std::string& APath) {
  for (const pid_t child : Children()) {
    std::error_code error;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == APath) return true;
  }
  return false;
}

// The socket the client pings with comes by this run's road.
TEST_F(EchoNet, TheRunsRoadGivesTheSocket) {
  TNetClient icmp("198.18.0.1");
  TIdSocketHandle& binding = icmp.Binding();
  const TIcmpRoad* road = binding.Road();
  int type = 0;
  socklen_t len = sizeof type;
  const bool isSocket = getsockopt(static_cast<int>(binding.Handle()), SOL_SOCKET, SO_TYPE, &type, &len) == 0;
  uint16_t id = static_cast<uint16_t>(getpid() & 0xFFFF);
  const bool socketSetsId = binding.EchoIdOf(id);
  const int own = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);  // may this process open one itself?
  const int ownError = errno;
  if (own >= 0) close(own);
  switch (GRoad) {
    case TRoad::Raw:
      EXPECT_EQ(road, &TRawRoad::Road());
      EXPECT_TRUE(isSocket);
      EXPECT_EQ(type, SOCK_RAW);
      EXPECT_FALSE(socketSetsId);
      EXPECT_GE(own, 0);
      break;
    case TRoad::Helper:
      // No socket comes to us: the helper, a child of ours, keeps its own.
      EXPECT_EQ(road, &THelperRoad::Road());
      EXPECT_TRUE(socketSetsId);
      EXPECT_EQ(id, getpid() & 0xFFFF);
      EXPECT_TRUE(ChildRuns(GHelper->Path()));
      EXPECT_EQ(own, -1);
      EXPECT_EQ(ownError, EPERM);
      break;
    case TRoad::Datagram:
      EXPECT_EQ(road, &TDatagramRoad::Road());
      EXPECT_TRUE(isSocket);
      EXPECT_EQ(type, SOCK_DGRAM);
      EXPECT_TRUE(socketSetsId);
      EXPECT_EQ(id, getpid() & 0xFFFF);  // the identifier stays ours
      EXPECT_EQ(own, -1);
      break;
  }
}

TEST_F(EchoNet, DelayedReplyShowsItsDelay) {
  PeerHost peer({"wait:40", "reply"});
  TNetClient icmp(peer.Address());
  const uint32_t wall = TimedPing(icmp, "0123456789");

  const TReplyStatus& r = icmp.ReplyStatus();
  EXPECT_EQ(r.ReplyStatusType(), rsEcho);
  EXPECT_EQ(r.Msg(), "Echo");
  EXPECT_EQ(r.MsgType(), 0);
  EXPECT_EQ(r.FromIpAddress(), peer.Address());
  EXPECT_EQ(r.ToIpAddress(), peer.LocalAddress());
  EXPECT_EQ(r.TimeToLive(), 64);
  EXPECT_EQ(r.BytesReceived(), 10);
  EXPECT_EQ(r.SequenceId(), 3489);
  EXPECT_GE(r.MsRoundTripTime(), 40u);
  EXPECT_LE(r.MsRoundTripTime(), wall);
  EXPECT_EQ(icmp.Replies, 1);
  // The echoed stamp, then the data.
  const std::optional<std::vector<uint8_t>> request = peer.NextRequest(1000);
  ASSERT_TRUE(request);
  const std::vector<uint8_t> data = TextBytes(icmp.ReplyData());
  ASSERT_EQ(data.size(), 18u);
  EXPECT_EQ(Hex(Slice(data, 0, 8)), Hex(Slice(*request, 8, 8)));
  EXPECT_EQ(Hex(Slice(data, 8, 10)), Hex(Bytes("0123456789")));
  EXPECT_FALSE(icmp.SocketOpen());
}

// Every way a ping can end without its answer. None of them may keep the
// ping waiting past its receive time-out.
struct TimeOutCase {
  const char* Name;
  std::vector<std::string> Script;
  const char* Msg;  // a fresh client's Msg is empty; a foreign datagram writes "Timeout"
};

// Each case shows as its name, not as the bytes of its struct.
void PrintTo(const TimeOutCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

std::vector<std::string> ForeignStream(int ACount, int AGapMs) {
  std::vector<std::string> script;
  for (int i = 0; i < ACount; ++i) {
    script.push_back("foreign:1");
    script.push_back("wait:" + std::to_string(AGapMs));
  }
  return script;
}

class EchoNetTimeOut : public EchoNet, public testing::WithParamInterface<TimeOutCase> {};

TEST_P(EchoNetTimeOut, EndsAsTimeOutWithinTheReceiveTimeout) {
  constexpr uint32_t timeout = 200;
  PeerHost peer(GetParam().Script);
  TNetClient icmp(peer.Address(), static_cast<int32_t>(timeout));
  const uint32_t wall = TimedPing(icmp, "0123456789");

  const TReplyStatus& r = icmp.ReplyStatus();
  EXPECT_EQ(r.ReplyStatusType(), rsTimeOut);
  // On the helper road the helper keeps foreign replies to itself (it passes
  // on only answers to what we sent), so the client never sees one.
  EXPECT_EQ(r.Msg(), GRoad == TRoad::Helper ? "" : GetParam().Msg);
  EXPECT_EQ(r.BytesReceived(), 0);
  EXPECT_EQ(r.FromIpAddress(), "0.0.0.0");
  EXPECT_EQ(r.ToIpAddress(), "0.0.0.0");
  EXPECT_EQ(r.MsgType(), 0);
  EXPECT_EQ(r.TimeToLive(), 0);
  EXPECT_EQ(r.SequenceId(), 3489);
  // The client counts whole milliseconds, so it may end a little before the
  // wall clock shows the full time-out. A wait that foreign datagrams could
  // stretch would last until the stream ends, six times the time-out; the
  // bound leaves a loaded machine more than a whole time-out to spare.
  EXPECT_GE(r.MsRoundTripTime(), timeout - 1);
  EXPECT_LE(r.MsRoundTripTime(), wall);
  EXPECT_GE(wall, timeout - 1);
  EXPECT_LT(wall, timeout * 7 / 2);
  EXPECT_EQ(icmp.Replies, 1);
  EXPECT_FALSE(icmp.SocketOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoNetTimeOut,
    testing::Values(TimeOutCase{"SilentHost", {}, ""},
                    TimeOutCase{"ForeignReplyAlone", {"foreign:1000"}, "Timeout"},
                    // foreign replies every 10 ms for six times the time-out
                    TimeOutCase{"ForeignStream", ForeignStream(120, 10), "Timeout"}),
    [](const testing::TestParamInfo<TimeOutCase>& AInfo) { return AInfo.param.Name; });

TEST_F(EchoNet, ForeignRepliesBeforeTheAnswerAreSkipped) {
  PeerHost peer({"foreign:1000", "foreign:1", "reply"});
  TNetClient icmp(peer.Address());
  icmp.Ping("0123456789");
  EXPECT_EQ(icmp.ReplyStatus().ReplyStatusType(), rsEcho);
  EXPECT_EQ(icmp.ReplyStatus().Msg(), "Echo");
  EXPECT_EQ(icmp.ReplyStatus().SequenceId(), 3489);
  EXPECT_EQ(icmp.ReplyStatus().BytesReceived(), 10);
  EXPECT_EQ(icmp.Replies, 1);
}

// A network setting of the test's own namespace, set for the scope of the
// value and put back after.
class TScopedNetSetting {
public:
  TScopedNetSetting(std::string AName, const std::string& AValue) : FPath("/proc/sys/net/" + std::move(AName)) {
    std::ifstream in(FPath);
    std::getline(in, FOld);
    std::ofstream(FPath) << AValue;
  }
  ~TScopedNetSetting() { std::ofstream(FPath) << FOld; }
  std::string Read() const {
    std::string value;
    std::ifstream in(FPath);
    std::getline(in, value);
    return value;
  }

private:
  std::string FPath;
  std::string FOld;
};

// Pinging this machine itself: a raw socket sees our own request looped
// back before the kernel's echo reply. The reply is the answer, with the
// reply's own time to live (the request's 128 never shows); with echo
// answers switched off, nothing answers and the ping times out, as the
// system's ping says.
TEST_F(EchoNet, LoopbackIsAnsweredByTheReplyNeverByOurOwnRequest) {
  std::string defaultTtl;
  std::getline(std::ifstream("/proc/sys/net/ipv4/ip_default_ttl"), defaultTtl);
  TNetClient icmp("127.0.0.1", 300);
  icmp.Ping("0123456789");
  EXPECT_EQ(icmp.ReplyStatus().ReplyStatusType(), rsEcho);
  EXPECT_EQ(icmp.ReplyStatus().MsgType(), 0);
  EXPECT_EQ(icmp.ReplyStatus().FromIpAddress(), "127.0.0.1");
  EXPECT_EQ(std::to_string(icmp.ReplyStatus().TimeToLive()), defaultTtl);
  EXPECT_EQ(icmp.ReplyStatus().BytesReceived(), 10);

  const TScopedNetSetting off("ipv4/icmp_echo_ignore_all", "1");
  ASSERT_EQ(off.Read(), "1");
  icmp.Ping("0123456789");
  EXPECT_EQ(icmp.ReplyStatus().ReplyStatusType(), rsTimeOut);
  EXPECT_EQ(icmp.ReplyStatus().BytesReceived(), 0);
  EXPECT_EQ(icmp.Replies, 2);
}

// The whole request quoted back (20 + 8 + 20 + 26 = 74 bytes) does not fit
// the 46-byte receive buffer.
// An error that quotes all of our request proves it saw it: from whichever
// router, it ends the ping (too long for the reply buffer) and names its
// sender.
TEST_F(EchoNet, ErrorQuotingOurWholeRequestEndsThePingFromAnyRouter) {
  PeerHost peer({"error:11:0:26:src=198.18.99.99"});
  TNetClient icmp(peer.Address(), 1000);
  try {
    icmp.Ping("0123456789");
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10040);
  }
  EXPECT_EQ(icmp.TooLongAnswer().From, "198.18.99.99");
  EXPECT_EQ(icmp.TooLongAnswer().Type, 11);
}

// IPv6: a reply shows its sender in short form and its hop limit; a silent
// host times out with the family's empty address; an error quoting our
// whole request is too long for the buffer as in IPv4, and names its sender.
TEST_F(EchoNet, IPv6ReplyTimeOutAndError) {
  PeerHost replying({"reply"});
  TNetClient reply(replying.Address6());
  reply.SetIPVersion(Id_IPv6);
  reply.Ping("0123456789");
  EXPECT_EQ(reply.ReplyStatus().ReplyStatusType(), rsEcho);
  EXPECT_EQ(reply.ReplyStatus().FromIpAddress(), replying.Address6());
  EXPECT_EQ(reply.ReplyStatus().TimeToLive(), 64);
  EXPECT_EQ(reply.ReplyStatus().BytesReceived(), 10);
  EXPECT_EQ(reply.ReplyStatus().Msg(), "Echo");

  PeerHost silent({"none"});
  TNetClient quiet(silent.Address6(), 200);
  quiet.SetIPVersion(Id_IPv6);
  quiet.Ping("0123456789");
  EXPECT_EQ(quiet.ReplyStatus().ReplyStatusType(), rsTimeOut);
  EXPECT_EQ(quiet.ReplyStatus().FromIpAddress(), "::0");

  PeerHost refusing({"error:1:3"});
  TNetClient refused(refusing.Address6());
  refused.SetIPVersion(Id_IPv6);
  try {
    refused.Ping("0123456789");
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10040);
  }
  EXPECT_EQ(refused.TooLongAnswer().From, refusing.Address6());
  EXPECT_EQ(refused.TooLongAnswer().Type, 1);
  EXPECT_EQ(refused.TooLongAnswer().Code, 3);
}

TEST_F(EchoNet, ErrorLongerThanTheBufferRaisesAndKeepsTheSocket) {
  PeerHost errorPeer({"error:3:1"});
  PeerHost replyPeer({"reply"});
  TNetClient icmp(errorPeer.Address());
  icmp.ReplyStatus().SetMsg("before");
  try {
    icmp.Ping("0123456789");
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10040);
    EXPECT_EQ(e.Message(), "Socket Error # 10040\nMessage too long.");
  }
  EXPECT_TRUE(icmp.SocketOpen());
  EXPECT_EQ(icmp.Replies, 0);
  EXPECT_EQ(icmp.ReplyStatus().Msg(), "before");
  // While that socket is open the IP version is fixed; its own value is accepted.
  EXPECT_THROW(icmp.SetIPVersion(Id_IPv6), EIdCannotSetIPVersionWhenConnected);
  EXPECT_NO_THROW(icmp.SetIPVersion(Id_IPv4));

  icmp.SetHost(replyPeer.Address());
  icmp.Ping("0123456789");
  const std::optional<std::vector<uint8_t>> request = replyPeer.NextRequest(1000);
  ASSERT_TRUE(request);
  EXPECT_EQ(WireSeq(*request), 3489);  // the failed ping did not advance it
  EXPECT_EQ(icmp.ReplyStatus().ReplyStatusType(), rsEcho);
  EXPECT_EQ(icmp.ReplyStatus().SequenceId(), 3489);
  EXPECT_EQ(icmp.Replies, 1);
  EXPECT_FALSE(icmp.SocketOpen());
}

// AWork running in a child process, which is another program: its pings
// carry another identifier. The fork happens on the test's own thread while
// no other thread of the test runs, so the child never inherits a lock that
// one held (the sanitizers' allocator is not safe against that).
class TChild {
public:
  explicit TChild(const std::function<std::string()>& AWork) {
    // Close-on-exec: a helper started meanwhile must not keep the pipe open,
    // or the read in Outcome would never end.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      FOutcome = "no pipe";
      return;
    }
    FPid = fork();
    if (FPid < 0) {
      close(fds[0]);
      close(fds[1]);
      FOutcome = "no fork";
      return;
    }
    if (FPid == 0) {
      close(fds[0]);
      std::string outcome;
      try {
        outcome = AWork();
      } catch (const std::exception& e) {
        outcome = std::string("exception: ") + e.what();
      }
      const ssize_t written = write(fds[1], outcome.data(), outcome.size());
      _exit(written == static_cast<ssize_t>(outcome.size()) ? 0 : 1);
    }
    close(fds[1]);
    FRead = fds[0];
  }
  ~TChild() { Outcome(); }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // What the child wrote, once it ended.
  const std::string& Outcome() {
    if (FRead >= 0) {
      char buf[256];
      ssize_t n;
      while ((n = read(FRead, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) FOutcome.append(buf, static_cast<size_t>(n));
      close(FRead);
      FRead = -1;
    }
    if (FPid > 0) {
      waitpid(FPid, nullptr, 0);
      FPid = -1;
    }
    return FOutcome;
  }

private:
  pid_t FPid = -1;
  int FRead = -1;
  std::string FOutcome;
};

// AWork in a child process; what it wrote, once it ended.
std::string InChild(const std::function<std::string()>& AWork) { return TChild(AWork).Outcome(); }

// Pings AHost ACount times and tells how the outcomes read: "N from ADDRESS"
// per sender, and every failure's message.
std::string PingAndTally(const std::string& AHost, int ACount) {
  TNetClient icmp(AHost);
  std::map<std::string, int> from;
  std::string failures;
  for (int i = 0; i < ACount; ++i) {
    try {
      icmp.Ping("0123456789");
      ++from[icmp.ReplyStatus().FromIpAddress()];
    } catch (const EIdException& e) {
      failures += " failed: " + e.Message();
    }
  }
  std::string tally;
  for (const auto& [address, count] : from) tally += (tally.empty() ? "" : ", ") + std::to_string(count) + " from " + address;
  return tally + failures;
}

// Two copies of the program at once run the same sequence numbers in step;
// every reply reaches both raw sockets, and each takes only its own.
TEST_F(EchoNet, TwoProgramsAtOnceNeverTakeEachOthersReplies) {
  PeerHost first({"wait:30", "reply"}, false);
  PeerHost second({"wait:30", "reply"}, false);
  constexpr int kPings = 20;
  TChild child([&] { return PingAndTally(second.Address(), kPings); });
  const std::string ownTally = PingAndTally(first.Address(), kPings);
  EXPECT_EQ(ownTally, std::to_string(kPings) + " from " + first.Address());
  EXPECT_EQ(child.Outcome(), std::to_string(kPings) + " from " + second.Address());
}

// Another pinger beside us with long requests: its 92-byte replies reach our
// raw socket while we wait, and they are longer than our 46-byte buffer.
TEST_F(EchoNet, LongForeignDatagramsDuringTheWaitCostNoPing) {
  PeerHost kernel(testnet::KernelEcho);
  PeerHost delayed({"wait:30", "reply"}, false);
  TChild other([&] {
    TNetClient pinger(kernel.Address());
    pinger.SetPacketSize(1024);
    const auto end = Clock::now() + std::chrono::milliseconds(900);
    int pings = 0;
    while (Clock::now() < end) {
      pinger.Ping(std::string(56, 'o'));
      ++pings;
      // Below the helper's 200 probes a second, which a run never reaches.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::to_string(pings);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string tally = PingAndTally(delayed.Address(), 15);
  const std::string otherTally = other.Outcome();
  EXPECT_GT(std::atoi(otherTally.c_str()), 50) << otherTally;  // the traffic was there
  EXPECT_EQ(tally, "15 from " + delayed.Address());
}

// A wait that another thread limits ends by the limit as a time-out, with
// the time it waited.
TEST_F(EchoNet, WaitLimitedFromAnotherThreadEndsAsTimeOut) {
  PeerHost silent(std::vector<std::string>{});
  TWaitLimit limit;
  TNetClient icmp(silent.Address(), 5000);
  icmp.SetWaitLimit(&limit);
  std::thread hurry([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    limit.LimitWithin(100);
  });
  const uint32_t wall = TimedPing(icmp, "0123456789");
  hurry.join();
  EXPECT_EQ(icmp.Replies, 1);
  EXPECT_EQ(icmp.ReplyStatus().ReplyStatusType(), rsTimeOut);
  // At least the grace after the limit: the wait began before it was set.
  EXPECT_GE(icmp.ReplyStatus().MsRoundTripTime(), 100u);
  EXPECT_LE(icmp.ReplyStatus().MsRoundTripTime(), wall);
  EXPECT_LT(wall, 3500u);  // not the 5 s time-out, however busy the machine

  // Cleared, the next wait runs its whole time-out again.
  limit.Clear();
  icmp.SetReceiveTimeout(300);
  EXPECT_GE(TimedPing(icmp, "0123456789"), 300u);
}

// Error messages that quote the first 16 bytes of a request with 32 data
// bytes: 20 + 8 + 20 + 16 = 64 bytes in the 68-byte buffer. The kernel hands
// every kind to the raw socket, and the quoted sequence number matches.
struct ErrorCase {
  const char* Name;
  std::string Step;
  TReplyStatusTypes Status;
  const char* Msg;
  const char* RedirectTo;  // only a redirect sets it
  // In IPv6 the quote is 40 + 16 = 56 bytes behind the 8-byte error header,
  // in the 88-byte buffer (the request and the room of the IPv6 header).
  bool IPv6 = false;
};

void PrintTo(const ErrorCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class EchoNetError : public EchoNet, public testing::WithParamInterface<ErrorCase> {};

TEST_P(EchoNetError, QuotedRequestIsTheAnswer) {
  const bool ipv6 = GetParam().IPv6;
  PeerHost peer({"wait:20", GetParam().Step});
  TNetClient icmp(ipv6 ? peer.Address6() : peer.Address());
  if (ipv6) icmp.SetIPVersion(Id_IPv6);
  const uint32_t wall = TimedPing(icmp, "0123456789abcdefghijklmnopqrstuv");

  const TReplyStatus& r = icmp.ReplyStatus();
  EXPECT_EQ(r.ReplyStatusType(), GetParam().Status);
  EXPECT_EQ(r.Msg(), GetParam().Msg);
  EXPECT_EQ(r.RedirectTo(), GetParam().RedirectTo);
  EXPECT_EQ(r.BytesReceived(), ipv6 ? 56 : 36);
  EXPECT_EQ(r.FromIpAddress(), ipv6 ? peer.Address6() : peer.Address());
  EXPECT_EQ(r.SequenceId(), 3489);
  EXPECT_GE(r.MsRoundTripTime(), 20u);  // from the quoted stamp
  EXPECT_LE(r.MsRoundTripTime(), wall);
  EXPECT_EQ(icmp.Replies, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoNetError,
    testing::Values(ErrorCase{"HostUnreachable", "error:3:1:16", rsErrorUnreachable, "host unreachable;", ""},
                    ErrorCase{"TtlExceeded", "error:11:0:16", rsErrorTTLExceeded, "time to live exceeded in transit",
                              ""},
                    ErrorCase{"ParameterProblem", "error:12:0:16:ptr=12", rsErrorParameter,
                              "Parameter Problem (offset 12)", ""},
                    ErrorCase{"Redirect", "error:5:1:16:gw=198.18.250.1", rsRedirect,
                              "Redirect datagrams for the Host.", "198.18.250.1"},
                    ErrorCase{"IPv6AddressUnreachable", "error:1:3:16", rsErrorUnreachable, "Address unreachable", "",
                              true},
                    ErrorCase{"IPv6PacketTooBig", "error:2:0:16:mtu=1280", rsErrorPacketTooBig,
                              "Packet Too Big (MTU 1280)", "", true},
                    ErrorCase{"IPv6HopLimitExceeded", "error:3:0:16", rsErrorTTLExceeded,
                              "hop limit exceeded in transit", "", true},
                    ErrorCase{"IPv6ParameterProblem", "error:4:0:16:ptr=6", rsErrorParameter,
                              "Parameter Problem: Erroneous header field (offset 6)", "", true}),
    [](const testing::TestParamInfo<ErrorCase>& AInfo) { return AInfo.param.Name; });

// What goes on the wire, as the peer received it: the running sequence
// number, least significant byte first (3489 as A1 0D), in a correctly
// summed request.
struct SequenceCase {
  const char* Name;
  std::vector<uint16_t> SequenceIDs;  // the argument of each Ping
  std::vector<uint16_t> OnTheWire;
};

void PrintTo(const SequenceCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class EchoNetSequence : public EchoNet, public testing::WithParamInterface<SequenceCase> {};

TEST_P(EchoNetSequence, RequestsCarryTheRunningNumber) {
  PeerHost peer({"reply"});
  TNetClient icmp(peer.Address());
  const auto& c = GetParam();
  for (size_t i = 0; i < c.SequenceIDs.size(); ++i) {
    SCOPED_TRACE("ping " + std::to_string(i));
    icmp.Ping("0123456789", c.SequenceIDs[i]);
    const std::optional<std::vector<uint8_t>> request = peer.NextRequest(1000);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->size(), 26u);
    EXPECT_EQ((*request)[0], 8);
    EXPECT_EQ((*request)[1], 0);
    EXPECT_TRUE(ChecksumValid(*request));
    EXPECT_EQ((*request)[4] | (*request)[5] << 8, getpid() & 0xFFFF);
    EXPECT_EQ(WireSeq(*request), c.OnTheWire[i]);
    EXPECT_EQ(icmp.ReplyStatus().ReplyStatusType(), rsEcho);
    EXPECT_EQ(icmp.ReplyStatus().SequenceId(), c.OnTheWire[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoNetSequence,
    testing::Values(SequenceCase{"Running", {0, 0, 0}, {3489, 3490, 3491}},
                    SequenceCase{"GivenThenRunning", {7, 0}, {7, 8}},
                    SequenceCase{"Wrap", {65535, 0}, {65535, 0}}),
    [](const testing::TestParamInfo<SequenceCase>& AInfo) { return AInfo.param.Name; });

// PacketSize clamps, and cuts the payload; the 8-bit encoding on the wire.
struct SizeCase {
  const char* Name;
  int32_t PacketSize;
  std::string Payload;
  int32_t PacketSizeRead;
  std::string PayloadOnTheWire;
};

void PrintTo(const SizeCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class EchoNetSize : public EchoNet, public testing::WithParamInterface<SizeCase> {};

TEST_P(EchoNetSize, RequestCarriesTheCutPayload) {
  const auto& c = GetParam();
  PeerHost peer({"reply"});
  TNetClient icmp(peer.Address());
  icmp.SetPacketSize(c.PacketSize);
  EXPECT_EQ(icmp.PacketSize(), c.PacketSizeRead);
  icmp.Ping(c.Payload);
  const std::optional<std::vector<uint8_t>> request = peer.NextRequest(1000);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->size(), 16 + c.PayloadOnTheWire.size());
  EXPECT_EQ(std::string(request->begin() + 16, request->end()), c.PayloadOnTheWire);
  EXPECT_TRUE(ChecksumValid(*request));
  // The reply, as long as the request, fits the receive buffer.
  EXPECT_EQ(icmp.ReplyStatus().ReplyStatusType(), rsEcho);
  EXPECT_EQ(icmp.ReplyStatus().BytesReceived(), static_cast<int32_t>(c.PayloadOnTheWire.size()));
}

const std::string Forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoNetSize,
    testing::Values(SizeCase{"NegativeClampsToZero", -5, "0123456789", 0, ""},
                    SizeCase{"LargeClampsTo1024", 5000, std::string(2000, 'x'), 1024, std::string(1024, 'x')},
                    SizeCase{"CutToPacketSize", 32, Forty, 32, Forty.substr(0, 32)},
                    SizeCase{"EmptyPayload", 32, "", 32, ""},
                    SizeCase{"WideCharacterAsQuestionMark", 32, "a\xE6\xB1\x89z", 32, "a?z"}),  // "a汉z"
    [](const testing::TestParamInfo<SizeCase>& AInfo) { return AInfo.param.Name; });

TEST_F(EchoNet, EmptyHostRaisesBeforeSending) {
  PeerHost peer({"reply"});
  TNetClient icmp("");
  icmp.ReplyStatus().SetMsg("before");
  EXPECT_THROW(icmp.Ping("0123456789"), EIdSocketError);
  // Nothing can have been sent: no socket was ever opened.
  EXPECT_FALSE(icmp.SocketOpen());
  EXPECT_EQ(icmp.Replies, 0);
  EXPECT_EQ(icmp.ReplyStatus().Msg(), "before");

  icmp.SetHost(peer.Address());
  icmp.Ping("0123456789");
  const std::optional<std::vector<uint8_t>> request = peer.NextRequest(1000);
  ASSERT_TRUE(request);
  EXPECT_EQ(WireSeq(*request), 3489);
  EXPECT_FALSE(peer.NextRequest(50));  // it was the only request
}

TEST_F(EchoNet, WithoutRawSocketRightPingRaisesSocketError) {
  if (GRoad != TRoad::Raw) GTEST_SKIP() << "this run's own road answers a process without the right";
  PeerHost peer({"reply"});
  const std::string outcome = InChild([&] {
    if (!DropNetRaw()) return std::string("could not drop CAP_NET_RAW");
    try {
      TNetClient icmp(peer.Address());
      icmp.Ping("0123456789");
      return std::string("no exception");
    } catch (const EIdSocketError& e) {
      return std::to_string(e.LastError()) + "|" + e.Message();
    }
  });
  EXPECT_EQ(outcome, "1|Socket Error # 1\nOperation not permitted");
  EXPECT_FALSE(peer.NextRequest(50));
}

std::string CapabilityLine(const char* AName) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(AName, 0) == 0) return line.substr(line.find_first_not_of(" \t", std::strlen(AName)));
  return "?";
}

// An ordinary user's process, with no capability at all and datagram sockets
// closed to it, pings through the helper that alone holds the right; neither
// it nor the helper holds any capability while they ping.
TEST_F(EchoNet, UserWithoutAnyRightPingsThroughTheHelper) {
  if (GRoad != TRoad::Raw) GTEST_SKIP() << "the helper's own test runs once";
  PeerHost peer({"reply"}, false);
  THelperCopy helper(QUENVAR_ICMP_HELPER_PATH, true);
  if (!helper.Ready()) GTEST_SKIP() << helper.Why();
  const std::string outcome = InChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return std::string("cannot become a user");
    THelperRoad::SetHelperPath(helper.Path());
    TNetClient icmp(peer.Address());
    for (int i = 0; i < 3; ++i) icmp.Ping("0123456789");
    // The helper is our only child; it is not dumpable, so only its status
    // can be read from here.
    std::string helperCaps = "no helper";
    for (const pid_t child : Children()) {
      std::ifstream status("/proc/" + std::to_string(child) + "/status");
      std::string line;
      helperCaps.clear();
      while (std::getline(status, line))
        if (line.rfind("CapPrm:", 0) == 0 || line.rfind("CapEff:", 0) == 0) helperCaps += " " + line;
    }
    return std::to_string(icmp.Replies) + " " + icmp.ReplyStatus().FromIpAddress() + " CapPrm " +
           CapabilityLine("CapPrm:") + " CapEff " + CapabilityLine("CapEff:") + " helper" + helperCaps;
  });
  EXPECT_EQ(outcome, "3 " + peer.Address() +
                         " CapPrm 0000000000000000 CapEff 0000000000000000 helper CapPrm:\t0000000000000000 "
                         "CapEff:\t0000000000000000");
}

// A helper that somebody else could have put there or changed is never run:
// the ping fails as it would without any helper, and the file stays unused.
struct PlantedCase {
  const char* Name;
  std::function<void(const THelperCopy&)> Plant;
};

void PrintTo(const PlantedCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class EchoNetPlanted : public EchoNet, public testing::WithParamInterface<PlantedCase> {};

TEST_P(EchoNetPlanted, IsNeverRun) {
  if (GRoad != TRoad::Helper) GTEST_SKIP() << "only where the helper road is taken";
  PeerHost peer({"reply"}, false);
  THelperCopy planted(QUENVAR_ICMP_HELPER_PATH, false);
  ASSERT_TRUE(planted.Ready()) << planted.Why();
  GetParam().Plant(planted);
  THelperRoad::SetHelperPath(planted.Path());
  std::string outcome;
  {
    TNetClient icmp(peer.Address());
    try {
      icmp.Ping("0123456789");
      outcome = "pinged";
    } catch (const EIdSocketError& e) {
      outcome = std::to_string(e.LastError());
    }
    EXPECT_FALSE(ChildRuns(planted.Path()));
  }
  THelperRoad::SetHelperPath(GHelper->Path());
  EXPECT_EQ(outcome, "1");  // EPERM: the system's refusal of the raw socket stands
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoNetPlanted,
    testing::Values(PlantedCase{"FolderWritableByOthers", [](const THelperCopy& A) { chmod(A.Folder().c_str(), 0777); }},
                    PlantedCase{"FolderWritableByGroup", [](const THelperCopy& A) { chmod(A.Folder().c_str(), 0775); }},
                    PlantedCase{"FileWritableByOthers", [](const THelperCopy& A) { chmod(A.Path().c_str(), 0757); }},
                    PlantedCase{"FileOfAnotherUser",
                                [](const THelperCopy& A) { (void)!chown(A.Path().c_str(), 4242, 4242); }},
                    PlantedCase{"FolderOfAnotherUser",
                                [](const THelperCopy& A) { (void)!chown(A.Folder().c_str(), 4242, 4242); }},
                    PlantedCase{"SymbolicLinkToTheHelper",
                                [](const THelperCopy& A) {
                                  std::filesystem::remove(A.Path());
                                  std::filesystem::create_symlink(GHelper->Path(), A.Path());
                                }}),
    [](const testing::TestParamInfo<PlantedCase>& AInfo) { return AInfo.param.Name; });

// A router advertisement (any host on the link may send one) is no answer
// and no failure: the ping waits on and times out. On the datagram road the
// system never hands it to us at all.
TEST_F(EchoNet, UnknownTypeCostsNoPing) {
  PeerHost peer({"type:9"});
  TNetClient icmp(peer.Address(), 200);
  EXPECT_NO_THROW(icmp.Ping("0123456789"));
  EXPECT_EQ(icmp.ReplyStatus().ReplyStatusType(), rsTimeOut);
  EXPECT_EQ(icmp.Replies, 1);
  EXPECT_FALSE(icmp.SocketOpen());
}

// A 24-byte IPv4 header: the decoder finds the ICMP header and the stamp
// behind the options. The peer leaves out the last 4 data bytes, so the
// datagram fits the 46-byte buffer.
TEST_F(EchoNet, ReplyWithIpOptionsIsDecoded) {
  PeerHost peer({"wait:30", "options-reply"});
  TNetClient icmp(peer.Address());
  const uint32_t wall = TimedPing(icmp, "0123456789");
  const TReplyStatus& r = icmp.ReplyStatus();
  EXPECT_EQ(r.ReplyStatusType(), rsEcho);
  EXPECT_EQ(r.FromIpAddress(), peer.Address());
  EXPECT_EQ(r.SequenceId(), 3489);
  EXPECT_EQ(r.TimeToLive(), 64);
  EXPECT_GE(r.MsRoundTripTime(), 30u);
  EXPECT_LE(r.MsRoundTripTime(), wall);
  const std::vector<uint8_t> data = TextBytes(icmp.ReplyData());
  if (GRoad == TRoad::Datagram) {
    // The system strips the header with its options; ours in front of the
    // 22-byte message is a plain 20 bytes: 42 bytes, the data behind them
    // up to the buffer's end.
    EXPECT_EQ(r.BytesReceived(), 6);
    ASSERT_EQ(data.size(), 18u);
    EXPECT_EQ(Hex(Slice(data, 8, 6)), Hex(Bytes("012345")));
    return;
  }
  EXPECT_EQ(r.BytesReceived(), 10);  // 46 - 36: the header counts as 20 whatever its length
  ASSERT_EQ(data.size(), 14u);
  EXPECT_EQ(Hex(Slice(data, 8, 6)), Hex(Bytes("012345")));
}

// A datagram with only 4 bytes of ICMP goes out on the wire, but the kernel
// hands no ICMP message shorter than its 8-byte header to a raw socket, so
// it cannot disturb the wait: the reply behind it answers. (Our decoder's
// "Not enough bytes received" can therefore not be reached from the wire.)
TEST_F(EchoNet, ShortDatagramNeverReachesTheClient) {
  PeerHost peer({"short", "reply"});
  TNetClient icmp(peer.Address());
  icmp.Ping("0123456789");
  EXPECT_EQ(icmp.ReplyStatus().ReplyStatusType(), rsEcho);
  EXPECT_EQ(icmp.ReplyStatus().SequenceId(), 3489);
}

// This namespace's ICMP input counter NAME (/proc/net/snmp, "Icmp:" lines).
// A counter of the IPv6 ones (/proc/net/snmp6: one "name value" a line).
uint64_t Icmp6Counter(const std::string& AName) {
  std::ifstream snmp6("/proc/net/snmp6");
  std::string name;
  uint64_t value = 0;
  while (snmp6 >> name >> value)
    if (name == AName) return value;
  return 0;
}

uint64_t IcmpCounter(const std::string& AName) {
  std::ifstream snmp("/proc/net/snmp");
  std::string names;
  std::string values;
  while (std::getline(snmp, names) && names.rfind("Icmp:", 0) != 0) {
  }
  std::getline(snmp, values);
  const auto words = [](const std::string& ALine) {
    std::vector<std::string> w;
    for (size_t at = 0; at < ALine.size();) {
      size_t end = ALine.find(' ', at);
      if (end == std::string::npos) end = ALine.size();
      if (end > at) w.push_back(ALine.substr(at, end - at));
      at = end + 1;
    }
    return w;
  };
  const std::vector<std::string> n = words(names);
  const std::vector<std::string> v = words(values);
  for (size_t i = 0; i < n.size() && i < v.size(); ++i)
    if (n[i] == AName) return std::strtoull(v[i].c_str(), nullptr, 10);
  return 0;
}

// Our identifier (the process id, which /proc shows everyone) and sequence
// number (3489 onwards) are no secret. Only the address we pinged and the
// stamp and payload we sent make an answer ours: a forger, another pinger
// that borrowed our numbers, or an unknown type must never answer a ping,
// fail it, or hold up the true reply behind them. The datagram socket is
// never handed some of them (requests, unknown types); the outcome is the same.
struct ForeignAnswerCase {
  const char* Name;
  std::vector<std::string> Script;  // one foreign message first
  uint32_t TrueReplyAfter;          // 0: no true reply follows; else its least round trip
  bool IPv6 = false;
};

void PrintTo(const ForeignAnswerCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class EchoNetForeignAnswer : public EchoNet, public testing::WithParamInterface<ForeignAnswerCase> {};

TEST_P(EchoNetForeignAnswer, NeverAnswersNorFailsThePing) {
  constexpr int32_t timeout = 300;
  const ForeignAnswerCase& c = GetParam();
  PeerHost peer(c.Script);
  const std::string address = c.IPv6 ? peer.Address6() : peer.Address();
  TNetClient icmp(address, timeout);
  if (c.IPv6) icmp.SetIPVersion(Id_IPv6);
  const auto arrived = [&] { return c.IPv6 ? Icmp6Counter("Icmp6InMsgs") : IcmpCounter("InMsgs"); };
  const uint64_t arrivedBefore = arrived();
  uint32_t wall = 0;
  ASSERT_NO_THROW(wall = TimedPing(icmp, "0123456789"));
  // The foreign message reached this namespace (no reverse-path filter
  // dropped a forged source): it was the client that turned it away.
  EXPECT_GE(arrived() - arrivedBefore, 1u);

  const TReplyStatus& r = icmp.ReplyStatus();
  EXPECT_EQ(icmp.Replies, 1);
  EXPECT_FALSE(icmp.SocketOpen());
  EXPECT_EQ(r.SequenceId(), 3489);
  if (c.TrueReplyAfter == 0) {
    EXPECT_EQ(r.ReplyStatusType(), rsTimeOut);
    EXPECT_EQ(r.FromIpAddress(), c.IPv6 ? "::0" : "0.0.0.0");
    EXPECT_GE(wall, static_cast<uint32_t>(timeout) - 1);
    return;
  }
  EXPECT_EQ(r.ReplyStatusType(), rsEcho);
  EXPECT_EQ(r.MsgType(), c.IPv6 ? 129 : 0);
  EXPECT_EQ(r.FromIpAddress(), address);
  EXPECT_EQ(r.BytesReceived(), 10);
  EXPECT_GE(r.MsRoundTripTime(), c.TrueReplyAfter);
  EXPECT_LE(r.MsRoundTripTime(), wall);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoNetForeignAnswer,
    testing::Values(ForeignAnswerCase{"ForgedReplyFromAThirdAddress", {"forged:198.18.77.77"}, 0},
                    // A forger off the path who knows our numbers: an error from a
                    // made-up router quoting 8 bytes, or more with a stamp not ours.
                    ForeignAnswerCase{"ErrorQuoting8BytesFromARouterOffThePath",
                                      {"error:11:0:8:src=198.18.99.99", "wait:30", "reply"}, 30},
                    ForeignAnswerCase{"ErrorQuoting16BytesWithAnotherStamp",
                                      {"error:11:0:16:mangled:src=198.18.99.99", "wait:30", "reply"}, 30},
                    ForeignAnswerCase{"ErrorQuoting26BytesWithAnotherStamp",
                                      {"error:11:0:26:mangled:src=198.18.99.99", "wait:30", "reply"}, 30},
                    ForeignAnswerCase{"EchoRequestWithOurNumbersStampAndPayload", {"request"}, 0},
                    ForeignAnswerCase{"BorrowedReplyThenSilence", {"borrowed"}, 0},
                    ForeignAnswerCase{"BorrowedReplyThenTheTrueOne", {"borrowed", "wait:30", "reply"}, 30},
                    // 20 + 126 bytes: longer than the 46-byte buffer, and not ours.
                    ForeignAnswerCase{"BorrowedReplyLongerThanTheBuffer", {"borrowed:100"}, 0},
                    ForeignAnswerCase{"RouterAdvertisementThenTheTrueOne", {"type:9", "wait:30", "reply"}, 30},
                    ForeignAnswerCase{"ErrorQuotingAnotherDestination", {"error:3:1:16:dst=198.18.77.77"}, 0},
                    // The same in IPv6, and the messages of the link.
                    ForeignAnswerCase{"IPv6ForgedReplyFromAThirdAddress", {"forged:[fd00:198:18:77::77]"}, 0, true},
                    ForeignAnswerCase{"IPv6ErrorQuoting8BytesFromARouterOffThePath",
                                      {"error:3:0:8:src=[fd00:198:18:99::99]", "wait:30", "reply"}, 30, true},
                    ForeignAnswerCase{"IPv6ErrorQuoting16BytesWithAnotherStamp",
                                      {"error:3:0:16:mangled:src=[fd00:198:18:99::99]", "wait:30", "reply"}, 30, true},
                    ForeignAnswerCase{"IPv6EchoRequestWithOurNumbersStampAndPayload", {"request"}, 0, true},
                    ForeignAnswerCase{"IPv6BorrowedReplyThenTheTrueOne", {"borrowed", "wait:30", "reply"}, 30, true},
                    ForeignAnswerCase{"IPv6BorrowedReplyLongerThanTheBuffer", {"borrowed:100"}, 0, true},
                    ForeignAnswerCase{"IPv6NeighbourSolicitationThenTheTrueOne", {"type:135", "wait:30", "reply"}, 30,
                                      true},
                    ForeignAnswerCase{"IPv6ListenerQueryThenTheTrueOne", {"type:130", "wait:30", "reply"}, 30, true},
                    ForeignAnswerCase{"IPv6ErrorQuotingAnotherDestination",
                                      {"error:1:3:16:dst=[fd00:198:18:77::77]"}, 0, true}),
    [](const testing::TestParamInfo<ForeignAnswerCase>& AInfo) { return AInfo.param.Name; });

// Another user of this machine, while we ping a silent host, sends echo
// requests to 127.0.0.1 in our identifier and outstanding sequence number,
// plain and 100 bytes longer; our raw socket sees them and the host's
// replies to them. None may answer the ping or fail it.
TEST_F(EchoNet, LocalSenderOfOurNumbersLendsNoReply) {
  if (GRoad != TRoad::Raw) GTEST_SKIP() << "the sender is a raw socket of this process";
  PeerHost silent(std::vector<std::string>{});
  TNetClient icmp(silent.Address(), 300);
  const int sender = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(sender, 0) << std::strerror(errno);
  const auto id = static_cast<uint16_t>(getpid() & 0xFFFF);
  int sent = 0;
  std::thread other([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto end = Clock::now() + std::chrono::milliseconds(450);  // past the ping's whole wait
    while (Clock::now() < end) {
      for (const size_t more : {size_t{0}, size_t{100}}) {
        std::vector<uint8_t> m = {8, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), 0xA1, 0x0D};  // 3489
        m.resize(16 + 10 + more, 'o');  // a stamp and a payload of its own
        uint32_t sum = 0;
        for (size_t i = 0; i < m.size(); i += 2) sum += static_cast<uint32_t>(m[i] << 8 | (i + 1 < m.size() ? m[i + 1] : 0));
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        m[2] = static_cast<uint8_t>(~sum >> 8);
        m[3] = static_cast<uint8_t>(~sum);
        if (sendto(sender, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  uint32_t wall = 0;
  EXPECT_NO_THROW(wall = TimedPing(icmp, "0123456789"));
  other.join();
  close(sender);
  EXPECT_GT(sent, 20);
  EXPECT_EQ(icmp.ReplyStatus().ReplyStatusType(), rsTimeOut);
  EXPECT_EQ(icmp.ReplyStatus().FromIpAddress(), "0.0.0.0");
  EXPECT_EQ(icmp.Replies, 1);
  EXPECT_GE(wall, 299u);
}

}  // namespace

int main(int argc, char** argv) {
  netroad::TakeRoadArgument(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new netroad::IsolatedNetwork);
  return RUN_ALL_TESTS();
}
