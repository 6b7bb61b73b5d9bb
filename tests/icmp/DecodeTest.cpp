// Reply decoding: crafted datagrams in, reply record out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "BytesText.h"
#include "ClientProbe.h"

namespace {

constexpr uint16_t kSeq = 3489;
constexpr uint32_t kStampAge = 25;  // ms between building the request and decoding its answer
constexpr uint32_t kWaitAge = 7;    // ms since the wait began

// A request's first AN payload bytes: "0123456789" for the window's request.
TIdBytes RequestPayload(size_t AN) {
  TIdBytes p(AN);
  for (size_t i = 0; i < AN; ++i) p[i] = static_cast<uint8_t>('0' + i % 10);
  return p;
}

// An echo message of AType that echoes ARequest (identifier, sequence
// number, stamp and payload), with AMore behind it.
TIdBytes Echo(uint8_t AType, const TIdBytes& ARequest, uint8_t AHeaderLen = 20, const TIdBytes& AMore = {}) {
  return MakeDatagram(AType, 0, TIdBytes(ARequest.begin() + 4, ARequest.begin() + 8),
                      Concat({TIdBytes(ARequest.begin() + 8, ARequest.end()), AMore}), AHeaderLen);
}

// An ICMP error message about ARequest, sent to 198.18.0.2: it quotes the
// request's IPv4 header (AQuotedHeaderLen bytes) and its first AQuoteLen bytes.
TIdBytes Error(uint8_t AType, uint8_t ACode, const TIdBytes& ARequest, size_t AQuoteLen, uint8_t AQuotedHeaderLen = 20,
               const TIdBytes& AWord2 = {0, 0, 0, 0}) {
  TIdBytes q = {uint8_t(0x40 | (AQuotedHeaderLen / 4)), 0, 0, 48, 0, 0, 0, 0, 1, 1, 0, 0, 198, 18, 0, 1, 198, 18, 0, 2};
  q.resize(AQuotedHeaderLen, 0x01);
  return MakeDatagram(AType, ACode, AWord2,
                      Concat({q, TIdBytes(ARequest.begin(), ARequest.begin() + static_cast<long>(AQuoteLen))}));
}

// Where the fields lie in the datagrams above (20-byte IPv4 headers).
constexpr size_t kSourceAt = 12, kEchoIdAt = 24, kEchoSeqAt = 26, kEchoStampAt = 28, kEchoDataAt = 36;
constexpr size_t kQuotedProtocolAt = 37, kQuotedDestinationAt = 44, kQuotedTypeAt = 48, kQuotedIdAt = 52,
                 kQuotedSeqAt = 54, kQuotedStampAt = 56;
const TIdBytes kLoopback = {127, 0, 0, 1};
const TIdBytes kThirdHost = {198, 18, 9, 9};

constexpr uint16_t kOtherId = 0x1357;  // another pinger's identifier

enum class Outcome { Match, Foreign, Throws };
enum class Rtt { Stamp, WaitStart, Unchanged };

struct DecodeCase {
  const char* name;
  // Built when the case runs, from the request that the probe sent.
  std::function<TIdBytes(const TIdBytes& ARequest)> make;
  size_t bufferLen = 46;  // the receive buffer of the window's 26-byte request
  size_t payload = 10;    // of the request
  std::array<uint8_t, 4> pinged = kProbePeer;
  Outcome outcome = Outcome::Match;
  TReplyStatusTypes status = rsEcho;
  const char* msg = "previous";  // "previous": the record's earlier text stays
  int32_t bytesReceived = 777;   // 777: unchanged
  Rtt rtt = Rtt::Unchanged;
  const char* redirectTo = "previous";
  int replyDataChars = -1;  // -1: not looked at
  std::optional<uint32_t> bytesRead = std::nullopt;  // default: the datagram's length
};

// A case shows as its name, not as the bytes of the struct.
void PrintTo(const DecodeCase& ACase, std::ostream* AOut) { *AOut << ACase.name; }

size_t Utf8Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Dotted(const TIdBytes& ABytes, size_t AAt) {
  return std::to_string(ABytes[AAt]) + '.' + std::to_string(ABytes[AAt + 1]) + '.' + std::to_string(ABytes[AAt + 2]) +
         '.' + std::to_string(ABytes[AAt + 3]);
}

std::vector<DecodeCase> Cases() {
  std::vector<DecodeCase> v;
  auto add = [&](DecodeCase c) { v.push_back(std::move(c)); };
  const TIdBytes otherSeq = {uint8_t(kSeq + 1), uint8_t((kSeq + 1) >> 8)};
  const TIdBytes otherId = {uint8_t(kOtherId), uint8_t(kOtherId >> 8)};
  using Q = const TIdBytes&;
  add({.name = "echo_reply", .make = [](Q q) { return Echo(0, q); }, .msg = "Echo", .bytesReceived = 10,
       .rtt = Rtt::Stamp, .replyDataChars = 18});
  add({.name = "echo_reply_foreign_number", .make = [=](Q q) { return Poke(Echo(0, q), kEchoSeqAt, otherSeq); },
       .outcome = Outcome::Foreign, .status = rsEcho, .replyDataChars = 18});
  // Another pinger (or another copy of this program) runs the same numbers under its own identifier.
  add({.name = "echo_reply_other_identifier", .make = [=](Q q) { return Poke(Echo(0, q), kEchoIdAt, otherId); },
       .outcome = Outcome::Foreign, .status = rsEcho, .replyDataChars = 18});
  // Our numbers are no secret: a forger or a borrower has all but our stamp,
  // our payload and where the request went.
  add({.name = "echo_reply_from_a_third_address", .make = [](Q q) { return Poke(Echo(0, q), kSourceAt, kThirdHost); },
       .outcome = Outcome::Foreign, .status = rsEcho});
  add({.name = "echo_reply_with_another_stamp", .make = [](Q q) { return Poke(Echo(0, q), kEchoStampAt, {0x5A}); },
       .outcome = Outcome::Foreign, .status = rsEcho});
  add({.name = "echo_reply_with_another_payload",
       .make = [](Q q) { return Poke(Echo(0, q), kEchoDataAt + 9, {'!'}); }, .outcome = Outcome::Foreign,
       .status = rsEcho});
  // It fits the larger buffer, but a byte more than we sent is no echo of ours.
  add({.name = "echo_longer_than_our_request", .make = [](Q q) { return Echo(0, q, 20, {'0'}); }, .bufferLen = 68,
       .outcome = Outcome::Foreign, .status = rsEcho});
  // An echo request never answers, not even our own looped back when we
  // pinged this machine: the kernel's echo reply behind it is the answer.
  add({.name = "echo_request_while_pinging_a_peer", .make = [](Q q) { return Echo(8, q); },
       .outcome = Outcome::Foreign, .status = rsError});
  add({.name = "request_to_loopback_while_pinging_a_peer",
       .make = [=](Q q) { return Poke(Echo(8, q), kSourceAt, Concat({kLoopback, kLoopback})); },
       .outcome = Outcome::Foreign, .status = rsError});
  add({.name = "echo_request_when_we_pinged_loopback",
       .make = [=](Q q) { return Poke(Echo(8, q), kSourceAt, Concat({kLoopback, kLoopback})); },
       .pinged = {127, 0, 0, 1}, .outcome = Outcome::Foreign, .status = rsError});
  add({.name = "echo_reply_when_we_pinged_loopback",
       .make = [=](Q q) { return Poke(Echo(0, q), kSourceAt, Concat({kLoopback, kLoopback})); },
       .pinged = {127, 0, 0, 1}, .msg = "Echo", .bytesReceived = 10, .rtt = Rtt::Stamp});
  add({.name = "echo_request_to_our_own_address",
       .make = [](Q q) { return Poke(Echo(8, q), kSourceAt, {198, 18, 0, 1}); }, .pinged = {198, 18, 0, 1},
       .outcome = Outcome::Foreign, .status = rsError});
  add({.name = "unreachable_quoting_other_identifier",
       .make = [=](Q q) { return Poke(Error(3, 1, q, 16), kQuotedIdAt, otherId); }, .bufferLen = 68, .payload = 32,
       .outcome = Outcome::Foreign, .status = rsErrorUnreachable});
  // 20 + 8 + 20 + 16 = 64 bytes into the 68-byte buffer of a request with 32 data bytes.
  add({.name = "unreachable_quoting_16_bytes", .make = [](Q q) { return Error(3, 1, q, 16); }, .bufferLen = 68,
       .payload = 32, .status = rsErrorUnreachable, .msg = "host unreachable;", .bytesReceived = 36,
       .rtt = Rtt::Stamp});
  add({.name = "unreachable_quoting_other_number",
       .make = [=](Q q) { return Poke(Error(3, 1, q, 16), kQuotedSeqAt, otherSeq); }, .bufferLen = 68,
       .payload = 32, .outcome = Outcome::Foreign, .status = rsErrorUnreachable});
  add({.name = "unreachable_quoting_another_destination",
       .make = [](Q q) { return Poke(Error(3, 1, q, 16), kQuotedDestinationAt, kThirdHost); }, .bufferLen = 68,
       .payload = 32, .outcome = Outcome::Foreign, .status = rsErrorUnreachable});
  add({.name = "unreachable_quoting_udp", .make = [](Q q) { return Poke(Error(3, 1, q, 16), kQuotedProtocolAt, {17}); },
       .bufferLen = 68, .payload = 32, .outcome = Outcome::Foreign, .status = rsErrorUnreachable});
  add({.name = "unreachable_quoting_an_echo_reply",
       .make = [](Q q) { return Poke(Error(3, 1, q, 16), kQuotedTypeAt, {0}); }, .bufferLen = 68, .payload = 32,
       .outcome = Outcome::Foreign, .status = rsErrorUnreachable});
  add({.name = "ttl_exceeded_quoting_another_stamp",
       .make = [](Q q) { return Poke(Error(11, 0, q, 16), kQuotedStampAt, {0x5A}); }, .bufferLen = 68, .payload = 32,
       .outcome = Outcome::Foreign, .status = rsErrorTTLExceeded});
  add({.name = "unreachable_port_has_no_text", .make = [](Q q) { return Error(3, 3, q, 16); }, .bufferLen = 68,
       .payload = 32, .status = rsErrorUnreachable, .bytesReceived = 36, .rtt = Rtt::Stamp});
  // Only the 8 bytes that RFC 792 promises: the numbers are there, the stamp
  // is not, and our numbers are no secret. Anybody could have sent it.
  add({.name = "ttl_exceeded_quoting_8_bytes", .make = [](Q q) { return Error(11, 0, q, 8); }, .bufferLen = 68,
       .payload = 32, .outcome = Outcome::Foreign, .status = rsErrorTTLExceeded});
  // Our stamp, but data behind it that we never sent.
  add({.name = "ttl_exceeded_quoting_another_payload",
       .make = [](Q q) { return Poke(Error(11, 0, q, 48), kQuotedStampAt + 8 + 5, {'!'}); }, .bufferLen = 100,
       .payload = 32, .outcome = Outcome::Foreign, .status = rsErrorTTLExceeded});
  add({.name = "ttl_exceeded_quoting_all_of_it", .make = [](Q q) { return Error(11, 0, q, 48); }, .bufferLen = 100,
       .payload = 32, .status = rsErrorTTLExceeded, .msg = "time to live exceeded in transit", .bytesReceived = 68,
       .rtt = Rtt::Stamp});
  add({.name = "error_ending_before_the_number", .make = [](Q q) { return Error(11, 0, q, 7); }, .bufferLen = 68,
       .payload = 32, .outcome = Outcome::Foreign, .status = rsErrorTTLExceeded});
  add({.name = "error_without_a_quote", .make = [](Q) { return MakeDatagram(4, 0, {0, 0, 0, 0}, {}); },
       .outcome = Outcome::Foreign, .status = rsSourceQuench});
  // A quoted header length that points beyond the received bytes.
  add({.name = "error_quoting_long_header", .make = [](Q q) { return Error(3, 1, q, 4, 60); }, .bufferLen = 120,
       .payload = 84, .outcome = Outcome::Foreign, .status = rsErrorUnreachable});
  add({.name = "redirect_host", .make = [](Q q) { return Error(5, 1, q, 16, 20, {198, 18, 7, 9}); }, .bufferLen = 68,
       .payload = 32, .status = rsRedirect, .msg = "Redirect datagrams for the Host.", .bytesReceived = 36,
       .rtt = Rtt::Stamp, .redirectTo = "198.18.7.9"});
  add({.name = "redirect_unknown_code", .make = [](Q q) { return Error(5, 4, q, 16, 20, {198, 18, 7, 10}); },
       .bufferLen = 68, .payload = 32, .status = rsRedirect, .bytesReceived = 36, .rtt = Rtt::Stamp,
       .redirectTo = "198.18.7.10"});
  add({.name = "parameter_problem", .make = [](Q q) { return Error(12, 0, q, 16, 20, {12, 0, 0, 0}); },
       .bufferLen = 68, .payload = 32, .status = rsErrorParameter, .msg = "Parameter Problem (offset 12)",
       .bytesReceived = 36, .rtt = Rtt::Stamp});
  // Types that never answer a ping are passed over unread, whatever numbers
  // they carry: the record keeps the rsError of a datagram being decoded.
  add({.name = "timestamp_reply", .make = [](Q) { return MakeDatagram(14, 0, SeqWord(kSeq), TIdBytes(12, 0)); },
       .outcome = Outcome::Foreign, .status = rsError, .replyDataChars = 0});
  add({.name = "conversion_error_never_answers", .make = [](Q q) { return Error(31, 0, q, 16); }, .bufferLen = 68,
       .payload = 32, .outcome = Outcome::Foreign, .status = rsError, .replyDataChars = 0});
  add({.name = "security_failure_never_answers", .make = [](Q q) { return Error(40, 1, q, 16); }, .bufferLen = 68,
       .payload = 32, .outcome = Outcome::Foreign, .status = rsError, .replyDataChars = 0});
  add({.name = "router_advertisement", .make = [](Q) { return MakeDatagram(9, 0, SeqWord(kSeq), {}); },
       .outcome = Outcome::Foreign, .status = rsError, .replyDataChars = 0});
  add({.name = "type_255", .make = [](Q q) { return Echo(255, q); }, .outcome = Outcome::Foreign, .status = rsError,
       .replyDataChars = 0});
  add({.name = "27_bytes", .make = [](Q) { return MakeDatagram(0, 0, SeqWord(kSeq), {}); }, .outcome = Outcome::Throws,
       .status = rsError, .msg = "Not enough bytes received", .bytesRead = 27});
  // Header and ICMP header only: no stamp of ours arrived.
  add({.name = "28_bytes", .make = [](Q) { return MakeDatagram(0, 0, SeqWord(kSeq), {}); },
       .outcome = Outcome::Foreign, .status = rsEcho, .replyDataChars = 18});
  // Cut short by the buffer, the stamp still whole: every byte that arrived is ours.
  add({.name = "24_byte_header", .make = [](Q q) { return Echo(0, q, 24); }, .msg = "Echo", .bytesReceived = 10,
       .rtt = Rtt::Stamp, .replyDataChars = 14, .bytesRead = 46});
  add({.name = "24_byte_header_31_bytes", .make = [](Q q) { return Echo(0, q, 24); }, .outcome = Outcome::Throws,
       .status = rsError, .msg = "Not enough bytes received", .bytesRead = 31});
  // Header options push the stamp past the buffer's end: nothing shows it ours.
  add({.name = "36_byte_header", .make = [](Q q) { return Echo(0, q, 36); }, .outcome = Outcome::Foreign,
       .status = rsEcho, .replyDataChars = 2, .bytesRead = 46});
  add({.name = "60_byte_header", .make = [](Q q) { return Echo(0, q, 60); }, .outcome = Outcome::Throws,
       .status = rsError, .msg = "Not enough bytes received", .bytesRead = 46});
  add({.name = "header_length_below_20", .make = [](Q q) { return Poke(Echo(0, q), 0, {0x42}); },
       .outcome = Outcome::Foreign, .status = rsError});
  // Header length 8: the ICMP header it points to is the IPv4 header's own
  // TTL and addresses, whose bytes happen to read as an echo reply of ours.
  add({.name = "header_length_8_posing_as_our_reply",
       .make = [](Q q) {
         TIdBytes d = Echo(0, q);
         d[0] = 0x42;
         d[8] = 0;  // TTL: read as type 0
         d[9] = 0;
         d[12] = uint8_t(kProbeEchoId);
         d[13] = uint8_t(kProbeEchoId >> 8);
         d[14] = uint8_t(kSeq);
         d[15] = uint8_t(kSeq >> 8);
         return d;
       },
       .outcome = Outcome::Foreign, .status = rsError});
  return v;
}

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, FillsTheRecordAsTheDatagramSays) {
  const DecodeCase& c = GetParam();
  TClientProbe client;
  client.SetRequest(kSeq, client.Clock() - kStampAge, RequestPayload(c.payload), c.pinged);
  TReplyStatus& r = client.ReplyStatus();
  r.SetMsg("previous");
  r.SetBytesReceived(777);
  r.SetRedirectTo("previous");
  r.SetMsRoundTripTime(4242);
  r.SetFromIpAddress("previous");
  const TIdBytes datagram = c.make(client.Request());
  client.Receive(datagram, c.bufferLen);
  client.StartWaitAgo(kWaitAge);
  const uint32_t bytesRead = c.bytesRead.value_or(static_cast<uint32_t>(std::min(datagram.size(), c.bufferLen)));

  if (c.outcome == Outcome::Throws) {
    try {
      client.ReadReply(bytesRead);
      FAIL() << "no exception";
    } catch (const EIdIcmpException& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
    EXPECT_EQ(r.ReplyStatusType(), rsError);
    EXPECT_EQ(r.Msg(), "previous");
    EXPECT_EQ(client.ReplyData(), "");
    return;
  }

  EXPECT_EQ(client.ReadReply(bytesRead), c.outcome == Outcome::Match);
  EXPECT_EQ(r.ReplyStatusType(), c.status);
  EXPECT_EQ(r.Msg(), c.msg);
  EXPECT_EQ(r.BytesReceived(), c.bytesReceived);
  EXPECT_EQ(r.RedirectTo(), c.redirectTo);
  if (c.replyDataChars >= 0) {
    EXPECT_EQ(Utf8Chars(client.ReplyData()), static_cast<size_t>(c.replyDataChars));
  }
  switch (c.rtt) {
    case Rtt::Stamp:
      EXPECT_EQ(r.MsRoundTripTime(), kStampAge);
      break;
    case Rtt::WaitStart:
      EXPECT_EQ(r.MsRoundTripTime(), kWaitAge);
      break;
    case Rtt::Unchanged:
      EXPECT_EQ(r.MsRoundTripTime(), 4242u);
      break;
  }
  if (c.outcome == Outcome::Match) {
    EXPECT_EQ(r.FromIpAddress(), Dotted(datagram, 12));
    EXPECT_EQ(r.ToIpAddress(), Dotted(datagram, 16));
    EXPECT_EQ(r.MsgType(), datagram[(datagram[0] & 15) * 4]);
    EXPECT_EQ(r.MsgCode(), datagram[(datagram[0] & 15) * 4 + 1]);
    EXPECT_EQ(r.SequenceId(), kSeq);
    EXPECT_EQ(r.TimeToLive(), 64);
  } else {
    EXPECT_EQ(r.FromIpAddress(), "previous");
  }
}

INSTANTIATE_TEST_SUITE_P(Datagrams, DecodeTable, ::testing::ValuesIn(Cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Datagrams as the socket delivers them, whole, against the window's 46-byte
// receive buffer: whether one is ours is judged on all of it.
TEST(WholeDatagram, OnlyOursCanFailThePingForItsLength) {
  enum Verdict { Answers, PassedOver, TooLong };
  const TIdBytes udpQuote = Concat({{0x45, 0, 0, 128, 0, 0, 0, 0, 64, 17, 0, 0, 198, 18, 0, 1, 198, 18, 0, 2},
                                    {0x9C, 0x40, 0x00, 0x35, 0, 108, 0, 0}, TIdBytes(100, 'u')});
  TClientProbe probe;
  probe.SetRequest(kSeq, probe.Clock() - kStampAge, RequestPayload(10));
  const TIdBytes& q = probe.Request();
  const TIdBytes systemPing = Concat({Stamp(1), TIdBytes(48, 'p')});
  const struct {
    const char* name;
    TIdBytes datagram;
    Verdict verdict;
  } cases[] = {
      // The system's ping beside us: 84-byte replies carrying its own identifier.
      {"other_pingers_reply_with_our_number", MakeDatagram(0, 0, SeqWord(kSeq, kOtherId), systemPing), PassedOver},
      {"other_pingers_reply_with_another_number", MakeDatagram(0, 0, SeqWord(kSeq + 7, kOtherId), systemPing),
       PassedOver},
      {"port_unreachable_for_someones_udp", MakeDatagram(3, 3, {0, 0, 0, 0}, udpQuote), PassedOver},
      {"long_router_advertisement", MakeDatagram(9, 0, {1, 2, 0, 30}, TIdBytes(40, 0)), PassedOver},
      {"long_timestamp_reply_with_our_numbers", MakeDatagram(14, 0, SeqWord(kSeq), TIdBytes(60, 0)), PassedOver},
      {"long_unreachable_quoting_another_request",
       Poke(Error(3, 1, q, 26), kQuotedSeqAt, {uint8_t(kSeq + 1), uint8_t((kSeq + 1) >> 8)}), PassedOver},
      // Our numbers, stamp and payload, and more behind them: no echo of ours.
      {"our_echo_with_more_behind_it", Echo(0, q, 20, TIdBytes(48, 'x')), PassedOver},
      // What the host sends another pinger that borrowed our numbers.
      {"borrowed_reply_100_bytes_longer", Poke(Echo(0, q, 20, TIdBytes(100, 'b')), kEchoStampAt, {0x5A}), PassedOver},
      // Another local user's requests to 127.0.0.1 in our numbers.
      {"local_request_100_bytes_longer",
       Poke(Echo(8, q, 20, TIdBytes(100, 'r')), kSourceAt, Concat({kLoopback, kLoopback})), PassedOver},
      {"our_reply_behind_24_byte_header", Echo(0, q, 24), TooLong},
      {"unreachable_quoting_all_of_our_request", Error(3, 1, q, 26), TooLong},
      {"our_reply_that_fits", Echo(0, q), Answers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TClientProbe client;
    client.SetRequest(kSeq, BytesToUInt64(q, 8), RequestPayload(10));
    client.Receive({}, 46);
    client.ReplyStatus().SetMsg("previous");
    const auto length = static_cast<uint32_t>(c.datagram.size());
    EXPECT_EQ(client.AnswersRequest(c.datagram.data(), length), c.verdict != PassedOver);
    switch (c.verdict) {
      case PassedOver: {
        bool taken = true;
        EXPECT_NO_THROW(taken = client.TakeDatagram(c.datagram.data(), length));
        EXPECT_FALSE(taken);
        EXPECT_EQ(client.ReplyStatus().Msg(), "previous");
        EXPECT_EQ(Hex(client.ReceiveBufferBytes()), Hex(TIdBytes(46, 0)));  // nothing of it was read
        break;
      }
      case TooLong:
        try {
          client.TakeDatagram(c.datagram.data(), length);
          ADD_FAILURE() << "no exception";
        } catch (const EIdSocketError& e) {
          EXPECT_EQ(e.LastError(), Id_WSAEMSGSIZE);
        }
        break;
      case Answers:
        EXPECT_TRUE(client.TakeDatagram(c.datagram.data(), length));
        EXPECT_EQ(client.ReplyStatus().Msg(), "Echo");
        EXPECT_EQ(client.ReplyStatus().BytesReceived(), 10);
        break;
    }
  }
}

// The same judgement in IPv6, where a raw ICMPv6 socket hands up the
// message alone and tells its sender and hop limit beside it. The request
// carries 32 data bytes (48 in all); the receive buffer is 88, the request
// and the 40 bytes an IPv6 header would take.
namespace v6 {

const std::array<uint8_t, 16> kThirdHost6 = {0xfd, 0, 0x01, 0x98, 0, 0x18, 0, 9, 0, 0, 0, 0, 0, 0, 0, 9};
constexpr size_t kBuffer6 = 88;
constexpr uint8_t kHops = 57;

TIdBytes EchoReply6(const TIdBytes& ARequest, const TIdBytes& AMore = {}) {
  return MakeMessage6(129, 0, TIdBytes(ARequest.begin() + 4, ARequest.begin() + 8),
                      Concat({TIdBytes(ARequest.begin() + 8, ARequest.end()), AMore}));
}

// An ICMPv6 error quoting our IPv6 header and the first AQuoteLen bytes of ARequest.
TIdBytes Error6(uint8_t AType, uint8_t ACode, const TIdBytes& ARequest, size_t AQuoteLen,
                const TIdBytes& AWord2 = {0, 0, 0, 0}, const std::array<uint8_t, 16>& AQuotedTo = kProbePeer6,
                uint8_t AQuotedNext = 58) {
  return MakeMessage6(AType, ACode, AWord2,
                      Concat({Ip6Header(ARequest.size(), AQuotedTo, AQuotedNext),
                              TIdBytes(ARequest.begin(), ARequest.begin() + static_cast<long>(AQuoteLen))}));
}

// Where fields lie: in an echo message, and behind an error's 8-byte header and quoted IPv6 header.
constexpr size_t kIdAt = 4, kSeqAt = 6, kQuotedIdAt = 8 + 40 + 4;

enum class Verdict { Answers, PassedOver, TooLong };

struct Case6 {
  const char* name;
  std::function<TIdBytes(const TIdBytes& ARequest)> make;
  Verdict verdict = Verdict::Answers;
  TReplyStatusTypes status = rsError;  // of an answer
  const char* msg = "";                // of an answer
  std::array<uint8_t, 16> source = kProbePeer6;
};

void PrintTo(const Case6& ACase, std::ostream* AOut) { *AOut << ACase.name; }

std::vector<Case6> Cases6() {
  using Q = const TIdBytes&;
  const TIdBytes otherId = {uint8_t(kOtherId), uint8_t(kOtherId >> 8)};
  const TIdBytes otherSeq = {uint8_t(kSeq + 1), uint8_t((kSeq + 1) >> 8)};
  return {
      {"echo_reply", [](Q q) { return EchoReply6(q); }, Verdict::Answers, rsEcho, "Echo"},
      {"echo_reply_from_a_third_address", [](Q q) { return EchoReply6(q); }, Verdict::PassedOver, rsError, "",
       kThirdHost6},
      {"echo_reply_other_identifier", [=](Q q) { return Poke(EchoReply6(q), kIdAt, otherId); }, Verdict::PassedOver},
      {"echo_reply_other_number", [=](Q q) { return Poke(EchoReply6(q), kSeqAt, otherSeq); }, Verdict::PassedOver},
      {"echo_reply_with_another_stamp", [](Q q) { return Poke(EchoReply6(q), 8, {0x5A}); }, Verdict::PassedOver},
      // Our own request, looped back when we ping this machine.
      {"our_echo_request", [](Q q) { return q; }, Verdict::PassedOver},
      {"address_unreachable", [](Q q) { return Error6(1, 3, q, 32); }, Verdict::Answers, rsErrorUnreachable,
       "Address unreachable"},
      // From a router on the way: an error may come from anywhere.
      {"no_route_from_a_router", [](Q q) { return Error6(1, 0, q, 32); }, Verdict::Answers, rsErrorUnreachable,
       "No route to destination", kThirdHost6},
      {"packet_too_big", [](Q q) { return Error6(2, 0, q, 32, {0, 0, 0x05, 0x00}); }, Verdict::Answers,
       rsErrorPacketTooBig, "Packet Too Big (MTU 1280)"},
      {"hop_limit_exceeded", [](Q q) { return Error6(3, 0, q, 32); }, Verdict::Answers, rsErrorTTLExceeded,
       "hop limit exceeded in transit", kThirdHost6},
      {"parameter_problem", [](Q q) { return Error6(4, 0, q, 32, {0, 0, 0, 6}); }, Verdict::Answers,
       rsErrorParameter, "Parameter Problem: Erroneous header field (offset 6)"},
      {"error_quoting_another_identifier", [=](Q q) { return Poke(Error6(3, 0, q, 32), kQuotedIdAt, otherId); },
       Verdict::PassedOver},
      {"error_quoting_another_destination", [](Q q) { return Error6(3, 0, q, 32, {0, 0, 0, 0}, kThirdHost6); },
       Verdict::PassedOver},
      {"error_quoting_udp", [](Q q) { return Error6(1, 4, q, 32, {0, 0, 0, 0}, kProbePeer6, 17); },
       Verdict::PassedOver},
      // Only the echo header: anybody on this machine knows those numbers.
      {"error_quoting_8_bytes", [](Q q) { return Error6(3, 0, q, 8); }, Verdict::PassedOver},
      // Messages of the link that carry our numbers where an echo has them.
      {"neighbour_solicitation", [](Q) { return MakeMessage6(135, 0, SeqWord(kSeq), TIdBytes(40, 0)); },
       Verdict::PassedOver},
      {"router_advertisement", [](Q) { return MakeMessage6(134, 0, SeqWord(kSeq), TIdBytes(8, 0)); },
       Verdict::PassedOver},
      {"listener_query", [](Q) { return MakeMessage6(130, 0, SeqWord(kSeq), TIdBytes(16, 0)); },
       Verdict::PassedOver},
      // Longer than the buffer: our whole request quoted behind our IPv6
      // header is 8 bytes too long, as in IPv4; a longer echo is no echo of ours.
      {"error_quoting_all_of_our_request", [](Q q) { return Error6(1, 3, q, q.size()); }, Verdict::TooLong},
      {"echo_reply_with_more_behind_it", [](Q q) { return EchoReply6(q, TIdBytes(48, 'x')); }, Verdict::PassedOver},
  };
}

class DecodeTable6 : public ::testing::TestWithParam<Case6> {};

TEST_P(DecodeTable6, JudgesAndFillsTheRecordAsTheMessageSays) {
  const Case6& c = GetParam();
  TClientProbe client;
  client.SetRequest6(kSeq, client.Clock() - kStampAge, RequestPayload(32));
  client.SetArrival6(c.source, c.source == kProbePeer6 ? "fd00:198:18::2" : "fd00:198:18:9::9", "fd00:198:18::1",
                     kHops);
  client.Receive({}, kBuffer6);
  TReplyStatus& r = client.ReplyStatus();
  r.SetMsg("previous");
  r.SetFromIpAddress("previous");
  const TIdBytes message = c.make(client.Request());
  const auto length = static_cast<uint32_t>(message.size());

  EXPECT_EQ(client.AnswersRequest(message.data(), length), c.verdict != Verdict::PassedOver);
  switch (c.verdict) {
    case Verdict::PassedOver:
      EXPECT_FALSE(client.TakeDatagram(message.data(), length));
      EXPECT_EQ(r.FromIpAddress(), "previous");
      EXPECT_EQ(r.Msg(), "previous");
      break;
    case Verdict::TooLong:
      try {
        client.TakeDatagram(message.data(), length);
        ADD_FAILURE() << "no exception";
      } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), Id_WSAEMSGSIZE);
      }
      EXPECT_EQ(client.TooLongAnswer().From, "fd00:198:18::2");
      EXPECT_EQ(client.TooLongAnswer().Type, message[0]);
      EXPECT_EQ(client.TooLongAnswer().Code, message[1]);
      break;
    case Verdict::Answers:
      ASSERT_TRUE(client.TakeDatagram(message.data(), length));
      EXPECT_EQ(r.ReplyStatusType(), c.status);
      EXPECT_EQ(r.Msg(), c.msg);
      EXPECT_EQ(r.MsgType(), message[0]);
      EXPECT_EQ(r.MsgCode(), message[1]);
      EXPECT_EQ(r.FromIpAddress(), c.source == kProbePeer6 ? "fd00:198:18::2" : "fd00:198:18:9::9");
      EXPECT_EQ(r.ToIpAddress(), "fd00:198:18::1");
      EXPECT_EQ(r.TimeToLive(), kHops) << "the hop limit stands where IPv4 shows the time to live";
      EXPECT_EQ(r.SequenceId(), kSeq);
      EXPECT_EQ(r.MsRoundTripTime(), kStampAge);
      EXPECT_EQ(r.BytesReceived(), static_cast<int32_t>(length) - (c.status == rsEcho ? 16 : 8));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, DecodeTable6, ::testing::ValuesIn(Cases6()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace v6

TEST(Decode, ReplyDataHoldsStampAndDataOneCharacterPerByte) {
  TClientProbe client;
  client.SetRequest(kSeq, 0xE9, {'0', 0xFF});
  const TIdBytes d = Echo(0, client.Request());
  client.Receive(d, d.size());
  ASSERT_TRUE(client.ReadReply(static_cast<uint32_t>(d.size())));
  EXPECT_EQ(client.ReplyData(), std::string("\xC3\xA9\0\0\0\0\0\0\0" "0\xC3\xBF", 12));
}

TEST(Decode, NothingReceivedIsTheTimeOutCase) {
  TClientProbe client;
  client.SetSeqNo(41);
  client.Receive({}, 46);
  client.StartWaitAgo(kWaitAge);
  ASSERT_TRUE(client.ReadReply(0));
  const TReplyStatus& r = client.ReplyStatus();
  EXPECT_EQ(r.ReplyStatusType(), rsTimeOut);
  EXPECT_EQ(r.BytesReceived(), 0);
  EXPECT_EQ(r.FromIpAddress(), "0.0.0.0");
  EXPECT_EQ(r.ToIpAddress(), "0.0.0.0");
  EXPECT_EQ(r.MsgType(), 0);
  EXPECT_EQ(r.TimeToLive(), 0);
  EXPECT_EQ(r.SequenceId(), 41);
  EXPECT_EQ(r.Msg(), "");  // a new client has no earlier text
  EXPECT_EQ(r.MsRoundTripTime(), kWaitAge);
}

// Only echo replies and the errors that can concern a ping are decoded:
// every other type, echo requests and router advertisements among them, is
// passed over without a failure, however much of our request it carries.
TEST(Decode, OnlyTypesThatCanAnswerAreDecoded) {
  const std::pair<uint8_t, TReplyStatusTypes> table[] = {{0, rsEcho},      {3, rsErrorUnreachable},
                                                          {4, rsSourceQuench}, {5, rsRedirect},
                                                          {11, rsErrorTTLExceeded}, {12, rsErrorParameter}};
  for (int type = 0; type < 256; ++type) {
    TClientProbe client;
    client.SetRequest(kSeq, client.Clock(), RequestPayload(32));
    const TIdBytes d = Error(static_cast<uint8_t>(type), 0, client.Request(), 16);
    client.Receive(d, 68);
    const auto* row = std::find_if(std::begin(table), std::end(table), [&](auto& p) { return p.first == type; });
    bool answered = true;
    ASSERT_NO_THROW(answered = client.ReadReply(static_cast<uint32_t>(d.size()))) << type;
    // An error quoting our request answers it; an echo message made of it does not echo it.
    EXPECT_EQ(answered, row != std::end(table) && type != 0) << type;
    EXPECT_EQ(client.ReplyStatus().ReplyStatusType(), row == std::end(table) ? rsError : row->second) << type;
  }
}

TEST(Decode, MessageTexts) {
  struct Row {
    uint8_t type, code;
    const char* text;  // nullptr: none listed
  } rows[] = {
      {0, 9, "Echo"},
      {3, 0, "net unreachable;"},
      {3, 4, "Fragmentation Needed and Don't Fragment was Set"},
      {3, 15, "Precedence cutoff in effect"},
      {3, 16, nullptr},
      {4, 7, "Source Quench Message"},
      {5, 3, "Redirect datagrams for the Type of Service and Host."},
      {11, 1, "fragment reassembly time exceeded."},
      {11, 2, nullptr},
      {17, 0, "Address Mask Request"},
      {18, 0, "Address Mask Request"},
      {30, 1, "No route for Outbound Packet; packet discarded"},
      {30, 2, nullptr},
      {31, 11, "Unknown mandatory transport option present"},
      {31, 12, nullptr},
      {40, 5, "Need Authorization"},
      {40, 6, nullptr},
      {33, 0, "IPv6 Where-Are-You"},
      {39, 1, "SKIP"},
  };
  for (const Row& row : rows) {
    std::string text = "unset";
    EXPECT_EQ(IcmpMessageText(row.type, row.code, 0, text), row.text != nullptr) << int(row.type) << "/" << int(row.code);
    if (row.text) {
      EXPECT_EQ(text, row.text);
    }
  }
}

}  // namespace
