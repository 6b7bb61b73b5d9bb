// quenvar-icmp-peer: the ICMP test host of the network suites.
//
// It runs inside a peer namespace whose kernel echo answers are switched off
// (it switches them off itself, for IPv4 and IPv6) and answers every ICMP and
// ICMPv6 echo request it receives by running the script of steps given on
// its command line, each step in the family the request came in. With it
// the suites get delays, silence, foreign replies, ICMP error messages,
// unknown types, short datagrams and IP options on a real wire, without netem;
// and what a forger or a pinger that borrowed our numbers would send.
//
// It only ever sends to the source address of a request it received, and it
// refuses to run where it could be the machine's own network namespace, where
// switching off echo answers would change the host.

// glibc's net/if.h first: the kernel headers then leave out what it defines.
#include <net/if.h>
#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/ethtool.h>
#include <linux/icmp.h>
#include <linux/sockios.h>

#include "PeerNamespaceCheck.h"
#include "PeerOutput.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* UsageText = R"(usage: quenvar-icmp-peer [--report] [--] [STEP...]

Answers every ICMP echo request (IPv4, type 8) and ICMPv6 echo request
(IPv6, type 128) that reaches this network namespace by running the STEPs in
order, in the family the request came in; requests are served one at a time,
in arrival order. The kernel's own echo answers are switched off here
(net.ipv4.icmp_echo_ignore_all = 1 and net.ipv6.icmp.echo_ignore_all = 1 in
this namespace), so the program refuses to run in a namespace that has a
default route or an interface other than loopback and veth links.
Prints "ready" on standard output once it listens.

  --report   also print "request HEX" on standard output for every IPv4
             request: its ICMP message (without IPv4 header) in hexadecimal;
             "request6 HEX" for every IPv6 request, its ICMPv6 message

Steps (every answer goes to the request's source address, checksum correct;
an IPv6 answer comes from the address the request was sent to, as a kernel's
would, unless it was sent to a multicast group). In IPv6 the echo reply is
type 129, and TYPE, T and CODE are ICMPv6's: 1 destination unreachable,
2 packet too big, 3 time exceeded, 4 parameter problem. An IPv6 address in a
step is written in brackets, [fd00:198:18:99::99]; a step that names an
address applies to requests of that address's family only, and options-reply
and gw= to IPv4 requests only: for a request of the other family the step is
passed over (said once on standard error), the steps around it run.
  reply              echo reply (type 0): identifier, sequence number and all
                     data of the request echoed
  wait:MS            sleep MS milliseconds before the next step
  foreign:K          echo reply whose sequence number is the request's + K
                     (mod 65536; the number read least significant byte first,
                     as our echo client writes it)
  error:TYPE:CODE[:N][:ptr=P][:gw=A.B.C.D][:dst=A.B.C.D]
                     ICMP error message of TYPE and CODE quoting the request's
                     IPv4 header and the first N bytes of its ICMP message
                     (default: all of it). The second word is zero, except
                     ptr=P puts the pointer P in its first byte (type 12) and
                     gw=A.B.C.D puts a gateway address there (type 5; default
                     for type 5: the address the request was sent to), and
                     mtu=M puts the next-hop MTU M in its last two bytes.
                     dst=A.B.C.D puts another destination into the quoted
                     IPv4 header (its checksum made right again).
                     mangled inverts every quoted byte behind the quoted
                     8-byte ICMP header: what a forger who knows the
                     requester's numbers, but not its stamp or data, sends.
                     src=A.B.C.D sends it with IP_HDRINCL from that source,
                     a router that is not on the path. foreign=K adds K to
                     the quoted sequence number: a forger's guess.
                     In IPv6 it quotes the request's IPv6 header, rebuilt
                     from what the socket tells (traffic class, flow label,
                     hop limit as received, addresses; no extension headers),
                     and the same N bytes; the second word holds ptr=P (type
                     4's pointer) or mtu=M (type 2's MTU, default 1280);
                     dst=[A] puts another destination into the quoted header;
                     src=[A] sends it from that source (a raw ICMPv6 socket
                     with IPV6_FREEBIND and the source in IPV6_PKTINFO; the
                     kernel computes the checksum)
  type:T[:CODE]      bare 8-byte ICMP message of type T (code 0 unless given)
                     carrying the request's identifier and sequence number
  short              ICMP message of only 4 bytes (type 0, code 0, checksum;
                     in IPv6 type 129)
  options-reply      echo reply in an IPv4 header of 24 bytes (4 bytes of NOP
                     options) sent with IP_HDRINCL; the last 4 data bytes are
                     left out, so the datagram is as long as a plain reply.
                     IPv4 only: IPv6 has no header options of that kind
  forged:A.B.C.D     the exact echo reply, sent with IP_HDRINCL from source
                     address A.B.C.D instead of this host's; forged:[A] in
                     IPv6, from source address A
  borrowed[:EXTRA]   echo reply with the request's identifier and sequence
                     number but another stamp and payload (every byte behind
                     the 8-byte header inverted) and EXTRA more bytes (default
                     0): what the host sends another pinger who borrowed them
  request            echo request (type 8), an exact copy of the request's
                     ICMP message, sent back to the requester
  none               no answer (an empty script answers nothing either)
  concurrent         (first step only) serve every request at once on a thread
                     of its own, as a real host does, so that a slow answer
                     holds up no later request; the other steps run as usual
)";

enum class TStepKind { Reply, Wait, Foreign, Error, Type, Short, OptionsReply, Forged, Borrowed, Request, None };

// An address of either family, as a step names it.
struct TAddress {
  int Family = AF_INET;
  in_addr V4{};
  in6_addr V6{};
};

struct TStep {
  TStepKind Kind = TStepKind::None;
  uint32_t Number = 0;                 // wait: milliseconds; foreign: K; borrowed: EXTRA
  uint8_t IcmpType = 0;                // error, type
  uint8_t IcmpCode = 0;                // error, type
  std::optional<uint32_t> QuoteBytes;  // error: bytes of the request's ICMP message quoted
  std::optional<uint8_t> Pointer;      // error: ptr=P
  std::optional<in_addr> Gateway;      // error: gw=A.B.C.D
  std::optional<uint16_t> Mtu;         // error: mtu=M
  std::optional<TAddress> Address;     // error: dst=; forged: the source
  std::optional<TAddress> Source;      // error: src=
  bool Mangled = false;                // error: mangled
  uint32_t QuotedSequenceOffset = 0;   // error: foreign=K
  int Family = 0;                      // the one family it applies to; 0: both
  std::string Text;                    // as given, for the note when it is passed over
};

// AText cut at every ASep outside brackets, so that an IPv6 address in
// brackets stays one field.
std::vector<std::string> Split(const std::string& AText, char ASep) {
  std::vector<std::string> parts(1);
  int depth = 0;
  for (const char c : AText) {
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    if (c == ASep && depth == 0)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

// A.B.C.D, or an IPv6 address in brackets.
std::optional<TAddress> ParseAddress(const std::string& AText) {
  TAddress a;
  if (AText.size() > 2 && AText.front() == '[' && AText.back() == ']') {
    a.Family = AF_INET6;
    if (inet_pton(AF_INET6, AText.substr(1, AText.size() - 2).c_str(), &a.V6) != 1) return std::nullopt;
    return a;
  }
  if (inet_pton(AF_INET, AText.c_str(), &a.V4) != 1) return std::nullopt;
  return a;
}

bool ParseNumber(const std::string& AText, uint32_t AMax, uint32_t& VValue) {
  if (AText.empty() || AText.size() > 10) return false;
  uint64_t v = 0;
  for (const char c : AText) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > AMax) return false;
  VValue = static_cast<uint32_t>(v);
  return true;
}

bool ParseByte(const std::string& AText, uint8_t& VValue) {
  uint32_t v = 0;
  if (!ParseNumber(AText, 255, v)) return false;
  VValue = static_cast<uint8_t>(v);
  return true;
}

std::optional<TStep> ParseStepText(const std::string& AText) {
  const std::vector<std::string> f = Split(AText, ':');
  const std::string& name = f[0];
  TStep s;
  if (f.size() == 1) {
    if (name == "reply") s.Kind = TStepKind::Reply;
    else if (name == "short") s.Kind = TStepKind::Short;
    else if (name == "options-reply") {
      s.Kind = TStepKind::OptionsReply;
      s.Family = AF_INET;
    }
    else if (name == "borrowed") s.Kind = TStepKind::Borrowed;
    else if (name == "request") s.Kind = TStepKind::Request;
    else if (name == "none") s.Kind = TStepKind::None;
    else return std::nullopt;
    return s;
  }
  if (name == "wait" && f.size() == 2) {
    s.Kind = TStepKind::Wait;
    if (!ParseNumber(f[1], 600000, s.Number)) return std::nullopt;
    return s;
  }
  if (name == "foreign" && f.size() == 2) {
    s.Kind = TStepKind::Foreign;
    // K = 0 or a multiple of 65536 would be the request's own number: no foreign reply.
    if (!ParseNumber(f[1], 65535, s.Number) || s.Number == 0) return std::nullopt;
    return s;
  }
  if (name == "forged" && f.size() == 2) {
    s.Kind = TStepKind::Forged;
    s.Address = ParseAddress(f[1]);
    if (!s.Address) return std::nullopt;
    s.Family = s.Address->Family;
    return s;
  }
  if (name == "borrowed" && f.size() == 2) {
    s.Kind = TStepKind::Borrowed;
    // Within what one IPv4 datagram can carry behind a 1040-byte request.
    if (!ParseNumber(f[1], 60000, s.Number)) return std::nullopt;
    return s;
  }
  if (name == "type" && (f.size() == 2 || f.size() == 3)) {
    s.Kind = TStepKind::Type;
    if (!ParseByte(f[1], s.IcmpType)) return std::nullopt;
    if (f.size() == 3 && !ParseByte(f[2], s.IcmpCode)) return std::nullopt;
    return s;
  }
  if (name == "error" && f.size() >= 3) {
    s.Kind = TStepKind::Error;
    if (!ParseByte(f[1], s.IcmpType) || !ParseByte(f[2], s.IcmpCode)) return std::nullopt;
    for (size_t i = 3; i < f.size(); ++i) {
      const std::string& field = f[i];
      uint32_t n = 0;
      uint8_t b = 0;
      in_addr a{};
      if (field.rfind("ptr=", 0) == 0 && ParseByte(field.substr(4), b)) s.Pointer = b;
      else if (field.rfind("gw=", 0) == 0 && inet_pton(AF_INET, field.substr(3).c_str(), &a) == 1) s.Gateway = a;
      else if (field.rfind("dst=", 0) == 0 && (s.Address = ParseAddress(field.substr(4)))) {}
      else if (field.rfind("src=", 0) == 0 && (s.Source = ParseAddress(field.substr(4)))) {}
      else if (field.rfind("mtu=", 0) == 0 && ParseNumber(field.substr(4), 65535, n)) s.Mtu = static_cast<uint16_t>(n);
      else if (field == "mangled") s.Mangled = true;
      else if (field.rfind("foreign=", 0) == 0 && ParseNumber(field.substr(8), 65535, n)) s.QuotedSequenceOffset = n;
      else if (field.rfind("quote=", 0) == 0 && ParseNumber(field.substr(6), 65535, n)) s.QuoteBytes = n;
      else if (ParseNumber(field, 65535, n)) s.QuoteBytes = n;
      else return std::nullopt;
    }
    // The family the step belongs to, from what it names: a gateway is
    // IPv4's (type 5), and an address is its own family's.
    const int families[] = {s.Gateway ? AF_INET : 0, s.Address ? s.Address->Family : 0,
                            s.Source ? s.Source->Family : 0};
    for (const int family : families) {
      if (family == 0) continue;
      if (s.Family != 0 && s.Family != family) return std::nullopt;  // IPv4 and IPv6 in one step
      s.Family = family;
    }
    return s;
  }
  return std::nullopt;
}

std::optional<TStep> ParseStep(const std::string& AText) {
  std::optional<TStep> step = ParseStepText(AText);
  if (step) step->Text = AText;
  return step;
}

// Internet checksum (RFC 1071) over the whole message.
uint16_t Checksum(const std::vector<uint8_t>& AData) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < AData.size(); i += 2) sum += static_cast<uint32_t>(AData[i] << 8 | AData[i + 1]);
  if (AData.size() % 2) sum += static_cast<uint32_t>(AData.back() << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void PutChecksum(std::vector<uint8_t>& VMessage) {
  VMessage[2] = VMessage[3] = 0;
  const uint16_t sum = Checksum(VMessage);
  VMessage[2] = static_cast<uint8_t>(sum >> 8);
  VMessage[3] = static_cast<uint8_t>(sum);
}

// One received echo request: the whole datagram as the raw socket gave it;
// in IPv6, where the socket hands up the ICMPv6 message alone, behind the
// IPv6 header rebuilt from what the socket told about it.
struct TRequest {
  std::vector<uint8_t> Datagram;
  size_t HeaderLength = 0;  // of its IPv4 or IPv6 header
  sockaddr_in Source{};
  int Family = AF_INET;
  sockaddr_in6 Source6{};

  std::vector<uint8_t> IcmpMessage() const {
    return {Datagram.begin() + static_cast<long>(HeaderLength), Datagram.end()};
  }
  in_addr Destination() const {
    in_addr a{};
    std::memcpy(&a, Datagram.data() + 16, 4);
    return a;
  }
  in6_addr Destination6() const {
    in6_addr a{};
    std::memcpy(&a, Datagram.data() + 24, 16);
    return a;
  }
};

#ifndef IPV6_FLOWINFO
#define IPV6_FLOWINFO 11  // the kernel's: hand up the flow information of each datagram
#endif

class TPeer {
public:
  bool Open(bool ANeedHeaderSocket, bool ANeedForeignSource6) {
    FIcmp = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (FIcmp < 0) return Fail("raw ICMP socket");
    // Only echo requests are ours to answer; everything else stays in the kernel.
    icmp_filter filter{~(1u << ICMP_ECHO)};
    if (setsockopt(FIcmp, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) return Fail("ICMP_FILTER");
    if (ANeedHeaderSocket) {
      // IPPROTO_RAW sends with IP_HDRINCL and receives nothing.
      FHeader = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      if (FHeader < 0) return Fail("raw IP socket");
    }
    // The kernel writes the checksum of whatever a raw ICMPv6 socket sends
    // (it needs the IPv6 pseudo-header), and hands up no IPv6 header: what
    // an error quotes of it comes from the ancillary data asked for here.
    FIcmp6 = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (FIcmp6 < 0) return Fail("raw ICMPv6 socket");
    icmp6_filter filter6{};
    ICMP6_FILTER_SETBLOCKALL(&filter6);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REQUEST, &filter6);
    const int on = 1;
    if (setsockopt(FIcmp6, IPPROTO_ICMPV6, ICMP6_FILTER, &filter6, sizeof filter6) != 0) return Fail("ICMP6_FILTER");
    if (setsockopt(FIcmp6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) return Fail("IPV6_RECVPKTINFO");
    if (setsockopt(FIcmp6, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) != 0) return Fail("IPV6_RECVHOPLIMIT");
    if (setsockopt(FIcmp6, IPPROTO_IPV6, IPV6_FLOWINFO, &on, sizeof on) != 0) return Fail("IPV6_FLOWINFO");
    // A source that is not ours goes into IPV6_PKTINFO only with this.
    if (ANeedForeignSource6 && setsockopt(FIcmp6, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on) != 0)
      return Fail("IPV6_FREEBIND");
    return true;
  }

  int Socket() const { return FIcmp; }
  int Socket6() const { return FIcmp6; }

  std::optional<TRequest> Receive6() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in6 from{};
    alignas(cmsghdr) char control[256];
    iovec part{buf.data(), buf.size()};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(FIcmp6, &m, 0);
    if (n < 0) {
      if (errno == EINTR) return std::nullopt;
      Fail("recvmsg (ICMPv6)");
      std::exit(3);
    }
    buf.resize(static_cast<size_t>(n));
    if (buf.size() < 8 || buf[0] != ICMP6_ECHO_REQUEST) return std::nullopt;
    std::optional<in6_addr> destination;
    int hopLimit = 0;
    uint32_t flowInfo = 0;  // network order: traffic class and flow label
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != IPPROTO_IPV6) continue;
      if (c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        destination = info.ipi6_addr;
      } else if (c->cmsg_type == IPV6_HOPLIMIT) {
        std::memcpy(&hopLimit, CMSG_DATA(c), sizeof hopLimit);
      } else if (c->cmsg_type == IPV6_FLOWINFO) {
        std::memcpy(&flowInfo, CMSG_DATA(c), sizeof flowInfo);
      }
    }
    if (!destination || buf.size() > 65535) return std::nullopt;
    //  0      4      8  9  10      24          40
    // +------+------+--+--+-------+-----------+
    // |6 TC FL|len  |58|HL|source |destination|  (RFC 8200 3)
    // +------+------+--+--+-------+-----------+
    TRequest r;
    r.Family = AF_INET6;
    r.HeaderLength = 40;
    r.Datagram.resize(40);
    const uint32_t first = htonl(0x60000000u) | (flowInfo & htonl(0x0FFFFFFFu));
    std::memcpy(r.Datagram.data(), &first, 4);
    r.Datagram[4] = static_cast<uint8_t>(buf.size() >> 8);
    r.Datagram[5] = static_cast<uint8_t>(buf.size());
    r.Datagram[6] = IPPROTO_ICMPV6;
    r.Datagram[7] = static_cast<uint8_t>(hopLimit);
    std::memcpy(r.Datagram.data() + 8, &from.sin6_addr, 16);
    std::memcpy(r.Datagram.data() + 24, &*destination, 16);
    r.Datagram.insert(r.Datagram.end(), buf.begin(), buf.end());
    r.Source6 = from;
    return r;
  }

  std::optional<TRequest> Receive() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(FIcmp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) return std::nullopt;
      Fail("recvfrom");
      std::exit(3);
    }
    buf.resize(static_cast<size_t>(n));
    if (buf.size() < 20) return std::nullopt;
    const size_t h = (buf[0] & 0x0Fu) * 4u;
    if (h < 20 || buf.size() < h + 8 || buf[h] != ICMP_ECHO) return std::nullopt;
    return TRequest{std::move(buf), h, from};
  }

  void Run(const std::vector<TStep>& AScript, const TRequest& ARequest) {
    for (size_t i = 0; i < AScript.size(); ++i) {
      const TStep& step = AScript[i];
      if (step.Family != 0 && step.Family != ARequest.Family) {
        NotePassedOver(i, step, ARequest.Family);
        continue;
      }
      switch (step.Kind) {
        case TStepKind::Reply: SendIcmp(ARequest, EchoReply(ARequest, 0)); break;
        case TStepKind::Foreign: SendIcmp(ARequest, EchoReply(ARequest, step.Number)); break;
        case TStepKind::Wait: std::this_thread::sleep_for(std::chrono::milliseconds(step.Number)); break;
        case TStepKind::Error:
          if (step.Source)
            SendFrom(ARequest, ErrorMessage(ARequest, step), *step.Source);
          else
            SendIcmp(ARequest, ErrorMessage(ARequest, step));
          break;
        case TStepKind::Type: SendIcmp(ARequest, BareMessage(ARequest, step)); break;
        case TStepKind::Short: {
          std::vector<uint8_t> m = {EchoReplyType(ARequest), 0, 0, 0};
          Finish(ARequest, m);
          SendIcmp(ARequest, m);
          break;
        }
        case TStepKind::OptionsReply: {
          std::vector<uint8_t> reply = EchoReply(ARequest, 0);
          reply.resize(std::max<size_t>(reply.size(), 12) - 4);
          PutChecksum(reply);
          SendWithHeader(ARequest, reply, ARequest.Destination(), {1, 1, 1, 1});  // four NOP options
          break;
        }
        case TStepKind::Forged: SendFrom(ARequest, EchoReply(ARequest, 0), *step.Address); break;
        case TStepKind::Borrowed: SendIcmp(ARequest, BorrowedReply(ARequest, step.Number)); break;
        case TStepKind::Request: SendIcmp(ARequest, ARequest.IcmpMessage()); break;
        case TStepKind::None: break;
      }
    }
  }

private:
  static uint8_t EchoReplyType(const TRequest& ARequest) { return ARequest.Family == AF_INET6 ? ICMP6_ECHO_REPLY : 0; }

  // The checksum: ours in IPv4; in IPv6 the kernel's, over the pseudo-header
  // of the datagram it sends, so the field goes out as zero here.
  static void Finish(const TRequest& ARequest, std::vector<uint8_t>& VMessage) {
    if (ARequest.Family == AF_INET6)
      VMessage[2] = VMessage[3] = 0;
    else
      PutChecksum(VMessage);
  }

  static std::vector<uint8_t> EchoReply(const TRequest& ARequest, uint32_t AForeign) {
    std::vector<uint8_t> m = ARequest.IcmpMessage();
    m[0] = EchoReplyType(ARequest);
    m[1] = 0;
    const uint16_t seq = static_cast<uint16_t>((m[6] | m[7] << 8) + AForeign);
    m[6] = static_cast<uint8_t>(seq);
    m[7] = static_cast<uint8_t>(seq >> 8);
    Finish(ARequest, m);
    return m;
  }

  static std::vector<uint8_t> BorrowedReply(const TRequest& ARequest, uint32_t AExtra) {
    std::vector<uint8_t> m = ARequest.IcmpMessage();
    m[0] = EchoReplyType(ARequest);
    m[1] = 0;
    for (size_t i = 8; i < m.size(); ++i) m[i] = static_cast<uint8_t>(~m[i]);
    m.insert(m.end(), AExtra, 'b');
    Finish(ARequest, m);
    return m;
  }

  static std::vector<uint8_t> ErrorMessage(const TRequest& ARequest, const TStep& AStep) {
    const bool six = ARequest.Family == AF_INET6;
    std::vector<uint8_t> m = {AStep.IcmpType, AStep.IcmpCode, 0, 0, 0, 0, 0, 0};
    if (six) {
      // The second word is type 4's pointer or type 2's MTU, 32 bits each.
      std::optional<uint32_t> word;
      if (AStep.Pointer) word = *AStep.Pointer;
      if (AStep.Mtu) word = *AStep.Mtu;
      if (!word && AStep.IcmpType == ICMP6_PACKET_TOO_BIG) word = 1280;  // IPv6's smallest MTU
      const uint32_t value = htonl(word.value_or(0));
      std::memcpy(m.data() + 4, &value, 4);
    } else {
      if (AStep.Pointer) m[4] = *AStep.Pointer;
      std::optional<in_addr> gw = AStep.Gateway;
      if (!gw && AStep.IcmpType == 5) gw = ARequest.Destination();
      if (gw) std::memcpy(m.data() + 4, &gw->s_addr, 4);
      if (AStep.Mtu) {  // RFC 1191: the next-hop MTU in the low half
        m[6] = static_cast<uint8_t>(*AStep.Mtu >> 8);
        m[7] = static_cast<uint8_t>(*AStep.Mtu);
      }
    }
    const auto& d = ARequest.Datagram;
    const size_t icmpLength = d.size() - ARequest.HeaderLength;
    const size_t quote = AStep.QuoteBytes ? std::min<size_t>(*AStep.QuoteBytes, icmpLength) : icmpLength;
    m.insert(m.end(), d.begin(), d.begin() + static_cast<long>(ARequest.HeaderLength + quote));
    if (AStep.Address && six) {
      std::memcpy(m.data() + 8 + 24, &AStep.Address->V6, 16);  // no header checksum in IPv6
    } else if (AStep.Address) {
      uint8_t* quoted = m.data() + 8;
      std::memcpy(quoted + 16, &AStep.Address->V4.s_addr, 4);
      quoted[10] = quoted[11] = 0;
      const uint16_t sum = Checksum({quoted, quoted + ARequest.HeaderLength});
      quoted[10] = static_cast<uint8_t>(sum >> 8);
      quoted[11] = static_cast<uint8_t>(sum);
    }
    for (size_t i = 8 + ARequest.HeaderLength + 8; AStep.Mangled && i < m.size(); ++i) m[i] = static_cast<uint8_t>(~m[i]);
    if (const size_t seqAt = 8 + ARequest.HeaderLength + 6; AStep.QuotedSequenceOffset != 0 && seqAt + 1 < m.size()) {
      const auto seq = static_cast<uint16_t>((m[seqAt] | m[seqAt + 1] << 8) + AStep.QuotedSequenceOffset);
      m[seqAt] = static_cast<uint8_t>(seq);
      m[seqAt + 1] = static_cast<uint8_t>(seq >> 8);
    }
    Finish(ARequest, m);
    return m;
  }

  static std::vector<uint8_t> BareMessage(const TRequest& ARequest, const TStep& AStep) {
    const auto& d = ARequest.Datagram;
    const size_t h = ARequest.HeaderLength;
    std::vector<uint8_t> m = {AStep.IcmpType, AStep.IcmpCode, 0, 0, d[h + 4], d[h + 5], d[h + 6], d[h + 7]};
    Finish(ARequest, m);
    return m;
  }

  void SendIcmp(const TRequest& ARequest, const std::vector<uint8_t>& AMessage) {
    if (ARequest.Family == AF_INET6) {
      // From the address the request was sent to, as a kernel answers;
      // a group address is no source, and then the kernel picks one.
      const in6_addr to = ARequest.Destination6();
      SendIcmp6(ARequest, AMessage, IN6_IS_ADDR_MULTICAST(&to) ? nullptr : &to);
      return;
    }
    if (::sendto(FIcmp, AMessage.data(), AMessage.size(), 0, reinterpret_cast<const sockaddr*>(&ARequest.Source),
                 sizeof ARequest.Source) < 0)
      Fail("sendto");
  }

  // AMessage from the source address ASource, which need not be ours: a
  // router off the path, a forger.
  void SendFrom(const TRequest& ARequest, const std::vector<uint8_t>& AMessage, const TAddress& ASource) {
    if (ARequest.Family == AF_INET6)
      SendIcmp6(ARequest, AMessage, &ASource.V6);
    else
      SendWithHeader(ARequest, AMessage, ASource.V4, {});
  }

  // AMessage to the requester over the raw ICMPv6 socket, from ASource when
  // given (IPV6_PKTINFO; one that is not ours needs IPV6_FREEBIND).
  void SendIcmp6(const TRequest& ARequest, const std::vector<uint8_t>& AMessage, const in6_addr* ASource) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    iovec part{const_cast<uint8_t*>(AMessage.data()), AMessage.size()};
    msghdr m{};
    sockaddr_in6 to = ARequest.Source6;
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    if (ASource) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      info.ipi6_addr = *ASource;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    if (::sendmsg(FIcmp6, &m, 0) < 0) Fail("sendmsg (ICMPv6)");
  }

  // Once per step, so that a test's log says why an answer is missing.
  void NotePassedOver(size_t AIndex, const TStep& AStep, int ARequestFamily) {
    if (AIndex >= FNoted.size() || FNoted[AIndex].exchange(true)) return;
    std::fprintf(stderr, "quenvar-icmp-peer: step \"%s\" is for %s requests only; passed over for an %s request\n",
                 AStep.Text.c_str(), AStep.Family == AF_INET6 ? "IPv6" : "IPv4",
                 ARequestFamily == AF_INET6 ? "IPv6" : "IPv4");
  }

  // AMessage behind an IPv4 header of our own making, from ASource and with
  // AOptions (a multiple of 4 bytes), to the requester. The kernel fills in
  // total length, identification and header checksum.
  void SendWithHeader(const TRequest& ARequest, const std::vector<uint8_t>& AMessage, in_addr ASource,
                      const std::vector<uint8_t>& AOptions) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(0x40 | (20 + AOptions.size()) / 4), 0, 0, 0, 0, 0, 0, 0, 64,
                              IPPROTO_ICMP, 0, 0};
    const auto* src = reinterpret_cast<const uint8_t*>(&ASource.s_addr);
    const auto* dst = reinterpret_cast<const uint8_t*>(&ARequest.Source.sin_addr.s_addr);
    d.insert(d.end(), src, src + 4);
    d.insert(d.end(), dst, dst + 4);
    d.insert(d.end(), AOptions.begin(), AOptions.end());
    d.insert(d.end(), AMessage.begin(), AMessage.end());
    if (::sendto(FHeader, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&ARequest.Source),
                 sizeof ARequest.Source) < 0)
      Fail("sendto (IP_HDRINCL)");
  }

  static bool Fail(const char* AWhat) {
    std::fprintf(stderr, "quenvar-icmp-peer: %s: %s\n", AWhat, std::strerror(errno));
    return false;
  }

  int FIcmp = -1;
  int FHeader = -1;
  int FIcmp6 = -1;
  std::vector<std::atomic<bool>> FNoted = std::vector<std::atomic<bool>>(256);
};

std::string Hex(const std::vector<uint8_t>& ABytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (const uint8_t b : ABytes) {
    s += digits[b >> 4];
    s += digits[b & 0xF];
  }
  return s;
}

bool SwitchOffKernelEcho(const char* APath) {
  FILE* f = std::fopen(APath, "w");
  if (!f) return false;
  const bool ok = std::fputs("1\n", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive whoever started us, so a crashed test leaves no responder behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);

  bool report = false;
  bool concurrent = false;
  std::vector<TStep> script;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options && arg == "--") { options = false; continue; }
    if (options && arg == "--report") { report = true; continue; }
    if (options && (arg == "--help" || arg == "-h")) {
      std::fputs(UsageText, stdout);
      return 0;
    }
    if (arg == "concurrent" && script.empty() && !concurrent) {
      concurrent = true;
      continue;
    }
    const std::optional<TStep> step = ParseStep(arg);
    if (!step) {
      std::fprintf(stderr, "quenvar-icmp-peer: bad step \"%s\"\n\n%s", arg.c_str(), UsageText);
      return 2;
    }
    script.push_back(*step);
  }

  std::string why;
  if (!testnet::InTestNamespace(why)) {
    std::fprintf(stderr, "quenvar-icmp-peer: refusing to run in this network namespace: %s\n", why.c_str());
    return 3;
  }
  if (!SwitchOffKernelEcho("/proc/sys/net/ipv4/icmp_echo_ignore_all") ||
      !SwitchOffKernelEcho("/proc/sys/net/ipv6/icmp/echo_ignore_all")) {
    std::fprintf(stderr, "quenvar-icmp-peer: cannot switch off kernel echo answers: %s\n", std::strerror(errno));
    return 3;
  }
  bool needHeaderSocket = false, needForeignSource6 = false;
  for (const TStep& s : script) {
    const bool foreignSource = s.Kind == TStepKind::Forged || s.Source.has_value();
    needHeaderSocket |= s.Kind == TStepKind::OptionsReply || (foreignSource && s.Family == AF_INET);
    needForeignSource6 |= foreignSource && s.Family == AF_INET6;
  }
  TPeer peer;
  if (!peer.Open(needHeaderSocket, needForeignSource6)) return 3;
  if (!WriteAll(STDOUT_FILENO, "ready\n")) return 3;

  pollfd sockets[2] = {{peer.Socket(), POLLIN, 0}, {peer.Socket6(), POLLIN, 0}};
  for (;;) {
    // Both families in arrival order, as far as one poll can tell.
    if (::poll(sockets, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "quenvar-icmp-peer: poll: %s\n", std::strerror(errno));
      return 3;
    }
    for (const pollfd& p : sockets) {
      if ((p.revents & POLLIN) == 0) continue;
      const bool six = p.fd == peer.Socket6();
      const std::optional<TRequest> request = six ? peer.Receive6() : peer.Receive();
      if (!request) continue;
      if (report && !WriteAll(STDOUT_FILENO, (six ? "request6 " : "request ") + Hex(request->IcmpMessage()) + "\n"))
        return 0;
      if (concurrent)
        std::thread([&peer, &script, request] { peer.Run(script, *request); }).detach();
      else
        peer.Run(script, *request);
    }
  }
}

