#include "DatagramRoad.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "IdStack.h"

namespace {

constexpr size_t IPv4HeaderLength = 20;

void PutUInt16(uint8_t* AAt, uint16_t AValue) {
  AAt[0] = static_cast<uint8_t>(AValue >> 8);
  AAt[1] = static_cast<uint8_t>(AValue);
}

// An IPv4 header as the system would have put it in front of a datagram.
void WriteIPv4Header(uint8_t* AAt, size_t ATotalLength, uint8_t ATtl, in_addr ASource, in_addr ADestination) {
  std::memset(AAt, 0, IPv4HeaderLength);
  AAt[0] = 0x45;
  PutUInt16(AAt + 2, static_cast<uint16_t>(std::min<size_t>(ATotalLength, 0xFFFF)));
  AAt[8] = ATtl;
  AAt[9] = IPPROTO_ICMP;
  std::memcpy(AAt + 12, &ASource, 4);
  std::memcpy(AAt + 16, &ADestination, 4);
  uint32_t sum = 0;
  for (size_t i = 0; i < IPv4HeaderLength; i += 2) sum += static_cast<uint32_t>(AAt[i] << 8 | AAt[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  PutUInt16(AAt + 10, static_cast<uint16_t>(~sum));
}

std::string AddressText(in_addr AAddress) { return DottedDecimal(AAddress.s_addr); }

// The whole message, rebuilt in a raw socket's form, into a scratch buffer of
// the thread's: its length, or -1 with errno when the receive fails.
int32_t ReceiveRebuilt(int ASocket, const uint8_t*& VMessage, std::string& VFromIP);

}  // namespace

const TDatagramRoad& TDatagramRoad::Road() {
  static const TDatagramRoad road;
  return road;
}

int TDatagramRoad::Open(uint16_t AEchoId, int& VError) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) {
    VError = errno;
    return -1;
  }
  // The kernel copies the bound port's bytes, as they stand, into the
  // identifier field of every request; our identifier goes on the wire least
  // significant byte first, so the port is given as exactly those bytes.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  const uint8_t wire[2] = {static_cast<uint8_t>(AEchoId), static_cast<uint8_t>(AEchoId >> 8)};
  std::memcpy(&local.sin_port, wire, sizeof wire);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Our number is taken (another socket of this process, or another
    // program's): the kernel picks one, and matching uses that.
    local.sin_port = 0;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      VError = errno;
      ::close(s);
      return -1;
    }
  }
  const int on = 1;
  for (int option : {IP_RECVTTL, IP_PKTINFO, IP_RECVERR}) {
    if (::setsockopt(s, IPPROTO_IP, option, &on, sizeof on) != 0) {
      VError = errno;
      ::close(s);
      return -1;
    }
  }
  return s;
}

bool TDatagramRoad::EchoIdOf(int AChannel, uint16_t& VId) const {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  VId = 0;
  if (::getsockname(AChannel, reinterpret_cast<sockaddr*>(&local), &len) != 0) return true;
  uint8_t wire[2];
  std::memcpy(wire, &local.sin_port, sizeof wire);
  VId = static_cast<uint16_t>(wire[0] | wire[1] << 8);
  return true;
}

int32_t TDatagramRoad::RecvFrom(int AChannel, TIdBytes& ABuffer, std::string& VIP) const {
  const uint8_t* message = nullptr;
  const int32_t length = ReceiveRebuilt(AChannel, message, VIP);
  if (length < 0) throw EIdSocketError::System(errno);
  if (static_cast<size_t>(length) > ABuffer.size()) throw EIdSocketError(Id_WSAEMSGSIZE, "Message too long.");
  std::copy_n(message, static_cast<size_t>(length), ABuffer.begin());
  return length;
}

namespace {

int32_t ReceiveRebuilt(int ASocket, const uint8_t*& VMessage, std::string& VFromIP) {
  // Room for the longest message behind the header we put in front of it.
  thread_local std::vector<uint8_t> scratch(IPv4HeaderLength * 2 + 8 + 0x10000);
  alignas(cmsghdr) char control[512];
  sockaddr_in from{};
  msghdr msg;
  size_t total = 0;

  // An ICMP error about our request waits in the error queue: rebuild it as
  // the raw socket would have seen it, quoting our request.
  const size_t quotedAt = IPv4HeaderLength + 8 + IPv4HeaderLength;
  iovec data{scratch.data() + quotedAt, scratch.size() - quotedAt};
  ssize_t n =
      ReceiveMessage(ASocket, data, &from, sizeof from, control, sizeof control, MSG_ERRQUEUE | MSG_DONTWAIT | MSG_TRUNC, msg);
  if (n >= 0) {
    const sock_extended_err* error = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR)
        error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
    if (!error || error->ee_origin != SO_EE_ORIGIN_ICMP) {
      // A failure of our own side (no route, say): the receive fails with it.
      errno = error && error->ee_errno != 0 ? static_cast<int>(error->ee_errno) : EIO;
      return -1;
    }
    in_addr offender{};
    const auto* offenderAddress = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(error));
    if (offenderAddress->sin_family == AF_INET) offender = offenderAddress->sin_addr;
    const size_t quoted = std::min<size_t>(static_cast<size_t>(n), scratch.size() - quotedAt);
    total = quotedAt + quoted;
    uint8_t* at = scratch.data();
    // Our address is not told; 0.0.0.0 stands for it. No time to live is
    // told for the error either.
    WriteIPv4Header(at, total, 0, offender, in_addr{});
    at[IPv4HeaderLength] = error->ee_type;
    at[IPv4HeaderLength + 1] = error->ee_code;
    at[IPv4HeaderLength + 2] = 0;
    at[IPv4HeaderLength + 3] = 0;
    // The message's second word, which the system hands us as a number: a
    // redirect's gateway or a too-big's next MTU as they stand, a parameter
    // problem's pointer (the word's first byte) shifted down.
    const uint32_t info = error->ee_type == 12 ? error->ee_info << 24 : error->ee_info;
    const uint32_t word = htonl(info);
    std::memcpy(at + IPv4HeaderLength + 4, &word, 4);
    WriteIPv4Header(at + IPv4HeaderLength + 8, IPv4HeaderLength + static_cast<size_t>(n), 128, in_addr{}, from.sin_addr);
    VFromIP = AddressText(offender);
  } else {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    data = {scratch.data() + IPv4HeaderLength, scratch.size() - IPv4HeaderLength};
    n = ReceiveMessage(ASocket, data, &from, sizeof from, control, sizeof control, MSG_TRUNC | MSG_DONTWAIT, msg);
    if (n < 0) return -1;
    uint8_t ttl = 0;
    in_addr destination{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP) continue;
      if (c->cmsg_type == IP_TTL) {
        int value = 0;
        std::memcpy(&value, CMSG_DATA(c), sizeof value);
        ttl = static_cast<uint8_t>(value);
      } else if (c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        destination = info.ipi_addr;
      }
    }
    total = IPv4HeaderLength + static_cast<size_t>(n);
    WriteIPv4Header(scratch.data(), total, ttl, from.sin_addr, destination);
    VFromIP = AddressText(from.sin_addr);
  }
  VMessage = scratch.data();
  return static_cast<int32_t>(total);
}

}  // namespace

const TDatagramRoad6& TDatagramRoad6::Road() {
  static const TDatagramRoad6 road;
  return road;
}

int TDatagramRoad6::Open(uint16_t AEchoId, int& VError) {
  const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (s < 0) {
    VError = errno;
    return -1;
  }
  // As in IPv4: the bound port's bytes become the identifier on the wire.
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  const uint8_t wire[2] = {static_cast<uint8_t>(AEchoId), static_cast<uint8_t>(AEchoId >> 8)};
  std::memcpy(&local.sin6_port, wire, sizeof wire);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    local.sin6_port = 0;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      VError = errno;
      ::close(s);
      return -1;
    }
  }
  const int on = 1;
  int error = ::setsockopt(s, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0 ? 0 : errno;
  if (error == 0) error = AskForHopLimitAndDestination(s);
  if (error != 0) {
    VError = error;
    ::close(s);
    return -1;
  }
  return s;
}

bool TDatagramRoad6::EchoIdOf(int AChannel, uint16_t& VId) const {
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  VId = 0;
  if (::getsockname(AChannel, reinterpret_cast<sockaddr*>(&local), &len) != 0) return true;
  uint8_t wire[2];
  std::memcpy(wire, &local.sin6_port, sizeof wire);
  VId = static_cast<uint16_t>(wire[0] | wire[1] << 8);
  return true;
}

int32_t TDatagramRoad6::ReceiveMsg(int AChannel, TIdBytes& ABuffer, TIdPacketInfo& VInfo) const {
  constexpr size_t quotedAt = 8 + 40;  // ICMPv6 error header, our IPv6 header
  thread_local std::vector<uint8_t> scratch(quotedAt + 0x10000);
  alignas(cmsghdr) char control[512];
  sockaddr_in6 to{};
  iovec data{scratch.data() + quotedAt, scratch.size() - quotedAt};
  msghdr msg;
  const ssize_t n =
      ReceiveMessage(AChannel, data, &to, sizeof to, control, sizeof control, MSG_ERRQUEUE | MSG_DONTWAIT | MSG_TRUNC, msg);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw EIdSocketError::System(errno);
    return TRawRoad6::ReceiveMsg(AChannel, ABuffer, VInfo);
  }
  const sock_extended_err* error = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)
      error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
  // A failure of our own side (no route, say): the receive fails with it.
  if (!error || error->ee_origin != SO_EE_ORIGIN_ICMP6)
    throw EIdSocketError::System(error && error->ee_errno != 0 ? static_cast<int>(error->ee_errno) : EIO);
  const auto* offender = reinterpret_cast<const sockaddr_in6*>(SO_EE_OFFENDER(error));
  const size_t quoted = std::min<size_t>(static_cast<size_t>(n), scratch.size() - quotedAt);
  const size_t total = quotedAt + quoted;
  uint8_t* at = scratch.data();
  std::memset(at, 0, quotedAt);
  at[0] = error->ee_type;
  at[1] = error->ee_code;
  // The second word: a too-big's MTU, a parameter problem's pointer.
  const uint32_t word = htonl(error->ee_info);
  std::memcpy(at + 4, &word, 4);
  // Our IPv6 header as it went out: the source is not told (:: stands for
  // it), the destination is where our request went.
  uint8_t* header = at + 8;
  header[0] = 0x60;
  header[4] = static_cast<uint8_t>(quoted >> 8);
  header[5] = static_cast<uint8_t>(quoted);
  header[6] = 58;
  header[7] = 0;
  std::memcpy(header + 24, &to.sin6_addr, 16);
  VInfo.Reset();
  VInfo.SourceIPVersion = VInfo.DestIPVersion = Id_IPv6;
  if (offender->sin6_family == AF_INET6) {
    std::memcpy(VInfo.SourceWire.data(), &offender->sin6_addr, 16);
    char text[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(offender), sizeof(sockaddr_in6), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0)
      VInfo.SourceIP = text;
  }
  if (total > ABuffer.size()) throw EIdSocketError(Id_WSAEMSGSIZE, "Message too long.");
  std::copy_n(scratch.begin(), total, ABuffer.begin());
  return static_cast<int32_t>(total);
}
