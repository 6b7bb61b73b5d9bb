// The floor under the Ping loop: the same exchange as our echo client, one
// ping after the other with no timer, written straight on the POSIX calls
// with nothing of the project's library. Every ping opens its own raw socket,
// sets the TTL to 128, sends a 26-byte echo request (type 8, our id, sequence
// number, 8-byte millisecond tick stamp, "0123456789"), waits until the
// socket is readable, reads whole datagrams into a 64 KiB buffer until the
// reply with our id and sequence number comes, and closes the socket. What
// ping_loop spends beyond this is the library's own cost.
//   bare_loop IPV4_ADDRESS COUNT [PERIOD_MS]
// With PERIOD_MS the pings start that far apart, as a timer would start
// them, and each reply writes a short line to standard output: the floor of
// the command line's run at its timer floor, to set beside fping's.
// The output line is ping_loop's, so scripts/bench.sh reads both alike. The
// address must be a literal: this program never asks a resolver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int ReplyWaitMs = 1000;  // ping_loop's receive time-out
constexpr int Ttl = 128;
constexpr char Payload[] = "0123456789";
constexpr size_t RequestSize = 8 + 8 + sizeof Payload - 1;  // header, stamp, payload: 26

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint64_t TickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The Internet checksum: ones' complement of the ones' complement sum of
// 16-bit words, taken in memory order, so it is right on either byte order.
uint16_t Checksum(const unsigned char* data, size_t size) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < size; i += 2) {
    uint16_t word;
    std::memcpy(&word, data + i, 2);
    sum += word;
  }
  if (i < size) {
    uint16_t word = 0;
    std::memcpy(&word, data + i, 1);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void BuildRequest(unsigned char* out, uint16_t id, uint16_t seq) {
  out[0] = 8;  // echo request
  out[1] = 0;
  std::memset(out + 2, 0, 2);
  const uint16_t idNet = htons(id);
  const uint16_t seqNet = htons(seq);
  std::memcpy(out + 4, &idNet, 2);
  std::memcpy(out + 6, &seqNet, 2);
  const uint64_t stamp = TickMs();
  std::memcpy(out + 8, &stamp, 8);
  std::memcpy(out + 16, Payload, sizeof Payload - 1);
  const uint16_t sum = Checksum(out, RequestSize);
  std::memcpy(out + 2, &sum, 2);
}

// Whether a datagram read from the raw socket (IPv4 header first) is the
// echo reply to our request.
bool IsOurReply(const unsigned char* d, size_t n, uint16_t id, uint16_t seq) {
  if (n < 20) return false;
  const size_t ipHeader = static_cast<size_t>(d[0] & 0x0F) * 4;
  if (ipHeader < 20 || n < ipHeader + 8) return false;
  const unsigned char* icmp = d + ipHeader;
  if (icmp[0] != 0 || icmp[1] != 0) return false;
  uint16_t gotId;
  uint16_t gotSeq;
  std::memcpy(&gotId, icmp + 4, 2);
  std::memcpy(&gotSeq, icmp + 6, 2);
  return ntohs(gotId) == id && ntohs(gotSeq) == seq;
}

enum class Outcome { Reply, TimedOut, Failed };

Outcome PingOnce(const sockaddr_in& to, uint16_t id, uint16_t seq, std::vector<unsigned char>& buffer) {
  const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return Outcome::Failed;
  Outcome outcome = Outcome::Failed;
  unsigned char request[RequestSize];
  BuildRequest(request, id, seq);
  if (setsockopt(fd, IPPROTO_IP, IP_TTL, &Ttl, sizeof Ttl) == 0 &&
      ::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(sizeof request)) {
    const uint64_t start = TickMs();
    for (;;) {
      const uint64_t spent = TickMs() - start;
      if (spent >= static_cast<uint64_t>(ReplyWaitMs)) {
        outcome = Outcome::TimedOut;
        break;
      }
      pollfd p{fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, ReplyWaitMs - static_cast<int>(spent));
      if (rc == 0) {
        outcome = Outcome::TimedOut;
        break;
      }
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                   &fromLen);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Longer than the buffer: not a reply to our 26 bytes; read on.
      if (static_cast<size_t>(n) > buffer.size()) continue;
      if (IsOurReply(buffer.data(), static_cast<size_t>(n), id, seq)) {
        outcome = Outcome::Reply;
        break;
      }
    }
  }
  ::close(fd);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: bare_loop IPV4_ADDRESS COUNT [PERIOD_MS]\n");
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    std::fprintf(stderr, "bare_loop: %s is not an IPv4 address\n", argv[1]);
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  if (count <= 0) {
    std::fprintf(stderr, "bare_loop: COUNT must be a positive number\n");
    return 2;
  }
  const long periodMs = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
  if (periodMs < 0) {
    std::fprintf(stderr, "bare_loop: PERIOD_MS must not be negative\n");
    return 2;
  }
  const auto id = static_cast<uint16_t>(getpid() & 0xFFFF);
  std::vector<unsigned char> buffer(65536);
  long replies = 0;
  long errors = 0;
  uint16_t seq = 0;
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 0; i < count; ++i) {
    if (periodMs > 0) {
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
      next.tv_nsec += periodMs * 1000000L;
      next.tv_sec += next.tv_nsec / 1000000000L;
      next.tv_nsec %= 1000000000L;
    }
    const uint16_t sent = seq;
    switch (PingOnce(to, id, seq++, buffer)) {
      case Outcome::Reply:
        ++replies;
        if (periodMs > 0) {
          char line[64];
          const int n = std::snprintf(line, sizeof line, "reply %u\n", static_cast<unsigned>(sent));
          [[maybe_unused]] const ssize_t w = ::write(STDOUT_FILENO, line, static_cast<size_t>(n));
        }
        break;
      case Outcome::TimedOut: break;
      case Outcome::Failed: ++errors; break;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::fprintf(periodMs > 0 ? stderr : stdout, "pings %ld replies %ld errors %ld wall_s %.3f pings_per_s %.0f cpu_us_per_ping %.1f\n", count, replies,
              errors, wall, static_cast<double>(count) / wall, cpu * 1e6 / static_cast<double>(count));
  return replies == count ? 0 : 1;
}
