// Wire records: what they read from and write into a buffer, byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "BytesText.h"
#include "IdIcmpClient.h"
#include "IdRawHeaders.h"

namespace {

// An IPv4 header: version 4, the given length nibble, total length 84,
// id 0x1c46, flags DF, ttl 64, protocol ICMP, checksum 0xb1e6,
// 198.18.0.2 -> 198.18.0.1, then option bytes and an ICMP header.
TIdBytes Datagram(uint8_t lengthNibble) {
  // The nibble counts 32-bit words, so 5 states a 20-byte header and 6 states 24. Total length and
  // checksum stay the same for both values, and the buffer is shorter than the stated 84 bytes, so
  // these tests rely on reads that check neither field.
  TIdBytes d = {uint8_t(0x40 | lengthNibble), 0x00, 0x00, 0x54, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x01, 0xb1, 0xe6,
                198, 18, 0, 2, 198, 18, 0, 1};
  // Supplies the four bytes that nibble 6 promises. A nibble of 7 would state 28 bytes with no
  // option bytes behind it, so a new case needs its own branch here.
  if (lengthNibble == 6) d.insert(d.end(), {0x01, 0x01, 0x01, 0x00});  // NOP NOP NOP EOL
  // Code 5 differs from type 0, so swapped fields would show. The last two bytes, a1 0d, read low
  // byte first as 0x0da1, which is 3489.
  d.insert(d.end(), {0x00, 0x05, 0xab, 0xcd, 0x12, 0x34, 0xa1, 0x0d});  // echo reply id 0x1234 seq 3489
  return d;
}

// indexAfterIp must be four times the nibble, and options is the option word as read low byte
// first.
struct HeaderCase {
  const char* name;
  uint8_t nibble;
  uint32_t indexAfterIp;
  uint32_t options;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of the
// struct's raw bytes.
void PrintTo(const HeaderCase& ACase, std::ostream* AOut) { *AOut << ACase.name; }

class IPHeaderRead : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(IPHeaderRead, FieldsKeepTheirWireBytesAndIcmpFollowsTheStatedLength) {
  const HeaderCase& c = GetParam();
  const TIdBytes d = Datagram(c.nibble);
  TIdIPHdr ip;
  uint32_t index = 0;
  ip.ReadStruct(d, index);
  EXPECT_EQ(index, c.indexAfterIp);
  EXPECT_EQ(ip.ip_verlen(), 0x40 | c.nibble);
  // Low byte first, 00 54 becomes 0x5400, or 21504; the id, offset and checksum below follow the
  // same rule.
  EXPECT_EQ(ip.ip_len(), 21504);  // bytes 00 54, not converted
  EXPECT_EQ(ip.ip_id(), 0x461c);
  EXPECT_EQ(ip.ip_off(), 0x0040);
  EXPECT_EQ(ip.ip_ttl(), 64);
  EXPECT_EQ(ip.ip_p(), 1);
  EXPECT_EQ(ip.ip_sum(), 0xe6b1);
  EXPECT_EQ(ip.ip_src().s_b1(), 198);
  EXPECT_EQ(ip.ip_src().s_b4(), 2);
  EXPECT_EQ(DottedDecimal(ip.ip_src().s_l()), "198.18.0.2");
  EXPECT_EQ(DottedDecimal(ip.ip_dst().s_l()), "198.18.0.1");
  EXPECT_EQ(ip.ip_options(), c.options);

  TIdIPv4_ICMP packet;
  // The first read moved index past the IP header, so it must go back to 0 before the whole packet
  // is read.
  index = 0;
  packet.ReadStruct(d, index);
  EXPECT_EQ(index, c.indexAfterIp + 8);
  EXPECT_EQ(packet.icmp_hdr().icmp_type(), 0);
  EXPECT_EQ(packet.icmp_hdr().icmp_code(), 5);
  EXPECT_EQ(packet.icmp_hdr().icmp_sum(), 0xcdab);
  EXPECT_EQ(packet.icmp_hdr().icmp_hun().echo_id(), 0x3412);
  EXPECT_EQ(packet.icmp_hdr().icmp_hun().echo_seq(), 3489);
}

INSTANTIATE_TEST_SUITE_P(LengthNibble, IPHeaderRead,
                         ::testing::Values(HeaderCase{"no_options", 5, 20, 0},  // ip_options untouched
                                           HeaderCase{"one_option_word", 6, 24, 0x00010101}),
                         [](const auto& p) { return std::string(p.param.name); });

// The copy is written rather than the record that was read, so a field missed by CopyFrom would
// show as well as one missed by WriteStruct. Nibble 6 brings the option word into the round trip.
TEST(IPHeader, WriteThenReadReproducesTheBytes) {
  const TIdBytes d = Datagram(6);
  TIdIPHdr ip;
  uint32_t index = 0;
  ip.ReadStruct(d, index);
  TIdIPHdr copy;
  copy.CopyFrom(ip);
  TIdBytes out;
  index = 0;
  copy.WriteStruct(out, index);
  EXPECT_EQ(index, 24u);
  EXPECT_EQ(Hex(out), Hex(TIdBytes(d.begin(), d.begin() + 24)));
}

TEST(Records, ShortBuffersAreRefusedNotOverread) {
  const TIdBytes d = Datagram(5);
  // 19 is one byte short of the IP header; 27 holds that header but is one byte short of the
  // 8-byte ICMP header after it.
  for (size_t len : {0u, 19u, 27u}) {
    const TIdBytes cut(d.begin(), d.begin() + static_cast<long>(len));
    TIdIPv4_ICMP packet;
    uint32_t index = 0;
    EXPECT_THROW(packet.ReadStruct(cut, index), EIdException) << len;
  }
  TIdICMPTs ts;
  uint32_t index = 20;
  EXPECT_THROW(ts.ReadStruct(d, index), EIdException);  // 28 bytes: 12 from 20 do not fit
  // A bounds check on a 32-bit sum would wrap here: 4294967293 + 12 becomes 9, which seems to fit
  // in 28 bytes.
  index = UINT32_MAX - 2;
  EXPECT_THROW(ts.ReadStruct(d, index), EIdException);
}

TEST(IcmpHun, ViewsShareStorageAndTouchOnlyTheirOwnBytes) {
  TIdicmp_hun hun;
  // The sequence number is set before the identifier, so the first check below proves that writing
  // bytes 0 and 1 leaves bytes 2 and 3 alone.
  hun.Setecho_seq(0xbeef);
  hun.Setecho_id(0x1234);
  EXPECT_EQ(hun.echo_seq(), 0xbeef);
  EXPECT_EQ(hun.gateway_s_w1(), 0x1234);
  EXPECT_EQ(hun.frag_pad(), 0x1234);
  EXPECT_EQ(hun.frag_mtu(), 0xbeef);
  hun.Setgateway_s_w2(0x0d0c);
  EXPECT_EQ(hun.echo_id(), 0x1234);
  EXPECT_EQ(hun.echo_seq(), 0x0d0c);
  hun.Setgateway_s_l(0x04030201);
  EXPECT_EQ(hun.echo_id(), 0x0201);
  EXPECT_EQ(hun.echo_seq(), 0x0403);
  EXPECT_EQ(hun.gateway_s_b1(), 1);
  EXPECT_EQ(hun.gateway_s_b4(), 4);
  // The third byte goes from 03 to ff, turning 0x04030201 into 0x04ff0201.
  hun.Setgateway_s_b3(0xff);
  EXPECT_EQ(hun.gateway_s_l(), 0x04ff0201u);
  TIdBytes out;
  uint32_t index = 0;
  hun.WriteStruct(out, index);
  EXPECT_EQ(Hex(out), "01 02 ff 04");
}

TEST(IcmpHeader, WriteGrowsButNeverShortens) {
  TIdICMPHdr h;
  h.Seticmp_type(8);
  h.icmp_hun().Setecho_id(0x3412);
  h.icmp_hun().Setecho_seq(3489);
  // The checksum bytes are expected to stay 0, since the write stores the field as it stands and
  // computes nothing.
  const TIdBytes expected = {8, 0, 0, 0, 0x12, 0x34, 0xa1, 0x0d};

  TIdBytes empty;
  uint32_t index = 0;
  h.WriteStruct(empty, index);
  EXPECT_EQ(Hex(empty), Hex(expected));
  EXPECT_EQ(index, 8u);

  // 8 header bytes plus 18 that must survive the write.
  TIdBytes longer(26, 0x77);
  index = 0;
  h.WriteStruct(longer, index);
  EXPECT_EQ(longer.size(), 26u);
  EXPECT_EQ(Hex(TIdBytes(longer.begin(), longer.begin() + 8)), Hex(expected));
  EXPECT_EQ(Hex(TIdBytes(longer.begin() + 8, longer.end())), Hex(TIdBytes(18, 0x77)));

  // The size becomes 5 + 8 = 13, and bytes 3 and 4 are the gap.
  TIdBytes offset(3, 0x55);  // written past the end: the gap is zero-filled
  index = 5;
  h.WriteStruct(offset, index);
  EXPECT_EQ(offset.size(), 13u);
  EXPECT_EQ(offset[3], 0);
  EXPECT_EQ(offset[5], 8);
}

TEST(Timestamps, ReadAndWriteThreeWords) {
  TIdBytes d = {9, 9, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  TIdICMPTs ts;
  uint32_t index = 2;
  ts.ReadStruct(d, index);
  EXPECT_EQ(index, 14u);
  EXPECT_EQ(ts.otime(), 1u);
  EXPECT_EQ(ts.rtime(), 2u);
  EXPECT_EQ(ts.ttime(), 3u);
  TIdBytes out;
  index = 2;
  ts.WriteStruct(out, index);
  // Writing at index 2 left two zero bytes in front; they are set to 9 to match the input's prefix
  // before comparing.
  out[0] = out[1] = 9;
  EXPECT_EQ(Hex(out), Hex(d));
}

}  // namespace

// Every value of every byte, in each place, reads as the system's own
// dotted text of the same address.
TEST(DottedDecimal, EveryByteValueInEveryPlaceAsTheSystemWritesIt) {
  for (int place = 0; place < 4; ++place)
    for (unsigned value = 0; value < 256; ++value) {
      // Rebuilt for each value, so just one place differs from a base that mixes one-, two- and
      // three-digit numbers with a zero.
      uint8_t bytes[4] = {1, 20, 255, 0};
      bytes[place] = static_cast<uint8_t>(value);
      in_addr address{};
      // Copying the bytes keeps them in network order in memory, which is what inet_ntop expects.
      std::memcpy(&address.s_addr, bytes, 4);
      char expected[INET_ADDRSTRLEN] = {};
      ASSERT_NE(inet_ntop(AF_INET, &address, expected, sizeof expected), nullptr);
      ASSERT_EQ(DottedDecimal(address.s_addr), expected) << "byte " << place << " = " << value;
    }
}
