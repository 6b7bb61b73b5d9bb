// The echo client's settings and the request it builds, without a socket.
#include <gtest/gtest.h>

#include <ostream>

#include "BytesText.h"
#include "ClientProbe.h"

namespace {

TEST(ClientSettings, DefaultsOnCreation) {
  TClientProbe c;
  EXPECT_EQ(c.Host(), "");
  EXPECT_EQ(c.Port(), 0);
  EXPECT_EQ(c.Protocol(), 1);
  EXPECT_EQ(c.ProtocolIPv6(), 58);
  EXPECT_EQ(c.IPVersion(), Id_IPv4);
  EXPECT_EQ(c.ReceiveTimeout(), 5000);
  EXPECT_EQ(c.PacketSize(), 32);
  EXPECT_EQ(c.SeqNo(), 3489);
  EXPECT_FALSE(c.OnReply);
  EXPECT_EQ(c.ReplyStatus().ReplyStatusType(), rsEcho);
  EXPECT_EQ(c.ReplyStatus().Msg(), "");
}

TEST(ClientSettings, PacketSizeIsClamped) {
  TClientProbe c;
  for (auto [in, out] : {std::pair{-5, 0}, {0, 0}, {1, 1}, {1024, 1024}, {1025, 1024}, {5000, 1024}}) {
    c.SetPacketSize(in);
    EXPECT_EQ(c.PacketSize(), out) << in;
  }
}

struct RequestCase {
  const char* name;
  std::string payload;
  int32_t packetSize;
  TIdBytes expectedPayload;
};

void PrintTo(const RequestCase& ACase, std::ostream* AOut) { *AOut << ACase.name; }

class RequestLayout : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestLayout, HeaderStampAndCutPayload) {
  const RequestCase& rc = GetParam();
  TClientProbe c;
  c.SetPacketSize(rc.packetSize);
  c.BuildRequest(rc.payload);
  const TIdBytes& req = c.Request();
  ASSERT_EQ(req.size(), 16 + rc.expectedPayload.size());
  EXPECT_EQ(c.ReceiveBufferBytes().size(), req.size() + 20);
  EXPECT_EQ(req[0], 8);
  EXPECT_EQ(req[1], 0);
  EXPECT_EQ(req[2], 0);  // the checksum is written when the request is sent
  EXPECT_EQ(req[3], 0);
  const uint16_t pid = static_cast<uint16_t>(CurrentProcessId());
  EXPECT_EQ(req[4], pid & 0xFF);
  EXPECT_EQ(req[5], pid >> 8);
  EXPECT_EQ(req[6], 0xA1);  // 3489, least significant byte first
  EXPECT_EQ(req[7], 0x0D);
  EXPECT_EQ(BytesToUInt64(req, 8), c.Clock());  // the stamp: the client's clock
  EXPECT_EQ(Hex(TIdBytes(req.begin() + 16, req.end())), Hex(rc.expectedPayload));
}

// Without a clock of its own the client stamps with the machine's.
TEST(ClientSettings, StampComesFromTicks64ByDefault) {
  TClientProbe c;
  c.SetTickSource(nullptr);
  const uint64_t before = Ticks64();
  c.BuildRequest("0123456789");
  const uint64_t after = Ticks64();
  const uint64_t stamp = BytesToUInt64(c.Request(), 8);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TIdBytes Ascii(const std::string& s) { return TIdBytes(s.begin(), s.end()); }

INSTANTIATE_TEST_SUITE_P(
    Payloads, RequestLayout,
    ::testing::Values(RequestCase{"window", "0123456789", 32, Ascii("0123456789")},
                      RequestCase{"cut", std::string(40, 'a'), 32, TIdBytes(32, 'a')},
                      RequestCase{"empty", "", 32, {}},
                      RequestCase{"size0", "0123456789", 0, {}},
                      // U+00E9 fits one byte; U+6C49 and U+1F600 (two code units) do not.
                      RequestCase{"eightbit", "a\xC3\xA9\xE6\xB1\x89\xF0\x9F\x98\x80", 32,
                                  {'a', 0xE9, 0x3F, 0x3F, 0x3F}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ClientSettings, ReceiveBeforeAnyRequestTimesOutAtOnce) {
  TClientProbe c;
  // At once: well within the time-out it was given, however busy the machine.
  constexpr int32_t timeout = 10000;
  const uint64_t start = Ticks64();
  TReplyStatus& r = c.TIdCustomIcmpClient::Receive(timeout);
  EXPECT_LT(Ticks64() - start, static_cast<uint64_t>(timeout));
  EXPECT_EQ(&r, &c.ReplyStatus());
  EXPECT_EQ(r.ReplyStatusType(), rsTimeOut);
}

TEST(Resolve, NamesThatNeedNoResolver) {
  TClientProbe c;  // holds a use of the socket service
  TIdStack& stack = TIdStack::Instance();
  for (const char* host : {"localhost", "LOCALHOST", "LocalHost"}) EXPECT_EQ(stack.ResolveHost(host, Id_IPv4), "127.0.0.1");
  for (const char* host : {"198.18.0.2", "127.0.0.1", "0.0.0.0"}) EXPECT_EQ(stack.ResolveHost(host, Id_IPv4), host);
  try {
    stack.ResolveHost("", Id_IPv4);
    FAIL() << "an empty host text resolved";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), Id_WSAHOST_NOT_FOUND);
    EXPECT_EQ(std::string(e.what()).rfind("Socket Error # 11001\n", 0), 0u) << e.what();
  }
}

// Address texts of either family need no resolver: each gives its address
// in short form and its family, as the user may write it.
TEST(Resolve, AddressTextsOfEitherFamily) {
  TClientProbe c;
  TIdStack& stack = TIdStack::Instance();
  struct TCase {
    const char* Host;
    const char* Address;
    TIdIPVersion Version;
  };
  const TCase cases[] = {
      {"198.18.0.2", "198.18.0.2", Id_IPv4},
      {"localhost", "127.0.0.1", Id_IPv4},
      {"::1", "::1", Id_IPv6},
      {"[::1]", "::1", Id_IPv6},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", Id_IPv6},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", Id_IPv6},  // the first longest run of zeros
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", Id_IPv6},  // one zero field stays
      {"fe80::1%lo", "fe80::1%lo", Id_IPv6},
      {"[fe80::0001%lo]", "fe80::1%lo", Id_IPv6},
  };
  for (const TCase& t : cases) {
    TIdIPVersion version = t.Version == Id_IPv4 ? Id_IPv6 : Id_IPv4;
    EXPECT_EQ(stack.ResolveHostOfAnyFamily(t.Host, version, nullptr), t.Address) << t.Host;
    EXPECT_EQ(version, t.Version) << t.Host;
    EXPECT_EQ(stack.ResolveHost(t.Host, t.Version), t.Address) << t.Host;
  }
  EXPECT_EQ(stack.ResolveHost("LOCALHOST", Id_IPv6), "::1");
  // Not an address of the family asked for, and no name either.
  for (const char* host : {"[198.18.0.2]", "[::1", "::1]", "fe80::1%", "[]", "198.18.0.2"})
    EXPECT_THROW(stack.ResolveHost(host, Id_IPv6), EIdSocketError) << host;
  for (const char* host : {"::1", "[::1]", "a:b"}) EXPECT_THROW(stack.ResolveHost(host, Id_IPv4), EIdSocketError) << host;
}

TEST(Elapsed, WrapsModulo64BitsAndKeepsTheLow32) {
  EXPECT_EQ(ElapsedBetween(100, 150), 50u);
  EXPECT_EQ(ElapsedBetween(UINT64_MAX - 9, 10), 20u);
  EXPECT_EQ(ElapsedBetween(0, 0x1'0000'0005ull), 5u);
}

}  // namespace
