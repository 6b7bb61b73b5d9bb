// Internet checksum (RFC 1071) as the socket service computes and stores it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "BytesText.h"
#include "IdStack.h"

namespace {

struct StackUse {
  StackUse() { TIdStack::IncUsage(); }
  ~StackUse() { TIdStack::DecUsage(); }
  TIdStack& stack() { return TIdStack::Instance(); }
};

struct ChecksumCase {
  const char* name;
  TIdBytes data;
  uint8_t wireHi, wireLo;  // the checksum as it must stand on the wire
};

// A case shows as its name, not as the bytes of the struct.
void PrintTo(const ChecksumCase& ACase, std::ostream* AOut) { *AOut << ACase.name; }

class ChecksumTable : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(ChecksumTable, StoresTheNetworkOrderChecksum) {
  StackUse use;
  const ChecksumCase& c = GetParam();
  // CalcCheckSum gives the host-order value; stored low byte first it is the wire checksum.
  const uint16_t sum = use.stack().CalcCheckSum(c.data);
  EXPECT_EQ(sum & 0xFF, c.wireHi) << c.name;
  EXPECT_EQ(sum >> 8, c.wireLo) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, ChecksumTable,
    ::testing::Values(
        // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2, checksum 220d.
        ChecksumCase{"rfc1071", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x22, 0x0d},
        ChecksumCase{"empty", {}, 0xff, 0xff},
        ChecksumCase{"all_zero", TIdBytes(26, 0), 0xff, 0xff},
        // Odd length: the last byte is the high-order byte of a word padded with zero.
        ChecksumCase{"odd_length", {0x00, 0x01, 0xf2}, 0x0d, 0xfe},
        ChecksumCase{"single_byte", {0x12}, 0xed, 0xff},
        // An echo request with id 0x1234, seq 1 and no data: 0800 0000 1234 0001.
        ChecksumCase{"echo_request", {0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01}, 0xe5, 0xca},
        // Carries beyond 16 bits are folded back in.
        ChecksumCase{"carries", TIdBytes(8, 0xff), 0x00, 0x00}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Checksum, WrittenChecksumVerifiesToZero) {
  StackUse use;
  for (size_t len : {8u, 9u, 26u, 27u, 1040u, 70001u}) {
    TIdBytes msg(len);
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(i * 37 + 11);
    msg[2] = msg[3] = 0;
    use.stack().WriteChecksum(Id_INVALID_SOCKET, msg, 2, "198.18.0.2", 0, Id_IPv4);
    EXPECT_EQ(use.stack().CalcCheckSum(msg), 0) << "length " << len;
  }
}

TEST(Checksum, WriteChecksumRefusesWhatItCannotDo) {
  StackUse use;
  TIdBytes msg(8, 0);
  // ICMPv6's sum covers the IPv6 addresses: the kernel writes it, and the
  // message is left as it is.
  TIdBytes msg6 = {128, 0, 0, 0, 1, 2, 3, 4};
  use.stack().WriteChecksum(0, msg6, 2, "::1", 0, Id_IPv6);
  EXPECT_EQ(Hex(msg6), Hex(TIdBytes{128, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_THROW(use.stack().WriteChecksum(0, msg, 2, "::1", 0, static_cast<TIdIPVersion>(7)), EIdIPVersionUnsupported);
  for (int32_t offset : {-1, 7, 8, 1 << 30})
    EXPECT_THROW(use.stack().WriteChecksum(0, msg, offset, "198.18.0.2", 0, Id_IPv4), EIdException) << offset;
  EXPECT_EQ(Hex(msg), Hex(TIdBytes(8, 0)));
}

TEST(Checksum, StackIsCreatedByFirstUseAndFreedByLast) {
  const int before = TIdStack::UsageCount();
  {
    StackUse a;
    StackUse b;
    EXPECT_EQ(TIdStack::UsageCount(), before + 2);
    EXPECT_NO_THROW(TIdStack::Instance());
  }
  EXPECT_EQ(TIdStack::UsageCount(), before);
  if (before == 0) {
    EXPECT_THROW(TIdStack::Instance(), EIdException);
  }
}

}  // namespace
