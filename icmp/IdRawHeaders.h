// IPv4 and ICMP wire records (RFC 791, RFC 792). Fields hold wire bytes:
// convert with TIdStack::NetworkToHost where a numeric value is needed.
#pragma once

#include "IdStruct.h"

// An IPv4 address as its four wire bytes.
class TIdInAddr : public TIdLongWord {
public:
  void CopyFrom(const TIdInAddr& ASource) { Sets_l(ASource.s_l()); }
};

// Second word of the ICMP header; the views share storage as drawn:
//  0      1      2      3
// +------+------+------+------+
// |   echo_id   |  echo_seq   |   echo request / reply
// | gateway_s_w1| gateway_s_w2|
// |  frag_pad   |  frag_mtu   |   destination unreachable, code 4
// +------+------+------+------+
// | gw_b1| gw_b2| gw_b3| gw_b4|   gateway_s_b1..4 (redirect; b1 is the
// +------+------+------+------+   parameter problem pointer)
// |        gateway_s_l        |
// +---------------------------+
class TIdicmp_hun : public TIdUnion {
public:
  TIdicmp_hun() { SetBytesLen(4); }

  uint16_t echo_id() const { return GetWord(0); }
  void Setecho_id(uint16_t v) { SetWord(0, v); }
  uint16_t echo_seq() const { return GetWord(2); }
  void Setecho_seq(uint16_t v) { SetWord(2, v); }
  uint8_t gateway_s_b1() const { return GetByte(0); }
  void Setgateway_s_b1(uint8_t v) { SetByte(0, v); }
  uint8_t gateway_s_b2() const { return GetByte(1); }
  void Setgateway_s_b2(uint8_t v) { SetByte(1, v); }
  uint8_t gateway_s_b3() const { return GetByte(2); }
  void Setgateway_s_b3(uint8_t v) { SetByte(2, v); }
  uint8_t gateway_s_b4() const { return GetByte(3); }
  void Setgateway_s_b4(uint8_t v) { SetByte(3, v); }
  uint16_t gateway_s_w1() const { return GetWord(0); }
  void Setgateway_s_w1(uint16_t v) { SetWord(0, v); }
  uint16_t gateway_s_w2() const { return GetWord(2); }
  void Setgateway_s_w2(uint16_t v) { SetWord(2, v); }
  uint32_t gateway_s_l() const { return GetLongWord(0); }
  void Setgateway_s_l(uint32_t v) { SetLongWord(0, v); }
  uint16_t frag_pad() const { return GetWord(0); }
  void Setfrag_pad(uint16_t v) { SetWord(0, v); }
  uint16_t frag_mtu() const { return GetWord(2); }
  void Setfrag_mtu(uint16_t v) { SetWord(2, v); }
};

// ICMP timestamp words (types 13, 14), read at the index given:
// +---------------+---------------+---------------+
// | otime (0..3)  | rtime (4..7)  | ttime (8..11) |
// +---------------+---------------+---------------+
class TIdICMPTs : public TIdStruct {
public:
  uint32_t BytesLen() const override { return 12; }
  void ReadStruct(const TIdBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TIdBytes& VBytes, uint32_t& VIndex) override;

  uint32_t otime() const { return Fotime; }
  void Setotime(uint32_t v) { Fotime = v; }
  uint32_t rtime() const { return Frtime; }
  void Setrtime(uint32_t v) { Frtime = v; }
  uint32_t ttime() const { return Fttime; }
  void Setttime(uint32_t v) { Fttime = v; }

private:
  uint32_t Fotime = 0;
  uint32_t Frtime = 0;
  uint32_t Fttime = 0;
};

// ICMP header:
//  0      1      2      3
// +------+------+-------------+
// | type | code |  checksum   |
// +------+------+-------------+
// |   icmp_hun (4 bytes)      |
// +---------------------------+
class TIdICMPHdr : public TIdStruct {
public:
  uint32_t BytesLen() const override { return 8; }
  void ReadStruct(const TIdBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TIdBytes& VBytes, uint32_t& VIndex) override;

  uint8_t icmp_type() const { return Ficmp_type; }
  void Seticmp_type(uint8_t v) { Ficmp_type = v; }
  uint8_t icmp_code() const { return Ficmp_code; }
  void Seticmp_code(uint8_t v) { Ficmp_code = v; }
  uint16_t icmp_sum() const { return Ficmp_sum; }
  void Seticmp_sum(uint16_t v) { Ficmp_sum = v; }
  TIdicmp_hun& icmp_hun() { return Ficmp_hun; }
  const TIdicmp_hun& icmp_hun() const { return Ficmp_hun; }

private:
  uint8_t Ficmp_type = 0;
  uint8_t Ficmp_code = 0;
  uint16_t Ficmp_sum = 0;
  TIdicmp_hun Ficmp_hun;
};

// IPv4 header as read at the start of a datagram:
//  0      1      2      3
// +------+------+-------------+
// |verlen| tos  |   ip_len    |   verlen: version << 4 | length in words
// +------+------+-------------+
// |    ip_id    |   ip_off    |
// +------+------+-------------+
// | ttl  |  p   |   ip_sum    |
// +------+------+-------------+
// |          ip_src           |
// +---------------------------+
// |          ip_dst           |
// +---------------------------+
// |  ip_options (first four option bytes, only when length > 20) |
// Reading leaves the index at the header length the datagram states, so the
// next record starts where the payload begins.
class TIdIPHdr : public TIdStruct {
public:
  uint32_t BytesLen() const override { return 24; }
  void ReadStruct(const TIdBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TIdBytes& VBytes, uint32_t& VIndex) override;
  void CopyFrom(const TIdIPHdr& ASource);

  uint8_t ip_verlen() const { return Fip_verlen; }
  void Setip_verlen(uint8_t v) { Fip_verlen = v; }
  uint8_t ip_tos() const { return Fip_tos; }
  void Setip_tos(uint8_t v) { Fip_tos = v; }
  uint16_t ip_len() const { return Fip_len; }
  void Setip_len(uint16_t v) { Fip_len = v; }
  uint16_t ip_id() const { return Fip_id; }
  void Setip_id(uint16_t v) { Fip_id = v; }
  uint16_t ip_off() const { return Fip_off; }
  void Setip_off(uint16_t v) { Fip_off = v; }
  uint8_t ip_ttl() const { return Fip_ttl; }
  void Setip_ttl(uint8_t v) { Fip_ttl = v; }
  uint8_t ip_p() const { return Fip_p; }
  void Setip_p(uint8_t v) { Fip_p = v; }
  uint16_t ip_sum() const { return Fip_sum; }
  void Setip_sum(uint16_t v) { Fip_sum = v; }
  TIdInAddr& ip_src() { return Fip_src; }
  const TIdInAddr& ip_src() const { return Fip_src; }
  TIdInAddr& ip_dst() { return Fip_dst; }
  const TIdInAddr& ip_dst() const { return Fip_dst; }
  uint32_t ip_options() const { return Fip_options; }
  void Setip_options(uint32_t v) { Fip_options = v; }

private:
  uint8_t Fip_verlen = 0;
  uint8_t Fip_tos = 0;
  uint16_t Fip_len = 0;
  uint16_t Fip_id = 0;
  uint16_t Fip_off = 0;
  uint8_t Fip_ttl = 0;
  uint8_t Fip_p = 0;
  uint16_t Fip_sum = 0;
  TIdInAddr Fip_src;
  TIdInAddr Fip_dst;
  uint32_t Fip_options = 0;
};
