#include "EchoMatch.h"

#include <algorithm>
#include <cstring>

bool TEchoMatch::CanAnswer(uint8_t AType) {
  switch (AType) {
    case 0: case 3: case 4: case 5: case 11: case 12: return true;
    default: return false;
  }
}

namespace {
using M = TEchoMatch;
// The quoted datagram of an ICMP error: its IPv4 header at VQuotedAt, our
// message behind it at VOursAt. False when not even its ICMP header came.
bool QuotedEcho(const uint8_t* AData, uint32_t ALength, uint32_t AHeaderLength, uint32_t& VQuotedAt,
                uint32_t& VOursAt) {
  VQuotedAt = AHeaderLength + M::IcmpHeaderSize;
  if (ALength < VQuotedAt + M::IPv4HeaderMin) return false;
  const uint32_t Q = M::HeaderLength(AData[VQuotedAt]);
  if (Q < M::IPv4HeaderMin || ALength < VQuotedAt + Q + M::IcmpHeaderSize) return false;
  if (AData[VQuotedAt + M::IPv4ProtocolAt] != M::IcmpProtocol) return false;
  VOursAt = VQuotedAt + Q;
  return AData[VOursAt] == M::EchoRequestType;
}

// Whether the echo request an error quotes at AOursAt is ours, in either
// family: our numbers, and every byte it quotes of our message. RFC 792
// promises only the first 8 bytes; where more came, all of it must be ours:
// the stamp, and the data behind it (a path probe's secret among it). What
// lies beyond our message's length is the error's own (padding, extensions).
// VStampAt: where our stamp lies, 0 when the quote ends before it.
bool QuotesOurRequest(const uint8_t* AData, uint32_t ALength, uint32_t AOursAt, const M::TEchoRequest& ARequest,
                      uint32_t& VStampAt) {
  const uint8_t* ours = AData + AOursAt;
  if (M::WordAt(ours + 4) != ARequest.Id || M::WordAt(ours + 6) != ARequest.Sequence) return false;
  const uint32_t stampAt = AOursAt + M::IcmpHeaderSize;
  const uint32_t quoted = ALength > stampAt ? ALength - stampAt : 0;
  const uint32_t compared = std::min(quoted, ARequest.Length - M::IcmpHeaderSize);
  if (compared > 0 && std::memcmp(AData + stampAt, ARequest.Message + M::IcmpHeaderSize, compared) != 0) return false;
  const bool stampQuoted = quoted >= M::EchoStampSize;
  if (ARequest.StampNeeded && !stampQuoted) return false;
  VStampAt = stampQuoted ? stampAt : 0;
  return true;
}
}  // namespace

bool TEchoMatch::EchoNumbers(const uint8_t* AData, uint32_t ALength, uint16_t& VId, uint16_t& VSequence) {
  if (ALength < IPv4HeaderMin) return false;
  const uint32_t H = HeaderLength(AData[0]);
  if (H < IPv4HeaderMin || ALength < H + IcmpHeaderSize || !CanAnswer(AData[H])) return false;
  uint32_t at = H;
  if (AData[H] != EchoReplyType) {
    uint32_t quotedAt = 0;
    if (!QuotedEcho(AData, ALength, H, quotedAt, at)) return false;
  }
  VId = WordAt(AData + at + 4);
  VSequence = WordAt(AData + at + 6);
  return true;
}

bool TEchoMatch::IsEchoAnswer(const uint8_t* AData, uint32_t ALength, const TEchoRequest& ARequest, uint32_t& VStampAt) {
  if (!ARequest.Message || !ARequest.Destination || ARequest.Length < IcmpHeaderSize + EchoStampSize ||
      ALength < IPv4HeaderMin)
    return false;
  const auto isPinged = [&](const uint8_t* AAddress) { return std::memcmp(AAddress, ARequest.Destination, 4) == 0; };
  const uint8_t* request = ARequest.Message;

  const uint32_t H = HeaderLength(AData[0]);
  if (H < IPv4HeaderMin || ALength < H + IcmpHeaderSize) return false;
  const uint8_t* icmp = AData + H;
  const uint32_t icmpLength = ALength - H;
  if (!CanAnswer(icmp[0])) return false;

  if (icmp[0] == EchoReplyType) {
    if (!isPinged(AData + IPv4SourceAt)) return false;
    // Every byte behind the header echoes ours: at least the whole stamp
    // (the buffer may cut the rest off), never more than we sent.
    if (icmpLength < IcmpHeaderSize + EchoStampSize || icmpLength > ARequest.Length) return false;
    if (std::memcmp(icmp + IcmpHeaderSize, request + IcmpHeaderSize, icmpLength - IcmpHeaderSize) != 0) return false;
    if (WordAt(icmp + 4) != ARequest.Id || WordAt(icmp + 6) != ARequest.Sequence) return false;
    VStampAt = H + IcmpHeaderSize;
    return true;
  }

  // An error message: it quotes the IPv4 header of a datagram we sent to the
  // address we pinged, and the start of our echo request behind it.
  uint32_t quotedAt = 0;
  uint32_t oursAt = 0;
  if (!QuotedEcho(AData, ALength, H, quotedAt, oursAt)) return false;
  if (!isPinged(AData + quotedAt + IPv4DestinationAt)) return false;
  return QuotesOurRequest(AData, ALength, oursAt, ARequest, VStampAt);
}

bool TEchoMatch::CanAnswer6(uint8_t AType) { return AType == Echo6ReplyType || (AType >= 1 && AType <= 4); }

namespace {
// The request an ICMPv6 error quotes: its IPv6 header at 8, our message
// behind it at VOursAt. False when not even its ICMPv6 header came, or what
// it quotes is no echo request of ICMPv6.
bool QuotedEcho6(const uint8_t* AData, uint32_t ALength, uint32_t& VOursAt) {
  constexpr uint32_t quotedAt = M::IcmpHeaderSize;
  VOursAt = quotedAt + M::IPv6HeaderSize;
  if (ALength < VOursAt + M::IcmpHeaderSize) return false;
  if ((AData[quotedAt] >> 4) != 6 || AData[quotedAt + M::IPv6NextHeaderAt] != M::Icmp6Protocol) return false;
  return AData[VOursAt] == M::Echo6RequestType;
}
}  // namespace

bool TEchoMatch::EchoNumbers6(const uint8_t* AData, uint32_t ALength, uint16_t& VId, uint16_t& VSequence) {
  if (ALength < IcmpHeaderSize || !CanAnswer6(AData[0])) return false;
  uint32_t at = 0;
  if (AData[0] != Echo6ReplyType && !QuotedEcho6(AData, ALength, at)) return false;
  VId = WordAt(AData + at + 4);
  VSequence = WordAt(AData + at + 6);
  return true;
}

bool TEchoMatch::IsEchoAnswer6(const uint8_t* AData, uint32_t ALength, const uint8_t* ASource,
                               const TEchoRequest& ARequest, uint32_t& VStampAt) {
  if (!ARequest.Message || !ARequest.Destination || !ASource ||
      ARequest.Length < IcmpHeaderSize + EchoStampSize || ALength < IcmpHeaderSize)
    return false;
  const uint8_t* request = ARequest.Message;
  if (!CanAnswer6(AData[0])) return false;

  if (AData[0] == Echo6ReplyType) {
    if (std::memcmp(ASource, ARequest.Destination, 16) != 0) return false;
    if (ALength < IcmpHeaderSize + EchoStampSize || ALength > ARequest.Length) return false;
    if (std::memcmp(AData + IcmpHeaderSize, request + IcmpHeaderSize, ALength - IcmpHeaderSize) != 0) return false;
    if (WordAt(AData + 4) != ARequest.Id || WordAt(AData + 6) != ARequest.Sequence) return false;
    VStampAt = IcmpHeaderSize;
    return true;
  }

  // An error: it quotes the IPv6 header of a datagram we sent to the
  // address we pinged, and our echo request behind it. Whoever sends it
  // (a router on the way), every byte it quotes of our message must be ours.
  uint32_t oursAt = 0;
  if (!QuotedEcho6(AData, ALength, oursAt)) return false;
  if (std::memcmp(AData + IcmpHeaderSize + IPv6DestinationAt, ARequest.Destination, 16) != 0) return false;
  return QuotesOurRequest(AData, ALength, oursAt, ARequest, VStampAt);
}
