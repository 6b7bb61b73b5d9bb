/*
 * Sends and receives ICMP messages over raw IPv4 and IPv6 sockets. A caller gets a descriptor from
 * Open and passes it as AChannel to the shared road object, which adds no fields of its own, until
 * Close ends it. To receive, it waits in Readable and then reads; both IPv6 reads end in
 * ReceiveIcmp6. To send, SendTo turns the address text into a socket address and hands over to
 * SendWhole. Open reports failure as -1 and an error number, while the sending and receiving
 * methods throw.
 */
#include "RawRoad.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "IdStack.h"
#include "WaitLimit.h"

// Default for roads that do not override it, as neither road here does: the answer is false and
// the reference is left unwritten.
bool TIcmpRoad::EchoIdOf(int, uint16_t&) const { return false; }

int32_t TIcmpRoad::ReceiveMsg(int, TIdBytes&, TIdPacketInfo&) const { throw EIdIPVersionUnsupported(); }

const TRawRoad& TRawRoad::Road() {
  static const TRawRoad road;
  return road;
}

// VError is written only on failure, so a caller tests the descriptor first. SOCK_CLOEXEC keeps
// the socket out of programs this process executes.
int TRawRoad::Open(int ASocketType, int AProtocol, int& VError) {
  const int fd = ::socket(AF_INET, ASocketType | SOCK_CLOEXEC, AProtocol);
  if (fd < 0) VError = errno;
  return fd;
}

void TRawRoad::SetTTL(int AChannel, int AValue) const {
  if (setsockopt(AChannel, IPPROTO_IP, IP_TTL, &AValue, sizeof AValue) != 0) throw EIdSocketError::System(errno);
}

// An expired wait still polls once with 0, so a datagram that has already arrived is found.
bool TRawRoad::Readable(int AChannel, int32_t AMSec, const TWaitLimit* ALimit) const {
  // poll counts its own time; after a signal or a wake-up we wait only for
  // what is left, and never past the limit.
  const uint64_t start = Ticks64();
  for (;;) {
    const int wait = ALimit ? ALimit->RemainingWait(start, AMSec)
                            : static_cast<int>(TWaitLimit::Remaining(start, AMSec, Ticks64()));
    pollfd p[2] = {{AChannel, POLLIN, 0}, {ALimit ? ALimit->WakeHandle() : -1, POLLIN, 0}};
    const int rc = ::poll(p, ALimit ? 2 : 1, wait);
    if (rc < 0) {
      if (errno != EINTR) throw EIdSocketError::System(errno);
      continue;
    }
    // Tested before the wake handle, so a datagram wins over a new limit. Error events count as
    // readable too, which leaves it to the receive call to report them.
    if (p[0].revents != 0) return true;
    if (rc == 0) return false;
    // Reached only when the wake handle alone fired, so ALimit is not null here. Without the drain
    // the handle would stay readable and the loop would spin.
    ALimit->Drain();  // woken by a new limit: wait again under it
  }
}

int32_t TRawRoad::RecvFrom(int AChannel, TIdBytes& ABuffer, std::string& VIP) const {
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ssize_t n;
  do {
    // MSG_TRUNC makes the kernel report the datagram's real length, so one
    // longer than the buffer is told apart from one that just fits.
    n = ::recvfrom(AChannel, ABuffer.data(), ABuffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                   &fromLen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw EIdSocketError::System(errno);
  // A 1500-byte datagram read into 1000 bytes gives n = 1500 and throws; it has left the socket's
  // queue by then, so a retry cannot fetch it.
  if (static_cast<size_t>(n) > ABuffer.size()) throw EIdSocketError(Id_WSAEMSGSIZE, "Message too long.");
  VIP = DottedDecimal(from.sin_addr.s_addr);
  return static_cast<int32_t>(n);
}

void TRawRoad::SendTo(int AChannel, const TIdBytes& ABuffer, const std::string& AIP, uint16_t APort) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(APort);
  // inet_pton returns 0 for malformed text without setting errno, hence the fixed EINVAL.
  if (inet_pton(AF_INET, AIP.c_str(), &to.sin_addr) != 1) throw EIdSocketError::System(EINVAL);
  SendWhole(AChannel, ABuffer, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void TRawRoad::Close(int AChannel) const { ::close(AChannel); }

const TRawRoad6& TRawRoad6::Road() {
  static const TRawRoad6 road;
  return road;
}

int TRawRoad6::Open(int& VError) {
  const int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) {
    VError = errno;
    return -1;
  }
  icmp6_filter filter;
  // Blocking everything also initialises the filter, so it has to come before the types that are
  // let through.
  ICMP6_FILTER_SETBLOCKALL(&filter);
  for (int type : {ICMP6_ECHO_REPLY, ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB})
    ICMP6_FILTER_SETPASS(type, &filter);
  int error = 0;
  if (::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) error = errno;
  if (error == 0) error = AskForHopLimitAndDestination(fd);
  // The error number was copied before this point because close may overwrite errno. The
  // half-configured socket is not handed out.
  if (error != 0) {
    ::close(fd);
    VError = error;
    return -1;
  }
  return fd;
}

void TRawRoad6::SetTTL(int AChannel, int AValue) const {
  if (setsockopt(AChannel, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &AValue, sizeof AValue) != 0)
    throw EIdSocketError::System(errno);
}

// Takes the same path as ReceiveMsg, but drops the hop limit and destination.
int32_t TRawRoad6::RecvFrom(int AChannel, TIdBytes& ABuffer, std::string& VIP) const {
  TIdPacketInfo info;
  const int32_t length = ReceiveMsg(AChannel, ABuffer, info);
  VIP = info.SourceIP;
  return length;
}

int32_t TRawRoad6::ReceiveMsg(int AChannel, TIdBytes& ABuffer, TIdPacketInfo& VInfo) const {
  const int32_t n = ReceiveIcmp6(AChannel, ABuffer, VInfo, 0);
  if (n < 0) throw EIdSocketError::System(errno);
  // This check relies on ReceiveIcmp6 adding MSG_TRUNC itself, although the flags passed are 0.
  if (static_cast<size_t>(n) > ABuffer.size()) throw EIdSocketError(Id_WSAEMSGSIZE, "Message too long.");
  return n;
}

void TRawRoad6::SendTo(int AChannel, const TIdBytes& ABuffer, const std::string& AIP, uint16_t) const {
  sockaddr_in6 to{};
  if (!IPv6SocketAddress(AIP, to)) throw EIdSocketError::System(EINVAL);
  SendWhole(AChannel, ABuffer, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void SendWhole(int ASocket, const TIdBytes& ABuffer, const sockaddr* ATo, socklen_t ALength) {
  ssize_t n;
  do {
    n = ::sendto(ASocket, ABuffer.data(), ABuffer.size(), 0, ATo, ALength);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // A message too long for the path gets its own exception, so callers can tell it from other
    // socket errors.
    if (errno == EMSGSIZE) throw EIdPackageSizeTooBig();
    throw EIdSocketError::System(errno);
  }
  if (static_cast<size_t>(n) != ABuffer.size()) throw EIdNotAllBytesSent();
}

ssize_t ReceiveMessage(int ASocket, iovec& AData, void* AFrom, socklen_t AFromLength, void* AControl,
                       size_t AControlLength, int AFlags, msghdr& VMsg) {
  // The header keeps pointers to the caller's buffers, so these must outlive any reading of VMsg.
  VMsg = msghdr{};
  VMsg.msg_name = AFrom;
  VMsg.msg_namelen = AFromLength;
  VMsg.msg_iov = &AData;
  VMsg.msg_iovlen = 1;
  VMsg.msg_control = AControl;
  VMsg.msg_controllen = AControlLength;
  ssize_t n;
  do {
    n = ::recvmsg(ASocket, &VMsg, AFlags);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool IPv6SocketAddress(const std::string& AIP, sockaddr_in6& VAddress) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  // Numeric text only, so no name query is ever sent. Unlike inet_pton, getaddrinfo also accepts a
  // zone, as in fe80::1%lo.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(AIP.c_str(), nullptr, &hints, &res) != 0) return false;
  std::memcpy(&VAddress, res->ai_addr, sizeof VAddress);
  freeaddrinfo(res);
  return true;
}

int AskForHopLimitAndDestination(int ASocket) {
  const int on = 1;
  for (int option : {IPV6_RECVHOPLIMIT, IPV6_RECVPKTINFO})
    if (::setsockopt(ASocket, IPPROTO_IPV6, option, &on, sizeof on) != 0) return errno;
  return 0;
}

// On failure VInfo keeps its old contents, because Reset runs only after a message has arrived.
// The result can exceed the buffer's size, so callers must compare the two before using the data.
int32_t ReceiveIcmp6(int ASocket, TIdBytes& ABuffer, TIdPacketInfo& VInfo, int AFlags) {
  sockaddr_in6 from{};
  // Aligned because the control headers are read in place.
  alignas(cmsghdr) char control[256];
  iovec data{ABuffer.data(), ABuffer.size()};
  msghdr msg;
  const ssize_t n = ReceiveMessage(ASocket, data, &from, sizeof from, control, sizeof control, MSG_TRUNC | AFlags, msg);
  if (n < 0) return -1;
  VInfo.Reset();
  VInfo.SourceIPVersion = VInfo.DestIPVersion = Id_IPv6;
  char text[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&from), sizeof from, text, sizeof text, nullptr, 0,
                  NI_NUMERICHOST) == 0)
    VInfo.SourceIP = text;
  std::memcpy(VInfo.SourceWire.data(), &from.sin6_addr, 16);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IPV6) continue;
    if (c->cmsg_type == IPV6_HOPLIMIT) {
      int value = 0;
      // Copied out rather than read through a cast pointer, since the data's alignment is not
      // guaranteed.
      std::memcpy(&value, CMSG_DATA(c), sizeof value);
      VInfo.TTL = static_cast<uint8_t>(value);
    } else if (c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo packet{};
      std::memcpy(&packet, CMSG_DATA(c), sizeof packet);
      char destination[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET6, &packet.ipi6_addr, destination, sizeof destination)) VInfo.DestIP = destination;
      // The destination text carries no zone, so the interface index is what tells equal
      // link-local addresses apart.
      VInfo.DestIF = packet.ipi6_ifindex;
    }
  }
  return static_cast<int32_t>(n);
}
