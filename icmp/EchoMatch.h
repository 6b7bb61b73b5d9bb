// The one rule that tells the answer to an echo request we sent from
// everything else an ICMP socket sees. The echo client asks it about its one
// request; the path probes about whichever of theirs a datagram names.
//
// Ours is an echo reply from the address the request went to, or an ICMP
// error about the request we sent there; each carrying our identifier and sequence number, and echoing
// or quoting our request's own bytes. Anyone on this machine can read our
// numbers in /proc and send them; only we know our stamp and payload and
// where they went.
//
// An answer as it arrives (a raw socket's form, which every road gives):
//   IPv4 header (20 to 60 bytes) | ICMP type, code, checksum | 4 bytes ...
// an echo reply then carries identifier, sequence number, our stamp and
// payload; an error carries the IPv4 header of our datagram and at least 8
// bytes of our request (RFC 792), usually all of it (RFC 1812).
#pragma once

#include <cstdint>

// The rule alone, with no state: a class of static members, as every file of
// this folder holds a class.
class TEchoMatch final {
public:
  static constexpr uint32_t IPv4HeaderMin = 20;
  static constexpr uint32_t IcmpHeaderSize = 8;
  static constexpr uint32_t EchoStampSize = 8;
  // Where an IPv4 header holds what we look at.
  static constexpr uint32_t IPv4TimeToLiveAt = 8;
  static constexpr uint32_t IPv4ProtocolAt = 9;
  static constexpr uint32_t IPv4SourceAt = 12;
  static constexpr uint32_t IPv4DestinationAt = 16;
  static constexpr uint8_t IcmpProtocol = 1;
  static constexpr uint8_t EchoReplyType = 0;
  static constexpr uint8_t EchoRequestType = 8;

  // The IPv4 header length that the first byte of a header states.
  static uint32_t HeaderLength(uint8_t AFirstByte) { return (AFirstByte & 0x0Fu) * 4u; }
  // A 16-bit field as the echo client writes it, least significant byte first.
  static uint16_t WordAt(const uint8_t* AData) { return static_cast<uint16_t>(AData[0] | (AData[1] << 8)); }
  // The ICMP types that can answer an echo request: the echo reply and the
  // errors that can concern a datagram we sent. An echo request never does,
  // not even our own looped back by a ping of this machine: only the reply
  // carries the host's answer and its time to live. Router advertisements,
  // timestamps, information and unknown types never do, whoever sends them.
  static bool CanAnswer(uint8_t AType);

  // One echo request as it went out.
  struct TEchoRequest {
    const uint8_t* Message = nullptr;  // ICMP header, stamp, payload
    uint32_t Length = 0;
    const uint8_t* Destination = nullptr;  // 4 (IPv6: 16) bytes, as the wire carries them
    uint16_t Id = 0;
    uint16_t Sequence = 0;
    // Whether an ICMP error must quote the request's stamp to answer it. A
    // ping's numbers are no secret (anyone on this machine reads them in
    // /proc), so an error quoting only the 8 bytes RFC 792 promises could be
    // anybody's: a ping counts only errors that prove they saw its request.
    // The path test cannot ask this of the routers that quote the minimum;
    // its numbers are random instead.
    bool StampNeeded = false;
  };

  // Whether the bytes AData[0, ALength) of one datagram answer ARequest. An
  // error answers it when every byte it quotes of our message is ours: the
  // numbers, and as far as the quote reaches the stamp and the data behind it.
  // VStampAt: where our stamp lies in the datagram, 0 when no whole stamp
  // arrived (an error that quotes only 8 bytes of our request).
  static bool IsEchoAnswer(const uint8_t* AData, uint32_t ALength, const TEchoRequest& ARequest, uint32_t& VStampAt);

  // The identifier and sequence number that a datagram names: its own, for an
  // echo message, or those of the echo request its ICMP error quotes. Where
  // several requests are out, this finds the one to ask IsEchoAnswer about.
  // (An echo reply names its own; an error the request it quotes.)
  // False when the datagram names none.
  static bool EchoNumbers(const uint8_t* AData, uint32_t ALength, uint16_t& VId, uint16_t& VSequence);

  // ICMPv6 (RFC 4443). An ICMPv6 socket is handed the message alone, its
  // sender and hop limit beside it: no IPv6 header comes first. An error
  // quotes the IPv6 header of our datagram (40 bytes; we send no extension
  // headers) and as much of our request as fits in 1280 bytes: all of it.
  static constexpr uint8_t Echo6RequestType = 128;
  static constexpr uint8_t Echo6ReplyType = 129;
  static constexpr uint32_t IPv6HeaderSize = 40;
  static constexpr uint32_t IPv6NextHeaderAt = 6;
  static constexpr uint32_t IPv6DestinationAt = 24;
  static constexpr uint8_t Icmp6Protocol = 58;
  // The ICMPv6 types that can answer an echo request: the echo reply, and
  // the errors about a datagram we sent (destination unreachable, packet too
  // big, time exceeded, parameter problem). Neighbour discovery, multicast
  // listener messages, router messages and our own request never do.
  static bool CanAnswer6(uint8_t AType);
  // Whether the ICMPv6 message AData[0, ALength), sent by ASource (16 bytes),
  // answers ARequest, whose Destination holds 16 bytes: by the rule of
  // IsEchoAnswer, for the family's own layout.
  static bool IsEchoAnswer6(const uint8_t* AData, uint32_t ALength, const uint8_t* ASource,
                            const TEchoRequest& ARequest, uint32_t& VStampAt);
  // EchoNumbers for an ICMPv6 message.
  static bool EchoNumbers6(const uint8_t* AData, uint32_t ALength, uint16_t& VId, uint16_t& VSequence);

  TEchoMatch() = delete;
};
