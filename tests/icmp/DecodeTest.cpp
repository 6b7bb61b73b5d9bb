// Reply decoding: crafted datagrams in, reply record out.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>

#include "BytesText.h"
#include "ClientProbe.h"

namespace {

constexpr uint16_t kSeq = 3489;
constexpr uint32_t kStampAge = 25;  // ms between building the request and decoding its answer
constexpr uint32_t kWaitAge = 7;    // ms since the wait began

// The quoted start of our own request, as an ICMP error message carries it:
// its IPv4 header (AQuotedHeaderLen bytes), then AQuoteLen bytes of the request.
TIdBytes Quote(uint16_t ASeq, size_t AQuoteLen, uint8_t AQuotedHeaderLen = 20, uint16_t AId = kProbeEchoId) {
  TIdBytes q = {uint8_t(0x40 | (AQuotedHeaderLen / 4)), 0, 0, 48, 0, 0, 0, 0, 1, 1, 0, 0, 198, 18, 0, 1, 198, 18, 0, 2};
  q.resize(AQuotedHeaderLen, 0x01);
  TIdBytes request = Concat({{8, 0, 0x12, 0x34}, SeqWord(ASeq, AId), Stamp(Ticks64() - kStampAge), TIdBytes(32, 'x')});
  request.resize(AQuoteLen);
  return Concat({q, request});
}

TIdBytes Echo(uint8_t AType, uint16_t ASeq, const std::string& AData = "0123456789", uint8_t AHeaderLen = 20,
              uint16_t AId = kProbeEchoId) {
  TIdBytes body = Stamp(Ticks64() - kStampAge);
  body.insert(body.end(), AData.begin(), AData.end());
  return MakeDatagram(AType, 0, SeqWord(ASeq, AId), body, AHeaderLen);
}

constexpr uint16_t kOtherId = 0x1357;  // another pinger's identifier

enum class Outcome { Match, Foreign, Throws };
enum class Rtt { Stamp, WaitStart, Unchanged };

struct DecodeCase {
  const char* name;
  std::function<TIdBytes()> make;  // built when the case runs: stamps are taken from the clock
  size_t bufferLen = 46;  // the receive buffer of the window's 26-byte request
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

std::vector<DecodeCase> Cases() {
  std::vector<DecodeCase> v;
  auto add = [&](DecodeCase c) { v.push_back(std::move(c)); };
  add({.name = "echo_reply", .make = [] { return Echo(0, kSeq); }, .msg = "Echo", .bytesReceived = 10, .rtt = Rtt::Stamp,
       .replyDataChars = 18});
  add({.name = "echo_request_with_our_number", .make = [] { return Echo(8, kSeq); }, .msg = "Echo", .bytesReceived = 10,
       .rtt = Rtt::Stamp});
  add({.name = "echo_reply_foreign_number", .make = [] { return Echo(0, kSeq + 1, "abc"); }, .outcome = Outcome::Foreign,
       .status = rsEcho, .replyDataChars = 18});
  // Another pinger (or another copy of this program) runs the same numbers under its own identifier.
  add({.name = "echo_reply_other_identifier", .make = [] { return Echo(0, kSeq, "abc", 20, kOtherId); },
       .outcome = Outcome::Foreign, .status = rsEcho, .replyDataChars = 18});
  add({.name = "unreachable_quoting_other_identifier",
       .make = [] { return MakeDatagram(3, 1, {0, 0, 0, 0}, Quote(kSeq, 16, 20, kOtherId)); }, .bufferLen = 68,
       .outcome = Outcome::Foreign, .status = rsErrorUnreachable});
  // 20 + 8 + 20 + 16 = 64 bytes into the 68-byte buffer of a request with 32 data bytes.
  add({.name = "unreachable_quoting_16_bytes", .make = [] { return MakeDatagram(3, 1, {0, 0, 0, 0}, Quote(kSeq, 16)); },
       .bufferLen = 68, .status = rsErrorUnreachable, .msg = "host unreachable;", .bytesReceived = 36,
       .rtt = Rtt::Stamp});
  add({.name = "unreachable_quoting_other_number", .make = [] { return MakeDatagram(3, 1, {0, 0, 0, 0}, Quote(kSeq - 1, 16)); },
       .bufferLen = 68, .outcome = Outcome::Foreign, .status = rsErrorUnreachable});
  add({.name = "unreachable_port_has_no_text", .make = [] { return MakeDatagram(3, 3, {0, 0, 0, 0}, Quote(kSeq, 16)); },
       .bufferLen = 68, .status = rsErrorUnreachable, .bytesReceived = 36, .rtt = Rtt::Stamp});
  // Only the 8 bytes that RFC 792 promises: the number is there, the stamp is not.
  add({.name = "ttl_exceeded_quoting_8_bytes", .make = [] { return MakeDatagram(11, 0, {0, 0, 0, 0}, Quote(kSeq, 8)); },
       .bufferLen = 68, .status = rsErrorTTLExceeded, .msg = "time to live exceeded in transit", .bytesReceived = 28,
       .rtt = Rtt::WaitStart});
  add({.name = "error_ending_before_the_number", .make = [] { return MakeDatagram(11, 0, {0, 0, 0, 0}, Quote(kSeq, 7)); },
       .bufferLen = 68, .outcome = Outcome::Foreign, .status = rsErrorTTLExceeded});
  add({.name = "error_without_a_quote", .make = [] { return MakeDatagram(4, 0, {0, 0, 0, 0}, {}); },
       .outcome = Outcome::Foreign, .status = rsSourceQuench});
  // A quoted header length that points beyond the received bytes.
  add({.name = "error_quoting_long_header", .make = [] { return MakeDatagram(3, 1, {0, 0, 0, 0}, Quote(kSeq, 4, 60)); },
       .bufferLen = 120, .outcome = Outcome::Foreign, .status = rsErrorUnreachable});
  add({.name = "redirect_host", .make = [] { return MakeDatagram(5, 1, {198, 18, 7, 9}, Quote(kSeq, 16)); }, .bufferLen = 68,
       .status = rsRedirect, .msg = "Redirect datagrams for the Host.", .bytesReceived = 36, .rtt = Rtt::Stamp,
       .redirectTo = "198.18.7.9"});
  add({.name = "redirect_unknown_code", .make = [] { return MakeDatagram(5, 4, {198, 18, 7, 10}, Quote(kSeq, 16)); },
       .bufferLen = 68, .status = rsRedirect, .bytesReceived = 36, .rtt = Rtt::Stamp, .redirectTo = "198.18.7.10"});
  add({.name = "parameter_problem", .make = [] { return MakeDatagram(12, 0, {12, 0, 0, 0}, Quote(kSeq, 16)); },
       .bufferLen = 68, .status = rsErrorParameter, .msg = "Parameter Problem (offset 12)", .bytesReceived = 36,
       .rtt = Rtt::Stamp});
  add({.name = "timestamp_reply", .make = [] { return MakeDatagram(14, 0, SeqWord(kSeq), TIdBytes(12, 0)); },
       .status = rsTimeStamp, .msg = "Timestamp", .bytesReceived = 12, .rtt = Rtt::WaitStart});
  add({.name = "conversion_code_0", .make = [] { return MakeDatagram(31, 0, {0, 0, 0, 0}, Quote(kSeq, 16)); },
       .bufferLen = 68, .status = rsErrorDatagramConversion, .msg = "Unknown or unspecified error",
       .bytesReceived = 36, .rtt = Rtt::Stamp});
  add({.name = "security_code_9_has_no_text", .make = [] { return MakeDatagram(40, 9, {0, 0, 0, 0}, Quote(kSeq, 16)); },
       .bufferLen = 68, .status = rsErrorSecurityFailure, .bytesReceived = 36, .rtt = Rtt::Stamp});
  add({.name = "router_advertisement", .make = [] { return MakeDatagram(9, 0, SeqWord(kSeq), {}); },
       .outcome = Outcome::Throws, .status = rsError, .msg = "Non-echo type response received"});
  add({.name = "type_255", .make = [] { return MakeDatagram(255, 0, SeqWord(kSeq), {}); }, .outcome = Outcome::Throws,
       .status = rsError, .msg = "Non-echo type response received"});
  add({.name = "27_bytes", .make = [] { return MakeDatagram(0, 0, SeqWord(kSeq), {}); }, .outcome = Outcome::Throws,
       .status = rsError, .msg = "Not enough bytes received", .bytesRead = 27});
  // Header and ICMP header only: no stamp arrived, so the wait's start stands in for it.
  add({.name = "28_bytes", .make = [] { return MakeDatagram(0, 0, SeqWord(kSeq), {}); }, .msg = "Echo",
       .bytesReceived = -8, .rtt = Rtt::WaitStart, .replyDataChars = 18});
  add({.name = "24_byte_header", .make = [] { return Echo(0, kSeq, "0123456789", 24); }, .bufferLen = 46, .msg = "Echo",
       .bytesReceived = 10, .rtt = Rtt::Stamp, .replyDataChars = 14, .bytesRead = 46});
  add({.name = "24_byte_header_31_bytes", .make = [] { return Echo(0, kSeq, "", 24); }, .outcome = Outcome::Throws,
       .status = rsError, .msg = "Not enough bytes received", .bytesRead = 31});
  // Header options push the stamp past the buffer's end: it cannot be read.
  add({.name = "36_byte_header", .make = [] { return Echo(0, kSeq, "", 36); }, .bufferLen = 46, .msg = "Echo",
       .bytesReceived = 10, .rtt = Rtt::WaitStart, .replyDataChars = 2, .bytesRead = 46});
  add({.name = "60_byte_header", .make = [] { return Echo(0, kSeq, "", 60); }, .outcome = Outcome::Throws, .status = rsError,
       .msg = "Not enough bytes received", .bytesRead = 46});
  add({.name = "header_length_below_20", .make = [] { auto d = Echo(0, kSeq); d[0] = 0x42; return d; },
       .outcome = Outcome::Foreign, .status = rsError});
  // Header length 8: the ICMP header it points to is the IPv4 header's own
  // TTL and addresses, whose bytes happen to read as an echo reply of ours.
  add({.name = "header_length_8_posing_as_our_reply",
       .make = [] {
         TIdBytes d = Echo(0, kSeq);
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
  client.SetSeqNo(kSeq);
  TReplyStatus& r = client.ReplyStatus();
  r.SetMsg("previous");
  r.SetBytesReceived(777);
  r.SetRedirectTo("previous");
  r.SetMsRoundTripTime(4242);
  r.SetFromIpAddress("previous");
  const TIdBytes datagram = c.make();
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
      EXPECT_GE(r.MsRoundTripTime(), kStampAge);
      EXPECT_LE(r.MsRoundTripTime(), kStampAge + 3);
      break;
    case Rtt::WaitStart:
      EXPECT_GE(r.MsRoundTripTime(), kWaitAge);
      EXPECT_LE(r.MsRoundTripTime(), kWaitAge + 3);
      break;
    case Rtt::Unchanged:
      EXPECT_EQ(r.MsRoundTripTime(), 4242u);
      break;
  }
  if (c.outcome == Outcome::Match) {
    EXPECT_EQ(r.FromIpAddress(), "198.18.0.2");
    EXPECT_EQ(r.ToIpAddress(), "198.18.0.1");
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
  const struct {
    const char* name;
    TIdBytes datagram;
    Verdict verdict;
  } cases[] = {
      // The system's ping beside us: 84-byte replies carrying its own identifier.
      {"other_pingers_reply_with_our_number", Echo(0, kSeq, std::string(48, 'p'), 20, kOtherId), PassedOver},
      {"other_pingers_reply_with_another_number", Echo(0, kSeq + 7, std::string(48, 'p'), 20, kOtherId), PassedOver},
      {"port_unreachable_for_someones_udp", MakeDatagram(3, 3, {0, 0, 0, 0}, udpQuote), PassedOver},
      {"long_router_advertisement", MakeDatagram(9, 0, {1, 2, 0, 30}, TIdBytes(40, 0)), PassedOver},
      {"long_unreachable_quoting_another_request", MakeDatagram(3, 1, {0, 0, 0, 0}, Quote(kSeq + 1, 26)), PassedOver},
      {"our_reply_grown_too_long", Echo(0, kSeq, std::string(48, 'x')), TooLong},
      {"unreachable_quoting_all_of_our_request", MakeDatagram(3, 1, {0, 0, 0, 0}, Quote(kSeq, 26)), TooLong},
      {"our_reply_that_fits", Echo(0, kSeq), Answers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TClientProbe client;
    client.SetSeqNo(kSeq);
    client.Receive({}, 46);
    client.ReplyStatus().SetMsg("previous");
    const auto length = static_cast<uint32_t>(c.datagram.size());
    EXPECT_EQ(client.AnswersRequest(c.datagram.data(), length), c.verdict != PassedOver);
    switch (c.verdict) {
      case PassedOver:
        EXPECT_FALSE(client.TakeDatagram(c.datagram.data(), length));
        EXPECT_EQ(client.ReplyStatus().Msg(), "previous");
        EXPECT_EQ(Hex(client.ReceiveBufferBytes()), Hex(TIdBytes(46, 0)));  // nothing of it was read
        break;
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

TEST(Decode, ReplyDataHoldsStampAndDataOneCharacterPerByte) {
  TClientProbe client;
  client.SetSeqNo(kSeq);
  const TIdBytes d = MakeDatagram(0, 0, SeqWord(kSeq), Concat({Stamp(0x00000000000000E9ull), {'0', 0xFF}}));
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
  EXPECT_GE(r.MsRoundTripTime(), kWaitAge);
  EXPECT_LE(r.MsRoundTripTime(), kWaitAge + 3);
}

TEST(Decode, EveryListedTypeHasItsStatus) {
  const std::pair<uint8_t, TReplyStatusTypes> table[] = {
      {0, rsEcho},          {8, rsEcho},           {3, rsErrorUnreachable},   {4, rsSourceQuench},
      {5, rsRedirect},      {11, rsErrorTTLExceeded}, {12, rsErrorParameter}, {13, rsTimeStamp},
      {14, rsTimeStamp},    {15, rsInfoRequest},   {16, rsInfoRequest},       {17, rsAddressMaskRequest},
      {18, rsAddressMaskRequest}, {30, rsTraceRoute}, {31, rsErrorDatagramConversion}, {32, rsMobileHostRedir},
      {33, rsIPv6WhereAreYou}, {34, rsIPv6IAmHere}, {35, rsMobileHostReg},   {36, rsMobileHostReg},
      {39, rsSKIP},         {40, rsErrorSecurityFailure}};
  for (int type = 0; type < 256; ++type) {
    TClientProbe client;
    client.SetSeqNo(kSeq);
    const TIdBytes d = MakeDatagram(static_cast<uint8_t>(type), 0, SeqWord(kSeq), Quote(kSeq, 16));
    client.Receive(d, 68);
    const auto* row = std::find_if(std::begin(table), std::end(table), [&](auto& p) { return p.first == type; });
    if (row == std::end(table)) {
      EXPECT_THROW(client.ReadReply(static_cast<uint32_t>(d.size())), EIdIcmpException) << type;
    } else {
      EXPECT_NO_THROW(client.ReadReply(static_cast<uint32_t>(d.size()))) << type;
      EXPECT_EQ(client.ReplyStatus().ReplyStatusType(), row->second) << type;
    }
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
