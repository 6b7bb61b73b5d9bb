#include "RawRoad.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "WaitLimit.h"

bool TIcmpRoad::EchoIdOf(int, uint16_t&) const { return false; }

const TRawRoad& TRawRoad::Road() {
  static const TRawRoad road;
  return road;
}

int TRawRoad::Open(int ASocketType, int AProtocol, int& VError) {
  const int fd = ::socket(AF_INET, ASocketType | SOCK_CLOEXEC, AProtocol);
  if (fd < 0) VError = errno;
  return fd;
}

void TRawRoad::SetTTL(int AChannel, int AValue) const {
  if (setsockopt(AChannel, IPPROTO_IP, IP_TTL, &AValue, sizeof AValue) != 0) throw EIdSocketError::System(errno);
}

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
    if (p[0].revents != 0) return true;
    if (rc == 0) return false;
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
  if (static_cast<size_t>(n) > ABuffer.size()) throw EIdSocketError(Id_WSAEMSGSIZE, "Message too long.");
  VIP = DottedDecimal(from.sin_addr.s_addr);
  return static_cast<int32_t>(n);
}

void TRawRoad::SendTo(int AChannel, const TIdBytes& ABuffer, const std::string& AIP, uint16_t APort) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(APort);
  if (inet_pton(AF_INET, AIP.c_str(), &to.sin_addr) != 1) throw EIdSocketError::System(EINVAL);
  ssize_t n;
  do {
    n = ::sendto(AChannel, ABuffer.data(), ABuffer.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EMSGSIZE) throw EIdPackageSizeTooBig();
    throw EIdSocketError::System(errno);
  }
  if (static_cast<size_t>(n) != ABuffer.size()) throw EIdNotAllBytesSent();
}

void TRawRoad::Close(int AChannel) const { ::close(AChannel); }
