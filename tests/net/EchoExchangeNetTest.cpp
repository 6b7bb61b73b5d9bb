// The echo exchange over a real wire: the echo client in an isolated network
// namespace against test hosts in peer namespaces (tests/support). Each test
// sends only to peers it made; when the process cannot isolate itself, every
// test skips and says why.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "IdIcmpClient.h"
#include "TestNetwork.h"

namespace {

using testnet::PeerHost;
using Clock = std::chrono::steady_clock;

std::string GIsolationFailure;

class IsolatedNetwork : public testing::Environment {
public:
  // Before any test and only when tests run (not when they are listed).
  void SetUp() override { testnet::EnterIsolatedNamespace(GIsolationFailure); }
};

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

// Bytes as one line of hex ("08 00 a1 0d"), so that a failed comparison
// reads in a short line instead of one quoted character per byte.
std::string Hex(const std::vector<uint8_t>& ABytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : ABytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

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
  EXPECT_EQ(r.Msg(), GetParam().Msg);
  EXPECT_EQ(r.BytesReceived(), 0);
  EXPECT_EQ(r.FromIpAddress(), "0.0.0.0");
  EXPECT_EQ(r.ToIpAddress(), "0.0.0.0");
  EXPECT_EQ(r.MsgType(), 0);
  EXPECT_EQ(r.TimeToLive(), 0);
  EXPECT_EQ(r.SequenceId(), 3489);
  // The client counts whole milliseconds, so it may end a little before the
  // wall clock shows the full time-out. A wait that foreign datagrams could
  // stretch would last until the stream ends, twice the time-out.
  EXPECT_GE(r.MsRoundTripTime(), timeout - 1);
  EXPECT_LE(r.MsRoundTripTime(), wall);
  EXPECT_GE(wall, timeout - 1);
  EXPECT_LT(wall, timeout + timeout / 2);
  EXPECT_EQ(icmp.Replies, 1);
  EXPECT_FALSE(icmp.SocketOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoNetTimeOut,
    testing::Values(TimeOutCase{"SilentHost", {}, ""},
                    TimeOutCase{"ForeignReplyAlone", {"foreign:1000"}, "Timeout"},
                    // foreign replies every 10 ms for twice the time-out
                    TimeOutCase{"ForeignStream", ForeignStream(40, 10), "Timeout"}),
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

// The whole request quoted back (20 + 8 + 20 + 26 = 74 bytes) does not fit
// the 46-byte receive buffer.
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

// Runs AWork in a child process and returns what it wrote, once it ended.
// The child is another process, so its pings carry another identifier.
std::string InChild(const std::function<std::string()>& AWork) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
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
  std::string outcome;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) outcome.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return outcome;
}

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
  std::string childTally;
  std::thread child([&] { childTally = InChild([&] { return PingAndTally(second.Address(), kPings); }); });
  const std::string ownTally = PingAndTally(first.Address(), kPings);
  child.join();
  EXPECT_EQ(ownTally, std::to_string(kPings) + " from " + first.Address());
  EXPECT_EQ(childTally, std::to_string(kPings) + " from " + second.Address());
}

// Another pinger beside us with long requests: its 92-byte replies reach our
// raw socket while we wait, and they are longer than our 46-byte buffer.
TEST_F(EchoNet, LongForeignDatagramsDuringTheWaitCostNoPing) {
  PeerHost kernel(testnet::KernelEcho);
  PeerHost delayed({"wait:30", "reply"}, false);
  std::string otherTally;
  std::thread other([&] {
    otherTally = InChild([&] {
      TNetClient pinger(kernel.Address());
      pinger.SetPacketSize(1024);
      const auto end = Clock::now() + std::chrono::milliseconds(900);
      int pings = 0;
      while (Clock::now() < end) {
        pinger.Ping(std::string(56, 'o'));
        ++pings;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return std::to_string(pings);
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string tally = PingAndTally(delayed.Address(), 15);
  other.join();
  EXPECT_GT(std::atoi(otherTally.c_str()), 50) << otherTally;  // the traffic was there
  EXPECT_EQ(tally, "15 from " + delayed.Address());
}

// A wait that another thread limits ends by the limit as a time-out, with
// the time it waited.
TEST_F(EchoNet, WaitLimitedFromAnotherThreadEndsAsTimeOut) {
  PeerHost silent(std::vector<std::string>{});
  TIdWaitLimit limit;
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
  EXPECT_GE(icmp.ReplyStatus().MsRoundTripTime(), 240u);
  EXPECT_LE(icmp.ReplyStatus().MsRoundTripTime(), wall);
  EXPECT_LT(wall, 1000u);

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
};

void PrintTo(const ErrorCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class EchoNetError : public EchoNet, public testing::WithParamInterface<ErrorCase> {};

TEST_P(EchoNetError, QuotedRequestIsTheAnswer) {
  PeerHost peer({"wait:20", GetParam().Step});
  TNetClient icmp(peer.Address());
  const uint32_t wall = TimedPing(icmp, "0123456789abcdefghijklmnopqrstuv");

  const TReplyStatus& r = icmp.ReplyStatus();
  EXPECT_EQ(r.ReplyStatusType(), GetParam().Status);
  EXPECT_EQ(r.Msg(), GetParam().Msg);
  EXPECT_EQ(r.RedirectTo(), GetParam().RedirectTo);
  EXPECT_EQ(r.BytesReceived(), 36);
  EXPECT_EQ(r.FromIpAddress(), peer.Address());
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
                              "Redirect datagrams for the Host.", "198.18.250.1"}),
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

// Drops CAP_NET_RAW from the calling process's effective and permitted sets.
bool DropNetRaw() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_NET_RAW)].effective &= ~CAP_TO_MASK(CAP_NET_RAW);
  data[CAP_TO_INDEX(CAP_NET_RAW)].permitted &= ~CAP_TO_MASK(CAP_NET_RAW);
  return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(EchoNet, WithoutRawSocketRightPingRaisesSocketError) {
  PeerHost peer({"reply"});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string outcome;
    if (!DropNetRaw()) {
      outcome = "could not drop CAP_NET_RAW";
    } else {
      try {
        TNetClient icmp(peer.Address());
        icmp.Ping("0123456789");
        outcome = "no exception";
      } catch (const EIdSocketError& e) {
        outcome = std::to_string(e.LastError()) + "|" + e.Message();
      } catch (const std::exception& e) {
        outcome = std::string("other exception: ") + e.what();
      }
    }
    const ssize_t written = write(fds[1], outcome.data(), outcome.size());
    _exit(written == static_cast<ssize_t>(outcome.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string outcome;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) outcome.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(outcome, "1|Socket Error # 1\nOperation not permitted");
  EXPECT_FALSE(peer.NextRequest(50));
}

TEST_F(EchoNet, UnknownTypeRaises) {
  PeerHost peer({"type:9"});
  TNetClient icmp(peer.Address());
  try {
    icmp.Ping("0123456789");
    FAIL() << "no exception";
  } catch (const EIdIcmpException& e) {
    EXPECT_EQ(e.Message(), "Non-echo type response received");
  }
  EXPECT_EQ(icmp.ReplyStatus().ReplyStatusType(), rsError);
  EXPECT_EQ(icmp.Replies, 0);
  EXPECT_TRUE(icmp.SocketOpen());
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
  EXPECT_EQ(r.BytesReceived(), 10);  // 46 - 36: the header counts as 20 whatever its length
  EXPECT_GE(r.MsRoundTripTime(), 30u);
  EXPECT_LE(r.MsRoundTripTime(), wall);
  const std::vector<uint8_t> data = TextBytes(icmp.ReplyData());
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

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new IsolatedNetwork);
  return RUN_ALL_TESTS();
}
