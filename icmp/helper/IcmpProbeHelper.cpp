// quenvar-netcheck-icmp: the one part of the program that may carry the right
// to open raw sockets (the file capability cap_net_raw), so that the window
// and the command line never do: they load plugins, themes and input methods
// named by the environment, and must not lend a capability to any of them.
//
// It opens one raw ICMP socket, gives up every capability, and from then on
// sends only the echo requests its caller asks for and passes back only the
// answers to them. The socket itself never leaves this process. Its caller
// may be any local user, so nothing it sends is trusted, and neither is any
// datagram the network delivers.
//
// It serves only the process that started it, and only while that process
// lives: an identifier is a process id's low 16 bits, and once its process
// has ended the same number can name another user's program.
//
// The records on its channel (standard input) and the rules for what is sent
// and what is passed back are written down once, in ProbeProtocol.h.
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/in.h>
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

constexpr size_t IcmpHeader = 8;
constexpr size_t MinIpHeader = 20;

// One echo request the session sent: an answer is passed on only when it
// names one of these. Two processes can hold the same identifier (ids that
// share their low 16 bits, or equal ids in two pid namespaces); each session
// still gets only the answers to what it sent itself.
struct TSent {
  uint32_t Destination = 0;  // in_addr.s_addr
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
void Remember(TSession& VSession, const uint8_t* AMessage, size_t ALength, uint32_t ADestination) {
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
// 8-byte header (RFC 792), or all of our message.
bool Sent(const TSession& ASession, const uint8_t* AIcmp, size_t AAvailable, bool AReply, uint32_t AAddress) {
  const uint16_t id = WireId(AIcmp);
  const uint16_t sequence = WireSequence(AIcmp);
  const uint8_t* data = AIcmp + IcmpHeader;
  const size_t available = AAvailable - IcmpHeader;
  for (size_t i = 0; i < ASession.SentCount; ++i) {
    const TSent& sent = ASession.Sent[i];
    if (sent.Id != id || sent.Sequence != sequence || sent.Destination != AAddress) continue;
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

// An address that names one host: not "this network" (0/8), not multicast
// (224/4), not reserved (240/4, which holds the limited broadcast).
bool Unicast(uint32_t AAddress) {
  const uint8_t first = reinterpret_cast<const uint8_t*>(&AAddress)[0];
  return first != 0 && first < 224;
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
    case EchoReply: return ASession.Ours(WireId(icmp)) && Sent(ASession, icmp, icmpLength, true, Word32(ADatagram + 12));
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
             Sent(ASession, quoted + qh, quotedLength - qh, false, Word32(quoted + 16));
    }
    default: return false;  // also types 32..255, which ICMP_FILTER cannot hold back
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

// Checks a request record of ALength bytes (more than MaxRequestRecord when
// it was cut) and, when it passes, sends its message. 0 or the errno.
int32_t Probe(TSession& VSession, int ASocket, uint8_t* ARecord, size_t ALength) {
  pp::TProbeRequest request;
  if (ALength < sizeof request) return EBADMSG;
  std::memcpy(&request, ARecord, sizeof request);
  if (request.Kind != pp::KindProbe || request.Reserved[0] || request.Reserved[1] || request.Reserved[2])
    return EBADMSG;
  const size_t length = ALength - sizeof request;
  if (length < pp::MinMessage || length > pp::MaxMessage) return EMSGSIZE;
  uint8_t* message = ARecord + sizeof request;
  if (message[0] != EchoRequest || message[1] != 0) return EPROTO;
  if (!VSession.Ours(WireId(message))) return EACCES;
  if (!Unicast(request.Destination)) return EADDRNOTAVAIL;
  if (request.TimeToLive == 0) return EINVAL;
  if (!TakeToken(VSession)) return EAGAIN;

  const int ttl = request.TimeToLive;
  if (::setsockopt(ASocket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return errno;
  message[2] = message[3] = 0;
  const uint16_t sum = Checksum(message, length);
  message[2] = static_cast<uint8_t>(sum >> 8);
  message[3] = static_cast<uint8_t>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = request.Destination;
  ssize_t sent;
  do {
    sent = ::sendto(ASocket, message, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;
  // Its answer can already wait on the socket, but is read only after this.
  Remember(VSession, message, length, request.Destination);
  return 0;
}

enum class TChannel { Open, Closed, Failed };

// One record from the program, answered.
TChannel ServeRequest(TSession& VSession, int ASocket) {
  // One byte more than the longest valid record, so that a longer one shows.
  alignas(pp::TProbeRequest) static uint8_t record[pp::MaxRequestRecord + 1];
  const ssize_t n = ::recv(Channel, record, sizeof record, MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? TChannel::Open : TChannel::Failed;
  if (n == 0) return TChannel::Closed;  // the program closed its end
  const size_t length = static_cast<size_t>(n);
  pp::TProbeAnswer answer;
  if (length >= offsetof(pp::TProbeRequest, Tag) + sizeof answer.Tag)
    std::memcpy(&answer.Tag, record + offsetof(pp::TProbeRequest, Tag), sizeof answer.Tag);
  answer.Error = Probe(VSession, ASocket, record, length);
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

// Passes one datagram back, unless the channel has no room for it now.
bool Forward(const uint8_t* ADatagram, size_t ALength, uint32_t ASource) {
  pp::TForwarded head;
  head.Source = ASource;
  iovec parts[2] = {{&head, sizeof head}, {const_cast<uint8_t*>(ADatagram), ALength}};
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
    if (!Forward(datagram, length, from.sin_addr.s_addr)) return false;
  }
  return true;
}

// The kernel holds back every ICMP type the protocol never passes on (as far
// as its filter reaches: 0..31), echo requests among them, and then every
// echo reply whose identifier is not ours. The code checks all of it again.
bool FilterSocket(int ASocket, const TSession& ASession) {
  icmp_filter types{};
  types.data = ~(1u << EchoReply | 1u << Unreachable | 1u << SourceQuench | 1u << Redirect |
                 1u << TimeExceeded | 1u << ParameterProblem);
  if (::setsockopt(ASocket, SOL_RAW, ICMP_FILTER, &types, sizeof types) != 0) return false;
  // The filter loads halfwords most significant byte first; the identifier
  // stands least significant byte first.
  auto loaded = [](uint16_t AId) { return static_cast<uint32_t>((AId & 0xFF) << 8 | AId >> 8); };
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                        // X = IPv4 header length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                         // A = ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, EchoReply, 0, 3),          // an error: keep, the code decides
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                         // A = identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(ASession.Ids[0]), 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loaded(ASession.Ids[1]), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),                        // keep whole
      BPF_STMT(BPF_RET | BPF_K, 0),                                  // drop
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::setsockopt(ASocket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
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

bool SendHello(int32_t AError, const TSession& ASession) {
  pp::THello hello;
  hello.Error = AError;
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

  const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (raw < 0) {
    SendHello(errno, session);
    return ExitNoRawSocket;
  }
  errno = 0;
  if (!FilterSocket(raw, session) || !DropCapabilities()) {
    SendHello(errno ? errno : EPERM, session);
    return ExitSetUp;
  }
  if (!SendHello(0, session)) return ExitChannelFailed;

  pollfd watch[3] = {{Channel, POLLIN, 0}, {raw, POLLIN, 0}, {served, POLLIN, 0}};
  for (;;) {
    if (::poll(watch, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return ExitChannelFailed;
    }
    if (watch[2].revents) return ExitServedEnded;
    if (watch[1].revents && !ServeDatagrams(session, raw, served)) return ExitChannelFailed;
    if (watch[0].revents & POLLNVAL) return ExitChannelFailed;
    if (watch[0].revents) {
      switch (ServeRequest(session, raw)) {
        case TChannel::Open: break;
        case TChannel::Closed: return ExitChannelClosed;  // the program is done with us
        case TChannel::Failed: return ExitChannelFailed;
      }
    }
  }
}
