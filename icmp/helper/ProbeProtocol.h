// The probe protocol between the program and its helper quenvar-netcheck-icmp,
// written down once, here: the helper, the program's helper road
// (icmp/HelperRoad.cpp) and the tests all include this header.
//
// The helper is the only part of the program that may carry the right to open
// raw sockets (the file capability cap_net_raw). It never lends that right:
// it opens one raw ICMP socket and, where the machine has IPv6, one raw
// ICMPv6 socket, gives the capability up, and then sends only the echo
// requests it is asked for and passes back only the answers to them. Its
// sockets never leave it.
//
// The channel
//   An AF_UNIX SOCK_SEQPACKET socket pair made by the program; the helper's
//   end is its standard input. Every message below is one record of the
//   channel. Integers are in this machine's byte order (both ends run on it),
//   addresses as they stand on the wire: an IPv4 address in the first 4 of
//   16 bytes (in_addr), the rest zero; an IPv6 address in all 16 (in6_addr),
//   with the interface it is reached on (its scope, sin6_scope_id) beside it
//   where it is link-local. The helper ends
//   when the program closes its end or ends; it reads no file, no argument
//   and no environment variable and starts nothing.
//
// The session
//   The helper learns who started it from the channel itself (SO_PEERCRED):
//   the process that made the socket pair. That process must be the
//   helper's parent, and still be: a channel made by one process and handed
//   to another that starts the helper, or whose maker has ended by the time
//   the helper looks, gets no session. The helper watches that process (a
//   pidfd) and ends as soon as it has ended, whoever still holds the
//   channel: its process id, and so its identifier, may then be given to
//   another user's program. It serves two identifiers: that process id's low
//   16 bits, which every ping of the program carries, and one the helper
//   draws at random for the session, for the path test's probes: a path test
//   accepts errors that quote only 8 bytes of its probe, so its numbers must
//   be ones nobody else can know (the helper's raw socket, unlike an ICMP
//   datagram socket, publishes no identifier in /proc). The hello names both;
//   a session never picks one. Identifiers are numbers here; the echo client
//   writes them least significant byte first.
//
//   Two live processes can hold the same identifier (ids 65536 apart where
//   pid_max allows them, or equal ids in two pid namespaces). So the helper
//   keeps what the session sent lately (its last SentKept requests:
//   identifier, sequence number, destination, data) and passes back only
//   answers to those; the program's own matching (EchoMatch.h) is the
//   second guard.
//
//   helper -> program, once, first:      THello
//     Error 0: the helper is ready, EchoIds are the session's identifiers.
//     Error6 is 0 when it serves IPv6 too, else the errno its ICMPv6 socket
//     gave (EAFNOSUPPORT where IPv6 is switched off): it serves IPv4 alone.
//     Error != 0: it could not open its raw ICMP socket (the errno; EPERM
//     when its file carries no capability), or ESRCH: the channel's maker is
//     not (or no longer) its parent. It ends then.
//
//   program -> helper, any number:       TProbeRequest, then the ICMP message
//     Asks the helper to send the ICMP message (8 to MaxMessage bytes) of
//     Family to Destination (and Scope) with time to live (IPv6: hop limit)
//     TimeToLive. The ICMP checksum is written by the helper, the ICMPv6
//     checksum by the kernel. Every request gets exactly one TProbeAnswer
//     with its Tag, in the order the requests came:
//       Error 0          sent
//       an errno         the helper's sendto failed with it (ENETUNREACH,
//                        EHOSTUNREACH, ...), which the program raises as the
//                        socket error a raw socket's sendto gives
//       a refusal        the request was not sent:
//
//         refusal                          errno
//         -------------------------------  -------------
//         record too short, unknown kind,  EBADMSG
//           family neither 4 nor 6,
//           reserved bytes not zero, an
//           IPv4 request with a scope or
//           bytes past its address
//         IPv6 not served (Error6)         EAFNOSUPPORT
//         ICMP message not type 8 code 0   EPROTO
//           (IPv6: type 128 code 0)
//         identifier not the session's     EACCES
//         message under 8 or over          EMSGSIZE
//           MaxMessage bytes
//         destination not unicast:         EADDRNOTAVAIL
//           0.0.0.0/8, 224.0.0.0/4,
//           240.0.0.0/4, 255.255.255.255;
//           IPv6: ::, ff00::/8 (multicast),
//           ::ffff:0:0/96 (IPv4-mapped),
//           fe80::/10 (link-local) without
//           a scope, any other with one
//         time to live (hop limit) 0       EINVAL
//         more than RateLimit probes a     EAGAIN
//           second on average (burst
//           RateBurst), both families
//           together
//
//   helper -> program, as they come:     TForwarded, then the datagram
//     IPv4: one IPv4 datagram that reached the helper's raw socket, whole,
//     with its IPv4 header, as a raw socket would have delivered it.
//     IPv6: one ICMPv6 message, as a raw ICMPv6 socket delivers it (the
//     kernel keeps the IPv6 header), with what that socket told of it in
//     the record: its sender, the address it was sent to, its hop limit.
//     Forwarded are only answers to one of the session's last SentKept
//     requests:
//       - echo replies (type 0; IPv6: 129) from the request's destination
//         (and scope), carrying its identifier and sequence number and
//         echoing its data: at least the first StampBytes (all when it had
//         fewer), never more than it had;
//       - ICMP errors (types 3, 4, 5, 11, 12; IPv6: 1, 2, 3, 4) whose quoted
//         IP header says ICMP (ICMPv6, with no extension header) to the
//         request's destination and whose quoted message is an echo request
//         (type 8; IPv6: 128) with its identifier and sequence number and as
//         much of its data as the quote holds.
//     Not an echo request, not even our own looped back when we ping this
//     machine: the echo reply that follows it is the answer. Neighbour
//     discovery, router and multicast listener messages never pass.
//     Everything else stays in the helper. The helper never waits for a slow
//     program: a datagram that does not fit the channel is dropped.
#pragma once

#include <cstdint>

namespace probeprotocol {

inline constexpr uint32_t Version = 2;

// The families of a request and of a forwarded datagram.
inline constexpr uint8_t FamilyIPv4 = 4;
inline constexpr uint8_t FamilyIPv6 = 6;

// Record kinds, the first word of every record.
inline constexpr uint32_t KindHello = 0x4f4c4548;      // "HELO"
inline constexpr uint32_t KindProbe = 0x45424f52;      // "ROBE"
inline constexpr uint32_t KindAnswer = 0x52534e41;     // "ANSR"
inline constexpr uint32_t KindForwarded = 0x44575746;  // "FWWD"

// The largest ICMP message a probe may carry: the echo client's largest
// request, 8 header bytes, an 8-byte stamp and 1024 payload bytes.
inline constexpr uint32_t MinMessage = 8;
inline constexpr uint32_t MaxMessage = 1040;

// Probes a session may send: RateLimit a second on average, RateBurst at once.
inline constexpr uint32_t RateLimit = 200;
inline constexpr uint32_t RateBurst = 60;


// Requests a session remembers for matching answers (more than five seconds
// at RateLimit), the data bytes of each it keeps as they stand, and the
// stamp an echo reply must bring back at least.
inline constexpr uint32_t SentKept = 1024;
inline constexpr uint32_t SentLeadBytes = 16;
inline constexpr uint32_t StampBytes = 8;

struct THello {
  uint32_t Kind = KindHello;
  uint32_t ProtocolVersion = Version;
  int32_t Error = 0;
  uint16_t EchoIds[2] = {0, 0};
  int32_t Error6 = 0;
};
static_assert(sizeof(THello) == 20);

struct TProbeRequest {
  uint32_t Kind = KindProbe;
  uint32_t Tag = 0;
  uint8_t Family = FamilyIPv4;
  uint8_t TimeToLive = 0;  // IPv6: the hop limit
  uint8_t Reserved[2] = {0, 0};
  uint32_t Scope = 0;      // IPv6 link-local: the interface's index; else 0
  uint8_t Destination[16] = {};
  // followed by the ICMP message
};
static_assert(sizeof(TProbeRequest) == 32);

struct TProbeAnswer {
  uint32_t Kind = KindAnswer;
  uint32_t Tag = 0;
  int32_t Error = 0;
};
static_assert(sizeof(TProbeAnswer) == 12);

struct TForwarded {
  uint32_t Kind = KindForwarded;
  uint8_t Family = FamilyIPv4;
  uint8_t HopLimit = 0;     // IPv6: the hop limit it arrived with; IPv4: 0 (its header tells)
  uint8_t Reserved[2] = {0, 0};
  uint32_t SourceScope = 0; // IPv6: the interface a link-local sender is on
  uint32_t Interface = 0;   // IPv6: the interface it arrived on
  uint8_t Source[16] = {};  // its sender, as the socket told it
  uint8_t Destination[16] = {};  // IPv6: the address it was sent to; IPv4: zero (its header tells)
  // followed by the datagram: IPv4 header first, or the ICMPv6 message
};
static_assert(sizeof(TForwarded) == 48);

// The longest record either side sends: a request with the largest message,
// or a forwarded datagram of the largest IPv4 size (an ICMPv6 message the
// helper forwards is no longer).
inline constexpr uint32_t MaxRequestRecord = sizeof(TProbeRequest) + MaxMessage;
inline constexpr uint32_t MaxForwardedRecord = sizeof(TForwarded) + 65535;

}  // namespace probeprotocol
