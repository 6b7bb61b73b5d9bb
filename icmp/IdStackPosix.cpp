// The socket service on POSIX sockets.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "IdStack.h"

namespace {

[[noreturn]] void RaiseSocketError(int AError) {
  throw EIdSocketError(AError, std::strerror(AError));
}

[[noreturn]] void RaiseLastSocketError() { RaiseSocketError(errno); }

int AsFd(TIdStackSocketHandle ASocket) { return static_cast<int>(ASocket); }

bool IsIPv4Text(const std::string& AHost) {
  in_addr a{};
  return inet_pton(AF_INET, AHost.c_str(), &a) == 1;
}

class TIdStackPosix final : public TIdStack {
public:
  void WriteChecksum(TIdStackSocketHandle, TIdBytes& VBuffer, int32_t AOffset, const std::string&,
                     uint16_t, TIdIPVersion AIPVersion) override {
    // The IPv6 pseudo-header checksum belongs to the IPv6 path, which is not served.
    if (AIPVersion != Id_IPv4) throw EIdIPVersionUnsupported();
    if (AOffset < 0 || static_cast<size_t>(AOffset) + 2 > VBuffer.size())
      throw EIdException("Checksum offset outside the buffer.");
    const uint16_t sum = CalcCheckSum(VBuffer);
    VBuffer[static_cast<size_t>(AOffset)] = static_cast<uint8_t>(sum & 0xFF);
    VBuffer[static_cast<size_t>(AOffset) + 1] = static_cast<uint8_t>(sum >> 8);
  }

  std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion) override {
    if (AIPVersion != Id_IPv4) throw EIdIPVersionUnsupported();
    std::string upper = AHost;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "LOCALHOST") return "127.0.0.1";
    if (IsIPv4Text(AHost)) return AHost;
    // An empty name (or one with a NUL inside) is no name: refuse it without asking anyone.
    if (AHost.empty() || AHost.find('\0') != std::string::npos)
      throw EIdSocketError(Id_WSAHOST_NOT_FOUND, gai_strerror(EAI_NONAME));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(AHost.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      if (rc == EAI_SYSTEM) RaiseLastSocketError();
      throw EIdSocketError(Id_WSAHOST_NOT_FOUND, gai_strerror(rc));
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
  }

  TIdStackSocketHandle NewSocketHandle(int ASocketType, int AProtocol, TIdIPVersion AIPVersion) override {
    if (AIPVersion != Id_IPv4) throw EIdIPVersionUnsupported();
    const int type = ASocketType == Id_SOCK_RAW ? SOCK_RAW : ASocketType;
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, AProtocol);
    if (fd < 0) RaiseLastSocketError();
    return static_cast<TIdStackSocketHandle>(fd);
  }

  void SetTTL(TIdStackSocketHandle ASocket, int AValue, TIdIPVersion) override {
    if (setsockopt(AsFd(ASocket), IPPROTO_IP, IP_TTL, &AValue, sizeof AValue) != 0) RaiseLastSocketError();
  }

  bool Readable(TIdStackSocketHandle ASocket, int32_t AMSec) override {
    // poll counts its own time; after a signal we wait only for what is left.
    const uint64_t start = Ticks64();
    for (;;) {
      int wait = AMSec < 0 ? -1 : AMSec;
      if (AMSec > 0) {
        const uint64_t spent = Ticks64() - start;
        wait = spent >= static_cast<uint64_t>(AMSec) ? 0 : static_cast<int>(static_cast<uint64_t>(AMSec) - spent);
      }
      pollfd p{AsFd(ASocket), POLLIN, 0};
      const int rc = ::poll(&p, 1, wait);
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) RaiseLastSocketError();
    }
  }

  int32_t RecvFrom(TIdStackSocketHandle ASocket, TIdBytes& ABuffer, std::string& VIP, uint16_t& VPort,
                   TIdIPVersion& VIPVersion) override {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n;
    do {
      // MSG_TRUNC makes the kernel report the datagram's real length, so one
      // longer than the buffer is told apart from one that just fits.
      n = ::recvfrom(AsFd(ASocket), ABuffer.data(), ABuffer.size(), MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&from), &fromLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) RaiseLastSocketError();
    if (static_cast<size_t>(n) > ABuffer.size()) throw EIdSocketError(Id_WSAEMSGSIZE, "Message too long.");
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    VIP = text;
    VPort = ntohs(from.sin_port);
    VIPVersion = Id_IPv4;
    return static_cast<int32_t>(n);
  }

  void SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, const std::string& AIP, uint16_t APort,
              TIdIPVersion AIPVersion) override {
    if (AIPVersion != Id_IPv4) throw EIdIPVersionUnsupported();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(APort);
    if (inet_pton(AF_INET, AIP.c_str(), &to.sin_addr) != 1) RaiseSocketError(EINVAL);
    ssize_t n;
    do {
      n = ::sendto(AsFd(ASocket), ABuffer.data(), ABuffer.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EMSGSIZE) throw EIdPackageSizeTooBig();
      RaiseLastSocketError();
    }
    if (static_cast<size_t>(n) != ABuffer.size()) throw EIdNotAllBytesSent();
  }

  void Disconnect(TIdStackSocketHandle ASocket) override { ::close(AsFd(ASocket)); }
};

}  // namespace

std::unique_ptr<TIdStack> CreatePlatformStack() { return std::make_unique<TIdStackPosix>(); }
