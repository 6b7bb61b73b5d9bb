// quenvar-netcheck-icmp: the one part of the program that may carry the right
// to open raw sockets (the file capability cap_net_raw), so that the window
// and the command line never do: they load plugins, themes and input methods
// named by the environment, and must not lend a capability to any of them.
//
// It opens one raw ICMP socket and, where the machine has IPv6, one raw
// ICMPv6 socket, gives up every capability, and from then on sends only the
// echo requests its caller asks for and passes back only the answers to
// them. The sockets themselves never leave this process. Its caller
// may be any local user, so nothing it sends is trusted, and neither is any
// datagram the network delivers.
//
// It serves only the process that started it, and only while that process
// lives: an identifier is a process id's low 16 bits, and once its process
// has ended the same number can name another user's program.
//
// The records on its channel (standard input) and the rules for what is sent
// and what is passed back are written down once, in ProbeProtocol.h.
// The system's own socket headers before the kernel's: these define
// in6_pktinfo only when the kernel's have not claimed it first.
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ProbeProtocol.h"

namespace {

namespace pp = probeprotocol;

constexpr int Channel = 0;  // standard input: our end of the program's socket pair

// Exit codes, for whoever reads the program's log: the helper has no other voice.
enum : int {
  ExitChannelClosed = 0,
  ExitNoRawSocket = 1,
  ExitBadChannel = 2,
  ExitSetUp = 3,
  ExitChannelFailed = 4,
  ExitNotParent = 5,     // the channel was not made by the process that started us
  ExitServedEnded = 6,   // the process we served has ended
};

// ICMP types this helper deals in.
constexpr uint8_t EchoReply = 0;
constexpr uint8_t Unreachable = 3;
constexpr uint8_t SourceQuench = 4;
constexpr uint8_t Redirect = 5;
constexpr uint8_t EchoRequest = 8;
constexpr uint8_t TimeExceeded = 11;
constexpr uint8_t ParameterProblem = 12;

// ICMPv6 types this helper deals in (RFC 4443).
constexpr uint8_t Unreachable6 = 1;
constexpr uint8_t PacketTooBig6 = 2;
constexpr uint8_t TimeExceeded6 = 3;
constexpr uint8_t ParameterProblem6 = 4;
constexpr uint8_t EchoRequest6 = 128;
constexpr uint8_t EchoReply6 = 129;

constexpr size_t IcmpHeader = 8;
constexpr size_t MinIpHeader = 20;
constexpr size_t Ip6Header = 40;

// An address of either family as the protocol carries it: IPv4 in the
// first 4 bytes, the rest zero; IPv6 in all 16, with its scope where it is
// link-local (0 elsewhere).
struct TAddress {
  uint8_t Family = pp::FamilyIPv4;
  uint8_t Bytes[16] = {};
  uint32_t Scope = 0;
};

bool SameHost(const TAddress& A, const TAddress& B) {
  return A.Family == B.Family && A.Scope == B.Scope && std::memcmp(A.Bytes, B.Bytes, sizeof A.Bytes) == 0;
}

TAddress IPv4Address(uint32_t AAddress) {
  TAddress a;
  std::memcpy(a.Bytes, &AAddress, sizeof AAddress);
  return a;
}

TAddress IPv6Address(const uint8_t* ABytes, uint32_t AScope) {
  TAddress a;
  a.Family = pp::FamilyIPv6;
  std::memcpy(a.Bytes, ABytes, sizeof a.Bytes);
  a.Scope = AScope;
  return a;
}

// One echo request the session sent: an answer is passed on only when it
// names one of these. Two processes can hold the same identifier (ids that
// share their low 16 bits, or equal ids in two pid namespaces); each session
// still gets only the answers to what it sent itself.
struct TSent {
  TAddress Destination;
  uint16_t Id = 0;
  uint16_t Sequence = 0;
  uint16_t DataLength = 0;  // the bytes behind the 8-byte header: stamp and payload
  uint8_t Lead[pp::SentLeadBytes] = {};  // their first bytes, as an error's quote may hold them
  uint64_t DataSum = 0;     // all of them, as an echo reply must bring them back
};

struct TSession {
  uint16_t Ids[2] = {0, 0};
  // The last SentKept requests, oldest overwritten first: a fixed amount of
  // memory whatever the caller sends. At the rate limit that is more than
  // five seconds of probes, longer than any of the program's waits.
  TSent Sent[pp::SentKept];
  size_t NextSent = 0;
  size_t SentCount = 0;
  // Token bucket, in billionths of a probe, so that whole nanoseconds refill it exactly.
  uint64_t Credit = uint64_t{pp::RateBurst} * 1000000000u;
  uint64_t LastRefillNs = 0;

  bool Ours(uint16_t AId) const { return AId == Ids[0] || AId == Ids[1]; }
};

uint64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Takes one probe's token, or tells that the session has used up its rate.
bool TakeToken(TSession& VSession) {
  constexpr uint64_t perProbe = 1000000000u;
  constexpr uint64_t full = uint64_t{pp::RateBurst} * perProbe;
  const uint64_t now = MonotonicNs();
  uint64_t elapsed = now - VSession.LastRefillNs;
  // Past the time that fills an empty bucket, longer makes no difference,
  // and the product below stays far from overflowing.
  if (elapsed > full / pp::RateLimit) elapsed = full / pp::RateLimit;
  VSession.LastRefillNs = now;
  VSession.Credit += elapsed * pp::RateLimit;
  if (VSession.Credit > full) VSession.Credit = full;
  if (VSession.Credit < perProbe) return false;
  VSession.Credit -= perProbe;
  return true;
}

// Identifiers stand on the wire least significant byte first, as the echo
// client writes them.
uint16_t WireId(const uint8_t* AIcmp) { return static_cast<uint16_t>(AIcmp[4] | AIcmp[5] << 8); }

uint16_t WireSequence(const uint8_t* AIcmp) { return static_cast<uint16_t>(AIcmp[6] | AIcmp[7] << 8); }

uint32_t Word32(const uint8_t* AData) {
  uint32_t v;
  std::memcpy(&v, AData, sizeof v);
  return v;
}

// FNV-1a over the data behind an echo header: enough to tell one request's
// stamp and payload from another's, not a secret.
uint64_t DataSum(const uint8_t* AData, size_t ALength) {
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0; i < ALength; ++i) h = (h ^ AData[i]) * 0x100000001b3u;
  return h;
}

// Keeps what one request sent (AMessage, ALength bytes, header first) to ADestination.
void Remember(TSession& VSession, const uint8_t* AMessage, size_t ALength, const TAddress& ADestination) {
  TSent& sent = VSession.Sent[VSession.NextSent];
  VSession.NextSent = (VSession.NextSent + 1) % pp::SentKept;
  if (VSession.SentCount < pp::SentKept) ++VSession.SentCount;
  sent = TSent();
  sent.Destination = ADestination;
  sent.Id = WireId(AMessage);
  sent.Sequence = WireSequence(AMessage);
  const uint8_t* data = AMessage + IcmpHeader;
  const size_t length = ALength - IcmpHeader;
  sent.DataLength = static_cast<uint16_t>(length);
  std::memcpy(sent.Lead, data, length < sizeof sent.Lead ? length : sizeof sent.Lead);
  sent.DataSum = DataSum(data, length);
}

// Whether an echo message (AIcmp, AAvailable bytes of it at hand) to or
// from AAddress names a request the session sent there, with that request's
// data as far as it holds any. An echo reply (AReply) must bring back at
// least our stamp and never more than we sent (a reply cut short still
// counts, as the echo client counts it); an error's quote may hold only the
// 8-byte header (RFC 792), or all of our message. A quote names no scope:
// AAnyScope then matches a link-local destination on any interface.
bool Sent(const TSession& ASession, const uint8_t* AIcmp, size_t AAvailable, bool AReply, const TAddress& AAddress,
          bool AAnyScope = false) {
  const uint16_t id = WireId(AIcmp);
  const uint16_t sequence = WireSequence(AIcmp);
  const uint8_t* data = AIcmp + IcmpHeader;
  const size_t available = AAvailable - IcmpHeader;
  for (size_t i = 0; i < ASession.SentCount; ++i) {
    const TSent& sent = ASession.Sent[i];
    if (sent.Id != id || sent.Sequence != sequence) continue;
    TAddress destination = sent.Destination;
    if (AAnyScope) destination.Scope = AAddress.Scope;
    if (!SameHost(destination, AAddress)) continue;
    if (AReply && (available > sent.DataLength || available < std::min<size_t>(sent.DataLength, pp::StampBytes)))
      continue;
    const size_t lead = std::min({available, size_t{sent.DataLength}, sizeof sent.Lead});
    if (std::memcmp(data, sent.Lead, lead) != 0) continue;
    if (available >= sent.DataLength && DataSum(data, sent.DataLength) != sent.DataSum) continue;
    return true;
  }
  return false;
}

// Internet checksum (RFC 1071).
uint16_t Checksum(const uint8_t* AData, size_t ALength) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < ALength; i += 2) sum += static_cast<uint32_t>(AData[i] << 8 | AData[i + 1]);
  if (ALength % 2) sum += static_cast<uint32_t>(AData[ALength - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An address that names one host. IPv4: not "this network" (0/8), not
// multicast (224/4), not reserved (240/4, which holds the limited
// broadcast). IPv6: not the unspecified ::, not multicast (ff00::/8), not an
// IPv4 address in IPv6 form (::ffff:0:0/96, which would leave as IPv4), and
// a link-local one (fe80::/10) only with the interface it is on, any other
// without one.
bool Unicast(const TAddress& AAddress) {
  const uint8_t* b = AAddress.Bytes;
  if (AAddress.Family == pp::FamilyIPv4) return b[0] != 0 && b[0] < 224;
  static constexpr uint8_t zero[16] = {};
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, zero, 16) == 0 || b[0] == 0xFF || std::memcmp(b, mapped, sizeof mapped) == 0) return false;
  const bool linkLocal = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  return linkLocal == (AAddress.Scope != 0);
}

// The IPv4 header length of a datagram of ALength bytes, or 0 when the
// header is not one we can read within those bytes.
size_t IpHeaderLength(const uint8_t* ADatagram, size_t ALength) {
  if (ALength < MinIpHeader || ADatagram[0] >> 4 != 4) return 0;
  const size_t h = (ADatagram[0] & 0x0Fu) * 4u;
  return h >= MinIpHeader && h <= ALength ? h : 0;
}

// The forwarding list of ProbeProtocol.h. ADatagram comes from the network
// and is read only as far as its own lengths say it holds.
bool Forwardable(const TSession& ASession, const uint8_t* ADatagram, size_t ALength) {
  const size_t h = IpHeaderLength(ADatagram, ALength);
  if (h == 0 || ADatagram[9] != IPPROTO_ICMP || ALength - h < IcmpHeader) return false;
  const uint8_t* icmp = ADatagram + h;
  const size_t icmpLength = ALength - h;
  switch (icmp[0]) {
    // From the address the request went to, with all of its data.
    case EchoReply:
      return ASession.Ours(WireId(icmp)) && Sent(ASession, icmp, icmpLength, true, IPv4Address(Word32(ADatagram + 12)));
    case Unreachable:
    case SourceQuench:
    case Redirect:
    case TimeExceeded:
    case ParameterProblem: {
      const uint8_t* quoted = icmp + IcmpHeader;
      const size_t quotedLength = icmpLength - IcmpHeader;
      const size_t qh = IpHeaderLength(quoted, quotedLength);
      if (qh == 0 || quoted[9] != IPPROTO_ICMP || quotedLength - qh < IcmpHeader) return false;
      // From anywhere on the way, about a request the session sent to the
      // quoted destination.
      return quoted[qh] == EchoRequest && ASession.Ours(WireId(quoted + qh)) &&
             Sent(ASession, quoted + qh, quotedLength - qh, false, IPv4Address(Word32(quoted + 16)));
    }
    default: return false;  // also types 32..255, which ICMP_FILTER cannot hold back
  }
}

// The same for IPv6: AMessage is an ICMPv6 message of ALength bytes (the
// kernel kept its IPv6 header) from ASource.
bool Forwardable6(const TSession& ASession, const uint8_t* AMessage, size_t ALength, const TAddress& ASource) {
  if (ALength < IcmpHeader) return false;
  switch (AMessage[0]) {
    case EchoReply6: return ASession.Ours(WireId(AMessage)) && Sent(ASession, AMessage, ALength, true, ASource);
    case Unreachable6:
    case PacketTooBig6:
    case TimeExceeded6:
    case ParameterProblem6: {
      // The quote: our IPv6 header (ICMPv6 right behind it: our requests
      // carry no extension header), then our echo request.
      const uint8_t* quoted = AMessage + IcmpHeader;
      const size_t quotedLength = ALength - IcmpHeader;
      if (quotedLength < Ip6Header + IcmpHeader || quoted[0] >> 4 != 6 || quoted[6] != IPPROTO_ICMPV6) return false;
      const uint8_t* echo = quoted + Ip6Header;
      return echo[0] == EchoRequest6 && echo[1] == 0 && ASession.Ours(WireId(echo)) &&
             Sent(ASession, echo, quotedLength - Ip6Header, false, IPv6Address(quoted + 24, 0), true);
    }
    default: return false;  // neighbour discovery, router and listener messages among them
  }
}

// Sends one record, waiting for room if need be: the program waits for
// these. (Its end may have made ours non-blocking; that costs a poll.)
bool SendRecord(const void* ARecord, size_t ALength) {
  for (;;) {
    const ssize_t sent = ::send(Channel, ARecord, ALength, MSG_NOSIGNAL);
    if (sent >= 0) return sent == static_cast<ssize_t>(ALength);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd room{Channel, POLLOUT, 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

// The helper's raw sockets: ICMP, and ICMPv6 where the machine has it (-1
// where it has not).
struct TSockets {
  int Raw = -1;
  int Raw6 = -1;
};

// Sends AMessage (ALength bytes, checksum written) as IPv4, time to live ATtl.
int32_t SendIPv4(int ASocket, const uint8_t* AMessage, size_t ALength, const TAddress& ATo, int ATtl) {
  if (::setsockopt(ASocket, IPPROTO_IP, IP_TTL, &ATtl, sizeof ATtl) != 0) return errno;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, ATo.Bytes, sizeof to.sin_addr);
  ssize_t sent;
  do {
    sent = ::sendto(ASocket, AMessage, ALength, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? errno : 0;
}

// Sends AMessage as ICMPv6 (the kernel writes its checksum) with hop limit
// AHops, given with the message itself, so that nothing stays set on the socket.
int32_t SendIPv6(int ASocket, const uint8_t* AMessage, size_t ALength, const TAddress& ATo, int AHops) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  std::memcpy(&to.sin6_addr, ATo.Bytes, sizeof to.sin6_addr);
  to.sin6_scope_id = ATo.Scope;
  iovec part{const_cast<uint8_t*>(AMessage), ALength};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* hops = CMSG_FIRSTHDR(&msg);
  hops->cmsg_level = IPPROTO_IPV6;
  hops->cmsg_type = IPV6_HOPLIMIT;
  hops->cmsg_len = CMSG_LEN(sizeof AHops);
  std::memcpy(CMSG_DATA(hops), &AHops, sizeof AHops);
  ssize_t sent;
  do {
    sent = ::sendmsg(ASocket, &msg, 0);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? errno : 0;
}

// Checks a request record of ALength bytes (more than MaxRequestRecord when
// it was cut) and, when it passes, sends its message. 0 or the errno.
int32_t Probe(TSession& VSession, const TSockets& ASockets, uint8_t* ARecord, size_t ALength) {
  pp::TProbeRequest request;
  if (ALength < sizeof request) return EBADMSG;
  std::memcpy(&request, ARecord, sizeof request);
  if (request.Kind != pp::KindProbe || request.Reserved[0] || request.Reserved[1]) return EBADMSG;
  const bool ipv6 = request.Family == pp::FamilyIPv6;
  if (!ipv6 && request.Family != pp::FamilyIPv4) return EBADMSG;
  TAddress destination = ipv6 ? IPv6Address(request.Destination, request.Scope) : TAddress();
  if (!ipv6) {
    // An IPv4 request says nothing past its 4 address bytes.
    static constexpr uint8_t zero[12] = {};
    if (request.Scope != 0 || std::memcmp(request.Destination + 4, zero, sizeof zero) != 0) return EBADMSG;
    std::memcpy(destination.Bytes, request.Destination, 4);
  }
  if (ipv6 && ASockets.Raw6 < 0) return EAFNOSUPPORT;
  const size_t length = ALength - sizeof request;
  if (length < pp::MinMessage || length > pp::MaxMessage) return EMSGSIZE;
  uint8_t* message = ARecord + sizeof request;
  if (message[0] != (ipv6 ? EchoRequest6 : EchoRequest) || message[1] != 0) return EPROTO;
  if (!VSession.Ours(WireId(message))) return EACCES;
  if (!Unicast(destination)) return EADDRNOTAVAIL;
  if (request.TimeToLive == 0) return EINVAL;
  if (!TakeToken(VSession)) return EAGAIN;

  int32_t error;
  if (ipv6) {
    message[2] = message[3] = 0;  // the kernel's to write
    error = SendIPv6(ASockets.Raw6, message, length, destination, request.TimeToLive);
  } else {
    message[2] = message[3] = 0;
    const uint16_t sum = Checksum(message, length);
    message[2] = static_cast<uint8_t>(sum >> 8);
    message[3] = static_cast<uint8_t>(sum);
    error = SendIPv4(ASockets.Raw, message, length, destination, request.TimeToLive);
  }
  if (error != 0) return error;
  // Its answer can already wait on the socket, but is read only after this.
  Remember(VSession, message, length, destination);
  return 0;
}

enum class TChannel { Open, Closed, Failed };

// One record from the program, answered.
TChannel ServeRequest(TSession& VSession, const TSockets& ASockets) {
  // One byte more than the longest valid record, so that a longer one shows.
  alignas(pp::TProbeRequest) static uint8_t record[pp::MaxRequestRecord + 1];
  const ssize_t n = ::recv(Channel, record, sizeof record, MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? TChannel::Open : TChannel::Failed;
  if (n == 0) return TChannel::Closed;  // the program closed its end
  const size_t length = static_cast<size_t>(n);
  pp::TProbeAnswer answer;
  if (length >= offsetof(pp::TProbeRequest, Tag) + sizeof answer.Tag)
    std::memcpy(&answer.Tag, record + offsetof(pp::TProbeRequest, Tag), sizeof answer.Tag);
  answer.Error = Probe(VSession, ASockets, record, length);
  return SendRecord(&answer, sizeof answer) ? TChannel::Open : TChannel::Failed;
}

// Whether the process behind the pidfd AServed has ended.
bool Ended(int AServed) {
  pollfd done{AServed, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&done, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

// Passes one datagram back, behind AHead, unless the channel has no room for it now.
bool Forward(const pp::TForwarded& AHead, const uint8_t* ADatagram, size_t ALength) {
  iovec parts[2] = {{const_cast<pp::TForwarded*>(&AHead), sizeof AHead}, {const_cast<uint8_t*>(ADatagram), ALength}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  for (;;) {
    if (::sendmsg(Channel, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    // A slow or small channel costs the program that datagram, never our service.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EMSGSIZE || errno == ENOBUFS;
  }
}

// What waits on the raw socket, until it is all read or a batch is done;
// false when the channel is gone. A batch has an end so that a flood of
// datagrams cannot keep the program's requests waiting: poll calls us again.
bool ServeDatagrams(const TSession& ASession, int ASocket, int AServed) {
  constexpr int batch = 256;
  static uint8_t datagram[65536];
  for (int i = 0; i < batch; ++i) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(ASocket, datagram, sizeof datagram, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: all read. Anything else is an error the socket reported once;
      // reading it cleared it.
      return true;
    }
    const size_t length = static_cast<size_t>(n);
    if (length > sizeof datagram || fromLength < sizeof from || from.sin_family != AF_INET) continue;
    if (!Forwardable(ASession, datagram, length)) continue;
    // Not one datagram after the process we serve has ended: the poll loop
    // notices that only between batches.
    if (Ended(AServed)) std::_Exit(ExitServedEnded);
    pp::TForwarded head;
    std::memcpy(head.Source, &from.sin_addr, sizeof from.sin_addr);
    if (!Forward(head, datagram, length)) return false;
  }
  return true;
}

// The same for the ICMPv6 socket, whose messages come with their hop limit
// and destination beside them.
bool ServeMessages6(const TSession& ASession, int ASocket, int AServed) {
  constexpr int batch = 256;
  static uint8_t message[65536];
  for (int i = 0; i < batch; ++i) {
    sockaddr_in6 from{};
    iovec part{message, sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo)) + 64];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(ASocket, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    const size_t length = static_cast<size_t>(n);
    if (length > sizeof message || msg.msg_namelen < sizeof from || from.sin6_family != AF_INET6) continue;
    const TAddress source = IPv6Address(reinterpret_cast<const uint8_t*>(&from.sin6_addr), from.sin6_scope_id);
    if (!Forwardable6(ASession, message, length, source)) continue;
    if (Ended(AServed)) std::_Exit(ExitServedEnded);
    pp::TForwarded head;
    head.Family = pp::FamilyIPv6;
    std::memcpy(head.Source, source.Bytes, sizeof head.Source);
    head.SourceScope = source.Scope;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IPV6) continue;
      if (c->cmsg_type == IPV6_HOPLIMIT && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int hops = 0;
        std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
        head.HopLimit = static_cast<uint8_t>(hops);
      } else if (c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
        in6_pktinfo packet{};
        std::memcpy(&packet, CMSG_DATA(c), sizeof packet);
        std::memcpy(head.Destination, &packet.ipi6_addr, sizeof head.Destination);
        head.Interface = static_cast<uint32_t>(packet.ipi6_ifindex);
      }
    }
    if (!Forward(head, message, length)) return false;
  }
  return true;
}

// Keeps every error (the code decides) and, of the echo replies
// (AEchoReply), only those with one of the session's identifiers. An ICMP
// socket hands up the IPv4 header first (AAfterIPv4Header), whose length the
// filter reads; an ICMPv6 socket the message alone.
bool AttachIdentifierFilter(int ASocket, const TSession& ASession, uint8_t AEchoReply, bool AAfterIPv4Header) {
  // The filter loads halfwords most significant byte first; the identifier
  // stands least significant byte first.
  auto loaded = [](uint16_t AId) { return static_cast<uint32_t>((AId & 0xFF) << 8 | AId >> 8); };
  // X = the IPv4 header's length, or 0 where the message comes first.
  const sock_filter first = AAfterIPv4Header ? sock_filter BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0)
                                             : sock_filter BPF_STMT(BPF_LDX | BPF_IMM, 0);
  sock_filter code[] = {
      first,
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                         // A = ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AEchoReply, 0, 3),         // an error: keep, the code decides
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                         // A = identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(ASession.Ids[0]), 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(ASession.Ids[1]), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),                        // keep whole
      BPF_STMT(BPF_RET | BPF_K, 0),                                  // drop
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::setsockopt(ASocket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// The kernel holds back every ICMP type the protocol never passes on (as far
// as its filter reaches: 0..31), echo requests among them, and then every
// echo reply whose identifier is not ours. The code checks all of it again.
bool FilterSocket(int ASocket, const TSession& ASession) {
  icmp_filter types{};
  types.data = ~(1u << EchoReply | 1u << Unreachable | 1u << SourceQuench | 1u << Redirect |
                 1u << TimeExceeded | 1u << ParameterProblem);
  if (::setsockopt(ASocket, SOL_RAW, ICMP_FILTER, &types, sizeof types) != 0) return false;
  return AttachIdentifierFilter(ASocket, ASession, EchoReply, true);
}

// The same for ICMPv6, whose filter holds every type back but the answers
// (129, 1-4): no neighbour discovery, no router or listener message, and
// not our own requests looped back. The socket also tells each message's
// hop limit and destination.
bool FilterSocket6(int ASocket, const TSession& ASession) {
  icmp6_filter types;
  ICMP6_FILTER_SETBLOCKALL(&types);
  for (int type : {EchoReply6, Unreachable6, PacketTooBig6, TimeExceeded6, ParameterProblem6})
    ICMP6_FILTER_SETPASS(type, &types);
  if (::setsockopt(ASocket, IPPROTO_ICMPV6, ICMP6_FILTER, &types, sizeof types) != 0) return false;
  const int on = 1;
  for (int option : {IPV6_RECVHOPLIMIT, IPV6_RECVPKTINFO})
    if (::setsockopt(ASocket, IPPROTO_IPV6, option, &on, sizeof on) != 0) return false;
  return AttachIdentifierFilter(ASocket, ASession, EchoReply6, false);
}

// Gives up every capability for good: permitted, effective, inheritable and
// ambient. Nothing this process can do brings one back.
bool DropCapabilities() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return false;
  // Trust the result, not the call.
  __user_cap_data_struct left[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, left) != 0) return false;
  for (const auto& d : left)
    if (d.permitted || d.effective || d.inheritable) return false;
  return true;
}

bool SendHello(int32_t AError, const TSession& ASession, int32_t AError6 = 0) {
  pp::THello hello;
  hello.Error = AError;
  hello.Error6 = AError6;
  hello.EchoIds[0] = ASession.Ids[0];
  hello.EchoIds[1] = ASession.Ids[1];
  return SendRecord(&hello, sizeof hello);
}

}  // namespace

int main() {
  // No gaining of privilege by anything we might do, and no core dump or
  // ptrace of a process that held the right.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return ExitSetUp;
  // The program starts us from a checked descriptor (/proc/self/fd/N), which
  // would leave "N" as our name in ps and top: say who we are (15 bytes at most).
  ::prctl(PR_SET_NAME, "netcheck-icmp", 0, 0, 0);
  // No descriptor of the caller's but our channel stays open here: one it
  // left open by mistake (a pipe, a file) would live as long as we do.
#ifdef SYS_close_range
  const bool closed = ::syscall(SYS_close_range, 3u, ~0u, 0u) == 0;
#else
  const bool closed = false;
#endif
  if (!closed) {
    const long open = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (open > 0 && open < (1 << 20) ? open : 1024); ++fd) ::close(fd);
  }

  int domain = 0, type = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(Channel, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) return ExitBadChannel;
  size = sizeof type;
  if (::getsockopt(Channel, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) return ExitBadChannel;
  // The session belongs to whoever made the socket pair, as the kernel tells,
  // not as the caller might claim.
  ucred peer{};
  size = sizeof peer;
  if (::getsockopt(Channel, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return ExitBadChannel;
  TSession session;
  // And only while that process lives, so it must be our parent: the one
  // process we can take a pidfd of without a race. The parent is asked again
  // once the pidfd is open: had it ended in between, we would already have
  // another (a reaper, never the pid the pidfd was opened for).
  const pid_t parent = ::getppid();
  const int served = parent > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, parent, 0)) : -1;
  if (served < 0 || peer.pid != parent || ::getppid() != parent) {
    SendHello(ESRCH, session);
    return ExitNotParent;
  }
  session.Ids[0] = static_cast<uint16_t>(peer.pid & 0xFFFF);
  // The path test's identifier: drawn by the helper, never by the session,
  // so that a sweep of forged errors has nothing to aim at.
  do {
    if (::getrandom(&session.Ids[1], sizeof session.Ids[1], 0) != static_cast<ssize_t>(sizeof session.Ids[1])) {
      SendHello(EAGAIN, session);
      return ExitBadChannel;
    }
  } while (session.Ids[1] == session.Ids[0]);
  session.LastRefillNs = MonotonicNs();

  TSockets sockets;
  sockets.Raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (sockets.Raw < 0) {
    SendHello(errno, session);
    return ExitNoRawSocket;
  }
  errno = 0;
  if (!FilterSocket(sockets.Raw, session)) {
    SendHello(errno ? errno : EPERM, session);
    return ExitSetUp;
  }
  // IPv6 where the machine has it; where it has not (the socket or its
  // set-up fails), IPv4 is served alone and the hello says why.
  int32_t error6 = 0;
  sockets.Raw6 = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (sockets.Raw6 < 0) {
    error6 = errno;
  } else if (!FilterSocket6(sockets.Raw6, session)) {
    error6 = errno ? errno : EAFNOSUPPORT;
    ::close(sockets.Raw6);
    sockets.Raw6 = -1;
  }
  errno = 0;
  if (!DropCapabilities()) {
    SendHello(errno ? errno : EPERM, session);
    return ExitSetUp;
  }
  if (!SendHello(0, session, error6)) return ExitChannelFailed;

  // poll passes over a negative descriptor: without IPv6 its place stays empty.
  pollfd watch[4] = {{Channel, POLLIN, 0}, {sockets.Raw, POLLIN, 0}, {served, POLLIN, 0}, {sockets.Raw6, POLLIN, 0}};
  for (;;) {
    if (::poll(watch, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return ExitChannelFailed;
    }
    if (watch[2].revents) return ExitServedEnded;
    if (watch[1].revents && !ServeDatagrams(session, sockets.Raw, served)) return ExitChannelFailed;
    if (watch[3].revents && !ServeMessages6(session, sockets.Raw6, served)) return ExitChannelFailed;
    if (watch[0].revents & POLLNVAL) return ExitChannelFailed;
    if (watch[0].revents) {
      switch (ServeRequest(session, sockets)) {
        case TChannel::Open: break;
        case TChannel::Closed: return ExitChannelClosed;  // the program is done with us
        case TChannel::Failed: return ExitChannelFailed;
      }
    }
  }
}
