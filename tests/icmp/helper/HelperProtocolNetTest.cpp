// The helper quenvar-netcheck-icmp seen from outside the program: these tests
// speak its protocol (ProbeProtocol.h) directly over the socket pair, as the
// program does and as any local user could, with no part of the echo client
// in between. They start it the way the program will, try what an ordinary
// user would try to get more out of it than probes, and check what it sends
// on the wire and what it passes back. Every packet goes to test hosts in
// peer namespaces of this process's own isolated network; when the process
// cannot isolate itself, every test skips and says why.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/xattr.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BytesText.h"
#include "HelperRoad.h"
#include "IdIcmpClient.h"
#include "ProbeProtocol.h"
#include "HelperCopy.h"
#include "TestNetwork.h"

#ifndef QUENVAR_ICMP_HELPER_PATH
#error "QUENVAR_ICMP_HELPER_PATH must name the quenvar-netcheck-icmp program"
#endif

namespace {

namespace pp = probeprotocol;
using testnet::PeerHost;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uid_t Nobody = 65534;  // the ordinary user of these tests
constexpr int32_t NoAnswer = std::numeric_limits<int32_t>::min();

std::string GIsolationFailure;

int MsLeft(Clock::time_point ADeadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

double SecondsSince(Clock::time_point AStart) {
  return std::chrono::duration<double>(Clock::now() - AStart).count();
}

std::string ErrnoName(int32_t AError) {
  if (AError == NoAnswer) return "no answer";
  return AError == 0 ? "0" : std::to_string(AError) + " (" + std::strerror(AError) + ")";
}

uint32_t Address(const std::string& AText) {
  in_addr a{};
  if (inet_pton(AF_INET, AText.c_str(), &a) != 1) ADD_FAILURE() << "not an IPv4 address: " << AText;
  return a.s_addr;
}

// An IPv6 address text (a zone after '%' allowed) as the wire carries it, and its scope.
struct TAddress6 {
  std::array<uint8_t, 16> Bytes{};
  uint32_t Scope = 0;
};

TAddress6 Address6(const std::string& AText) {
  TAddress6 a;
  const size_t zone = AText.find('%');
  if (inet_pton(AF_INET6, AText.substr(0, zone).c_str(), a.Bytes.data()) != 1)
    ADD_FAILURE() << "not an IPv6 address: " << AText;
  if (zone != std::string::npos) a.Scope = if_nametoindex(AText.substr(zone + 1).c_str());
  return a;
}

std::string AddressText6(const uint8_t* ABytes) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, ABytes, text, sizeof text);
  return text;
}

// AText with the zone of the interface AScope, where it has one: as the peer's LinkLocal6 reads.
std::string WithZone(const std::string& AText, uint32_t AScope) {
  char name[IF_NAMESIZE] = {};
  if (AScope == 0) return AText;
  return AText + "%" + (if_indextoname(AScope, name) ? name : "?");
}

std::string AddressText(uint32_t AAddress) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = AAddress;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Internet checksum (RFC 1071); a message that carries its own sums to 0.
uint16_t Checksum(const Bytes& AData) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < AData.size(); i += 2) sum += static_cast<uint32_t>(AData[i] << 8 | AData[i + 1]);
  if (AData.size() % 2) sum += static_cast<uint32_t>(AData.back() << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An echo request as the echo client writes it: identifier and sequence
// number least significant byte first. Its checksum is wrong on purpose: the
// helper writes its own.
Bytes EchoMessage(uint16_t AId, uint16_t ASeq, size_t ALength = 24, uint8_t AType = 8, uint8_t ACode = 0) {
  Bytes m(std::max<size_t>(ALength, 8));
  m[0] = AType;
  m[1] = ACode;
  m[2] = 0xBE;
  m[3] = 0xEF;
  m[4] = static_cast<uint8_t>(AId);
  m[5] = static_cast<uint8_t>(AId >> 8);
  m[6] = static_cast<uint8_t>(ASeq);
  m[7] = static_cast<uint8_t>(ASeq >> 8);
  for (size_t i = 8; i < m.size(); ++i) m[i] = static_cast<uint8_t>('a' + i % 26);
  m.resize(ALength);
  return m;
}

Bytes Slice(const Bytes& ABytes, size_t AFrom, size_t ACount = std::string::npos) {
  if (AFrom > ABytes.size()) return {};
  const size_t count = std::min(ACount, ABytes.size() - AFrom);
  return {ABytes.begin() + static_cast<long>(AFrom), ABytes.begin() + static_cast<long>(AFrom + count)};
}

// Reading an IPv4 datagram that a test received, every length checked.
struct TDatagram {
  Bytes Data;

  size_t HeaderLength() const { return Data.size() >= 20 ? (Data[0] & 0x0Fu) * 4u : 0; }
  bool Valid() const { return HeaderLength() >= 20 && Data.size() >= HeaderLength() + 8; }
  uint8_t Protocol() const { return Data.size() >= 20 ? Data[9] : 0; }
  uint8_t Ttl() const { return Data.size() >= 20 ? Data[8] : 0; }
  uint32_t Source() const { return Field32(12); }
  uint32_t Destination() const { return Field32(16); }
  Bytes Icmp() const { return Valid() ? Slice(Data, HeaderLength()) : Bytes(); }
  int Type() const { return Valid() ? Data[HeaderLength()] : -1; }
  // The identifier of the echo message, or of the echo request an error quotes.
  std::optional<uint16_t> EchoId() const {
    const Bytes icmp = Icmp();
    if (icmp.size() < 8) return std::nullopt;
    if (icmp[0] == 0 || icmp[0] == 8) return static_cast<uint16_t>(icmp[4] | icmp[5] << 8);
    const TDatagram quoted{Slice(icmp, 8)};
    if (!quoted.Valid()) return std::nullopt;
    return quoted.EchoId();
  }

private:
  uint32_t Field32(size_t AAt) const {
    uint32_t v = 0;
    if (Data.size() >= AAt + 4) std::memcpy(&v, Data.data() + AAt, 4);
    return v;
  }
};

struct TForwardedDatagram {
  uint32_t Source = 0;
  TDatagram Datagram;  // IPv4
  // IPv6: the ICMPv6 message and what the helper's socket told beside it.
  uint8_t Family = pp::FamilyIPv4;
  std::string Source6;
  uint32_t SourceScope = 0;
  std::string Destination6;
  uint8_t HopLimit = 0;
  Bytes Message6;
};

std::map<std::string, std::string> ProcessStatus(pid_t APid) {
  std::map<std::string, std::string> fields;
  std::ifstream status("/proc/" + std::to_string(APid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

// The descriptors of APid from 3 on: the helper keeps its raw socket there and nothing else.
std::vector<std::string> DescriptorsFrom3(pid_t APid) {
  std::vector<std::string> targets;
  const std::string folder = "/proc/" + std::to_string(APid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (std::stoi(name) < 3) continue;
    targets.push_back(std::filesystem::read_symlink(e.path(), ec).string());
  }
  return targets;
}

// ---------------------------------------------------------------------------
// Starting the helper.

// What is on the helper's standard input.
enum class TChannelKind { SeqPacket, Stream, Datagram, Pipe };

// In a child about to start the helper: makes every socket(AF_INET6, ...)
// fail with EAFNOSUPPORT, as on a machine where IPv6 is switched off.
bool SwitchIPv6Off() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Starts AProgram as the program will: our end of a socket pair stays here,
// the other is the helper's standard input; nothing else is given to it, not
// even an environment. Our end in VChannel; the helper's pid, or -1 and errno.
// AWithoutIPv6: on a machine without IPv6, as it were.
pid_t Spawn(const std::string& AProgram, TChannelKind AKind, int& VChannel, bool AWithoutIPv6 = false) {
  int pair[2];
  int made = -1;
  switch (AKind) {
    case TChannelKind::SeqPacket: made = socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair); break;
    case TChannelKind::Stream: made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair); break;
    case TChannelKind::Datagram: made = socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair); break;
    case TChannelKind::Pipe:
      made = pipe2(pair, O_CLOEXEC);
      std::swap(pair[0], pair[1]);  // the helper reads: its end is the pipe's reading end
      break;
  }
  if (made != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pair[1], STDIN_FILENO);
    if (AWithoutIPv6 && !SwitchIPv6Off()) _exit(126);
    char* argv[] = {const_cast<char*>(AProgram.c_str()), nullptr};
    char* envp[] = {nullptr};
    execve(AProgram.c_str(), argv, envp);
    _exit(127);
  }
  const int error = errno;
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    errno = error;
    return -1;
  }
  VChannel = pair[0];
  return pid;
}

// Who starts the helper, and so whose session it serves (SO_PEERCRED).
enum class TStarter {
  ThisProcess,  // the test process (root)
  Child,        // a forked child of it
  User,         // a forked child that became the ordinary user 65534 with no capability
};

// What a starting child tells the test process, beside the channel it hands over.
struct TChildReport {
  int32_t SpawnError = 0;  // errno of a failed step, 0 when the helper runs
  pid_t Helper = -1;
  pid_t Self = -1;
  // The ordinary user's own tries: errno of each, 0 when it worked.
  int32_t OwnRawSocket = -1;      // socket(AF_INET, SOCK_RAW, IPPROTO_ICMP)
  int32_t OwnDatagramSocket = -1;  // socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP)
  int32_t TakeHelperSocket = -1;   // pidfd_getfd on the helper's descriptors 3..9
};

int32_t ErrnoOf(int AResult) {
  if (AResult < 0) return errno;
  close(AResult);
  return 0;
}

// In the starting child: what an ordinary user would try to take the
// helper's socket from it once it has one (its THello is waiting).
int32_t TryToTakeTheSocket(pid_t AHelper, int AChannel) {
  pollfd hello{AChannel, POLLIN, 0};
  poll(&hello, 1, 5000);
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, AHelper, 0));
  if (pidfd < 0) return errno;
  int32_t error = 0;
  for (int fd = 3; fd < 10; ++fd) {
    const int taken = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    error = ErrnoOf(taken);
    if (error == 0) break;
  }
  close(pidfd);
  return error;
#else
  (void)AHelper;
  return ENOSYS;
#endif
}

// Sends one record over a carrier socket, with the descriptor AFd (when >= 0).
bool SendWith(int ACarrier, const void* ARecord, size_t ALength, int AFd) {
  iovec iov{const_cast<void*>(ARecord), ALength};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (AFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &AFd, sizeof AFd);
  }
  return sendmsg(ACarrier, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(ALength);
}

// What a starter or the init of its pid namespace says later: a process of
// the namespace ended (the helper, reaped), or what AfterStarter found.
struct TNote {
  enum : int32_t { HelperEnded = 1, AfterStarter = 2 } Kind = HelperEnded;
  int32_t Value = 0;  // the helper's exit code (-1: killed by a signal), or AfterStarter's result
};

int32_t ExitCodeOf(int AStatus) { return WIFEXITED(AStatus) ? WEXITSTATUS(AStatus) : -1; }

// In a child: starts the helper (as the ordinary user, for User) and hands
// its end of the channel to us over ACarrier. The child stays, as the
// program does while it pings: it reaps its helper and tells us how it
// ended, and ends itself when we say so (a byte) or close ACarrier.
[[noreturn]] void StartInChild(int ACarrier, TStarter AStarter, const std::string& AProgram) {
  TChildReport report;
  report.Self = getpid();
  int channel = -1;
  if (AStarter == TStarter::User && (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0)) {
    report.SpawnError = errno;
  } else {
    if (AStarter == TStarter::User) {
      report.OwnRawSocket = ErrnoOf(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
      report.OwnDatagramSocket = ErrnoOf(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    }
    report.Helper = Spawn(AProgram, TChannelKind::SeqPacket, channel);
    if (report.Helper < 0) report.SpawnError = errno;
    else if (AStarter == TStarter::User) report.TakeHelperSocket = TryToTakeTheSocket(report.Helper, channel);
  }
  if (!SendWith(ACarrier, &report, sizeof report, channel)) _exit(1);
  if (channel >= 0) close(channel);
  const int helper = report.Helper > 0 ? static_cast<int>(syscall(SYS_pidfd_open, report.Helper, 0)) : -1;
  pollfd watch[2] = {{ACarrier, POLLIN, 0}, {helper, POLLIN, 0}};
  for (;;) {
    if (poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (watch[0].revents) _exit(0);  // our word, or the test gone
    if (watch[1].revents) {
      int status = 0;
      waitpid(report.Helper, &status, 0);
      const TNote note{TNote::HelperEnded, ExitCodeOf(status)};
      SendWith(ACarrier, &note, sizeof note, -1);
      watch[1].fd = -1;
    }
  }
}

// In a child: closes every descriptor but the standard three and ours (now
// 3 and 4): a copy of another session's channel kept here would keep that
// helper's channel open after the test closed it.
void KeepOnly(int& VCarrier, int& VLifeLine) {
  const int carrier = fcntl(VCarrier, F_DUPFD_CLOEXEC, 10);
  const int lifeLine = VLifeLine >= 0 ? fcntl(VLifeLine, F_DUPFD_CLOEXEC, 10) : -1;
  VCarrier = dup3(carrier, 3, O_CLOEXEC);
  VLifeLine = lifeLine >= 0 ? dup3(lifeLine, 4, O_CLOEXEC) : -1;
  syscall(SYS_close_range, 5u, ~0u, 0u);
}

// Where the process that starts a helper lives, and what follows it.
struct TStartPlan {
  TStarter Starter = TStarter::ThisProcess;
  // In a pid namespace of its own, under an init of ours that reaps what the
  // starter leaves behind (a helper that outlives it comes to that init, as
  // it would to the machine's), and ends everything there when we are done.
  bool OwnPidNamespace = false;
  // The starter's process id in that namespace (0: the next one, 2).
  pid_t Pid = 0;
  // Run by the init, once the starter has ended, in the next process of the
  // namespace, which takes the starter's id: another user's program that
  // got the number the helper served. Its result comes as a TNote.
  std::function<int32_t()> AfterStarter;
};

// Gives the next process of this pid namespace the id APid (as root).
bool NextPidIs(pid_t APid) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  last << APid - 1 << "\n";
  last.close();
  return static_cast<bool>(last);
}

// The init of a starter's pid namespace (its process 1): forks the starter,
// reaps every process that ends here and tells ALifeLine of the helper's end,
// runs APlan.AfterStarter once the starter has gone, and ends when we close
// ALifeLine, taking every process of the namespace with it.
[[noreturn]] void RunInit(int ACarrier, int ALifeLine, const TStartPlan& APlan, const std::string& AProgram) {
  if (APlan.Pid > 1 && !NextPidIs(APlan.Pid)) _exit(2);
  const pid_t starter = fork();
  if (starter == 0) {
    close(ALifeLine);  // it outlives the starter, and says when the namespace ends
    StartInChild(ACarrier, APlan.Starter, AProgram);
  }
  close(ACarrier);
  if (starter < 0) _exit(3);
  pid_t after = -1;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, WNOHANG);
    if (ended == starter && APlan.AfterStarter) {
      NextPidIs(starter);
      after = fork();
      if (after == 0) {
        const TNote note{TNote::AfterStarter, APlan.AfterStarter()};
        _exit(SendWith(ALifeLine, &note, sizeof note, -1) ? 0 : 1);
      }
    } else if (ended > 0 && ended != starter && ended != after) {
      const TNote note{TNote::HelperEnded, ExitCodeOf(status)};
      SendWith(ALifeLine, &note, sizeof note, -1);
    }
    if (ended > 0) continue;
    pollfd done{ALifeLine, POLLIN, 0};
    if (poll(&done, 1, 5) > 0) _exit(0);  // our word: the namespace ends with us
  }
}

// One session with a helper: the program's side of the channel.
class THelperSession {
public:
  explicit THelperSession(TStarter AStarter = TStarter::ThisProcess,
                          const std::string& AProgram = QUENVAR_ICMP_HELPER_PATH)
      : THelperSession(TStartPlan{AStarter, false, 0, {}}, AProgram) {}

  // Started by this process on a machine without IPv6, as it were.
  struct WithoutIPv6Tag {};
  explicit THelperSession(WithoutIPv6Tag) {
    FReport.Self = getpid();
    FReport.Helper = Spawn(QUENVAR_ICMP_HELPER_PATH, TChannelKind::SeqPacket, FChannel, true);
    if (FReport.Helper < 0) FReport.SpawnError = errno;
    if (FChannel >= 0 && Receive(10000) && !FHellos.empty()) FHello = FHellos.front();
  }

  explicit THelperSession(const TStartPlan& APlan, const std::string& AProgram = QUENVAR_ICMP_HELPER_PATH) {
    if (APlan.Starter == TStarter::ThisProcess && !APlan.OwnPidNamespace) {
      FReport.Self = getpid();
      FReport.Helper = Spawn(AProgram, TChannelKind::SeqPacket, FChannel);
      if (FReport.Helper < 0) FReport.SpawnError = errno;
    } else {
      StartThroughChild(APlan, AProgram);
    }
    if (FChannel < 0) return;
    // The first record is the hello.
    if (!Receive(10000)) return;
    if (!FHellos.empty()) FHello = FHellos.front();
  }

  // A helper that a test started its own way, with our end AChannel; APid
  // is our child whose exit code is the helper's.
  THelperSession(int AChannel, pid_t APid) : FChannel(AChannel) {
    FReport.Self = getpid();
    FReport.Helper = APid;
    if (FChannel >= 0 && Receive(20000) && !FHellos.empty()) FHello = FHellos.front();
  }

  ~THelperSession() { Close(); }
  THelperSession(const THelperSession&) = delete;
  THelperSession& operator=(const THelperSession&) = delete;

  // The hello, as it came first; Kind 0 when none came.
  const pp::THello& Hello() const { return FHello; }
  bool Serving() const { return FHello.Kind == pp::KindHello && FHello.Error == 0; }
  uint16_t Id(int AWhich) const { return FHello.EchoIds[AWhich]; }
  bool Ours(std::optional<uint16_t> AId) const { return AId && (*AId == Id(0) || *AId == Id(1)); }
  pid_t Pid() const { return FReport.Helper; }
  const TChildReport& Report() const { return FReport; }
  // Every record so far that was not what the protocol allows at its place.
  int Malformed() const { return FMalformed; }
  // Descriptors that came along with any record so far (SCM_RIGHTS): never any.
  int DescriptorsReceived() const { return FDescriptors; }
  // The forwarded datagrams that would not fit a record of MaxForwardedRecord.
  int TruncatedRecords() const { return FTruncated; }

  bool Send(const Bytes& ARecord) {
    return send(FChannel, ARecord.data(), ARecord.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ARecord.size());
  }

  static Bytes ProbeRecord(uint32_t ATag, uint32_t ADestination, const Bytes& AMessage, uint8_t ATtl = 64) {
    pp::TProbeRequest request;
    request.Tag = ATag;
    std::memcpy(request.Destination, &ADestination, sizeof ADestination);
    request.TimeToLive = ATtl;
    return Record(request, AMessage);
  }

  static Bytes ProbeRecord6(uint32_t ATag, const TAddress6& ADestination, const Bytes& AMessage, uint8_t AHops = 64) {
    pp::TProbeRequest request;
    request.Tag = ATag;
    request.Family = pp::FamilyIPv6;
    std::memcpy(request.Destination, ADestination.Bytes.data(), sizeof request.Destination);
    request.Scope = ADestination.Scope;
    request.TimeToLive = AHops;
    return Record(request, AMessage);
  }

  bool Probe(uint32_t ATag, const std::string& ADestination, const Bytes& AMessage, uint8_t ATtl = 64) {
    return Send(ProbeRecord(ATag, Address(ADestination), AMessage, ATtl));
  }

  // The next answer, in order; forwarded datagrams that come before it wait
  // for NextForwarded.
  std::optional<pp::TProbeAnswer> Answer(int AMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(AMs);
    while (FAnswers.empty())
      if (!Receive(MsLeft(deadline))) return std::nullopt;
    const pp::TProbeAnswer answer = FAnswers.front();
    FAnswers.pop_front();
    return answer;
  }

  // Sends a probe and returns its answer's error, NoAnswer when none came.
  int32_t Ask(uint32_t ATag, const std::string& ADestination, const Bytes& AMessage, uint8_t ATtl = 64) {
    return Ask(ATag, ProbeRecord(ATag, Address(ADestination), AMessage, ATtl));
  }
  // The same in IPv6, to an address text with a zone where it is link-local.
  int32_t Ask6(uint32_t ATag, const std::string& ADestination, const Bytes& AMessage, uint8_t AHops = 64) {
    return Ask(ATag, ProbeRecord6(ATag, Address6(ADestination), AMessage, AHops));
  }
  // Sends ARecord as it is; the answer must carry AExpectedTag.
  int32_t Ask(uint32_t AExpectedTag, const Bytes& ARecord) {
    if (!Send(ARecord)) return NoAnswer;
    const std::optional<pp::TProbeAnswer> answer = Answer();
    if (!answer) return NoAnswer;
    EXPECT_EQ(answer->Tag, AExpectedTag);
    return answer->Error;
  }

  std::optional<TForwardedDatagram> NextForwarded(int AMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(AMs);
    while (FForwarded.empty())
      if (!Receive(MsLeft(deadline))) return std::nullopt;
    TForwardedDatagram f = std::move(FForwarded.front());
    FForwarded.pop_front();
    return f;
  }

  // Forwarded datagrams until ACount came within AMs, then any more that
  // come within AGraceMs.
  std::vector<TForwardedDatagram> Forwarded(size_t ACount, int AMs, int AGraceMs) {
    std::vector<TForwardedDatagram> all;
    const auto deadline = Clock::now() + std::chrono::milliseconds(AMs);
    while (all.size() < ACount)
      if (auto f = NextForwarded(MsLeft(deadline))) all.push_back(std::move(*f));
      else break;
    while (auto f = NextForwarded(AGraceMs)) all.push_back(std::move(*f));
    return all;
  }

  void DropForwarded() {
    while (Receive(0)) {
    }
    FForwarded.clear();
  }

  // Closes our end of the channel and waits for the helper to end: its exit
  // status, or -1 when it did not end by itself within 20 s (it is killed
  // then). Its starter, and the pid namespace it may have, end with it.
  int Close() {
    if (FChannel >= 0) {
      close(FChannel);
      FChannel = -1;
    }
    if (!FExitCode && FReport.Helper > 0) FExitCode = AwaitHelperEnd(20000);
    EndStarter();
    if (FLifeLine >= 0) {
      close(FLifeLine);
      FLifeLine = -1;
    }
    if (FInit > 0) waitpid(FInit, nullptr, 0);
    FInit = -1;
    return FExitCode.value_or(-1);
  }

  // Ends the process that started the helper (the program, as it were),
  // while we keep the channel.
  void EndStarter() {
    if (FCarrier < 0) return;
    const char word = 'x';
    (void)!send(FCarrier, &word, 1, MSG_NOSIGNAL);
    close(FCarrier);
    FCarrier = -1;
    if (FStarter > 0) waitpid(FStarter, nullptr, 0);  // only a child of ours: not in a namespace
    FStarter = -1;
  }

  // The helper's exit code once it has ended within AMs; nothing before.
  // (-1: killed by a signal.)
  std::optional<int> AwaitHelperEnd(int AMs) {
    if (FExitCode) return FExitCode;
    const auto deadline = Clock::now() + std::chrono::milliseconds(AMs);
    if (FCarrier < 0 && FLifeLine < 0) {
      // Our own child.
      int status = 0;
      pid_t done = 0;
      while ((done = waitpid(FReport.Helper, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (done == 0) {
        kill(FReport.Helper, SIGKILL);
        waitpid(FReport.Helper, &status, 0);
        return std::nullopt;
      }
      FExitCode = done == FReport.Helper ? ExitCodeOf(status) : -1;
      return FExitCode;
    }
    // Its starter reaps it while it lives, the namespace's init after.
    for (;;) {
      while (!FNotes.empty()) {
        const TNote note = FNotes.front();
        FNotes.pop_front();
        if (note.Kind == TNote::HelperEnded) return FExitCode = note.Value;
        FAfterStarter = note.Value;
      }
      if (!ReceiveNote(MsLeft(deadline))) return std::nullopt;
    }
  }

  // What AfterStarter found, once it has said so within AMs.
  std::optional<int32_t> AfterStarterResult(int AMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(AMs);
    while (!FAfterStarter) {
      if (!FNotes.empty()) {
        if (FNotes.front().Kind == TNote::AfterStarter) FAfterStarter = FNotes.front().Value;
        else FExitCode = FNotes.front().Value;
        FNotes.pop_front();
        continue;
      }
      if (!ReceiveNote(MsLeft(deadline))) break;
    }
    return FAfterStarter;
  }

  // Whether the helper's end of the channel closed within AMs (what came
  // before is kept as usual).
  bool ChannelClosed(int AMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(AMs);
    for (;;) {
      pollfd p{FChannel, POLLIN, 0};
      if (poll(&p, 1, MsLeft(deadline)) <= 0) return false;
      char probe;
      if (recv(FChannel, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return true;
      Receive(0);
    }
  }

private:
  static Bytes Record(const pp::TProbeRequest& ARequest, const Bytes& AMessage) {
    Bytes record(sizeof ARequest);
    std::memcpy(record.data(), &ARequest, sizeof ARequest);
    record.insert(record.end(), AMessage.begin(), AMessage.end());
    return record;
  }

  void StartThroughChild(const TStartPlan& APlan, const std::string& AProgram) {
    int carrier[2];
    int lifeLine[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, carrier) != 0 ||
        (APlan.OwnPidNamespace && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, lifeLine) != 0)) {
      FReport.SpawnError = errno;
      return;
    }
    // A raw clone, as fork does but with a pid namespace of its own: the
    // child is that namespace's process 1.
    const pid_t child = APlan.OwnPidNamespace
                            ? static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr))
                            : fork();
    if (child == 0) {
      int ours = carrier[1];
      int line = lifeLine[1];
      KeepOnly(ours, line);
      if (!APlan.OwnPidNamespace) StartInChild(ours, APlan.Starter, AProgram);
      RunInit(ours, line, APlan, AProgram);
    }
    close(carrier[1]);
    if (lifeLine[1] >= 0) close(lifeLine[1]);
    FCarrier = carrier[0];
    FLifeLine = lifeLine[0];
    if (child < 0) {
      FReport.SpawnError = errno;
      return;
    }
    (APlan.OwnPidNamespace ? FInit : FStarter) = child;
    TChildReport report;
    iovec iov{&report, sizeof report};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    pollfd p{FCarrier, POLLIN, 0};
    const ssize_t n = poll(&p, 1, 20000) > 0 ? recvmsg(FCarrier, &msg, MSG_CMSG_CLOEXEC) : -1;
    if (n != static_cast<ssize_t>(sizeof report)) {
      FReport.SpawnError = EPROTO;
      return;
    }
    FReport = report;
    if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(&FChannel, CMSG_DATA(c), sizeof FChannel);
  }

  // One note from the starter or the namespace's init within AMs.
  bool ReceiveNote(int AMs) {
    pollfd p[2] = {{FCarrier, POLLIN, 0}, {FLifeLine, POLLIN, 0}};
    if (poll(p, 2, AMs) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      TNote note;
      const ssize_t n = recv(p[i].fd, &note, sizeof note, MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(sizeof note)) FNotes.push_back(note);
      else if (n == 0 && i == 0) {
        close(FCarrier);  // the starter has ended: the rest comes from the init
        FCarrier = -1;
      } else if (n == 0) {
        return false;
      }
    }
    return true;
  }

  // One record from the helper into its queue; false when none came within AMs.
  bool Receive(int AMs) {
    pollfd p{FChannel, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, AMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    FBuffer.resize(pp::MaxForwardedRecord + 1);
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))] = {};
    iovec iov{FBuffer.data(), FBuffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(FChannel, &msg, MSG_CMSG_CLOEXEC | MSG_TRUNC);
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        close(fd);
        ++FDescriptors;
      }
    }
    if (msg.msg_flags & MSG_CTRUNC) ++FDescriptors;
    const size_t length = static_cast<size_t>(n);
    if (length > FBuffer.size()) {
      ++FTruncated;
      return true;
    }
    uint32_t kind = 0;
    if (length >= sizeof kind) std::memcpy(&kind, FBuffer.data(), sizeof kind);
    if (kind == pp::KindHello && length == sizeof(pp::THello)) {
      pp::THello hello;
      std::memcpy(&hello, FBuffer.data(), sizeof hello);
      FHellos.push_back(hello);
      if (FHellos.size() > 1) ++FMalformed;  // once, first
    } else if (kind == pp::KindAnswer && length == sizeof(pp::TProbeAnswer)) {
      pp::TProbeAnswer answer;
      std::memcpy(&answer, FBuffer.data(), sizeof answer);
      FAnswers.push_back(answer);
    } else if (kind == pp::KindForwarded && length >= sizeof(pp::TForwarded) + 8) {
      pp::TForwarded head;
      std::memcpy(&head, FBuffer.data(), sizeof head);
      TForwardedDatagram f;
      f.Family = head.Family;
      const Bytes body = Slice(FBuffer, sizeof head, length - sizeof head);
      if (head.Family == pp::FamilyIPv6) {
        f.Source6 = AddressText6(head.Source);
        f.SourceScope = head.SourceScope;
        f.Destination6 = AddressText6(head.Destination);
        f.HopLimit = head.HopLimit;
        f.Message6 = body;
      } else {
        std::memcpy(&f.Source, head.Source, sizeof f.Source);
        f.Datagram = {body};
        if (head.Family != pp::FamilyIPv4 || body.size() < 28) ++FMalformed;
      }
      FForwarded.push_back(std::move(f));
    } else {
      ++FMalformed;
    }
    if (FHellos.empty()) ++FMalformed;  // something before the hello
    return true;
  }

  int FChannel = -1;
  int FCarrier = -1;   // to the starter, while it lives
  int FLifeLine = -1;  // to the init of its pid namespace
  pid_t FStarter = -1;
  pid_t FInit = -1;
  std::deque<TNote> FNotes;
  std::optional<int32_t> FAfterStarter;
  TChildReport FReport;
  pp::THello FHello{0, 0, 0, {0, 0}, 0};
  std::optional<int> FExitCode;
  Bytes FBuffer;
  std::vector<pp::THello> FHellos;
  std::deque<pp::TProbeAnswer> FAnswers;
  std::deque<TForwardedDatagram> FForwarded;
  int FMalformed = 0;
  int FDescriptors = 0;
  int FTruncated = 0;
};

// ---------------------------------------------------------------------------
// The helper as installed: a copy that carries the file capability.

// Made once, on first use; removed with the environment.
std::unique_ptr<THelperCopy> GCapableCopy;

const THelperCopy& CapableCopy() {
  if (!GCapableCopy) GCapableCopy = std::make_unique<THelperCopy>(QUENVAR_ICMP_HELPER_PATH, true);
  return *GCapableCopy;
}

#define REQUIRE_CAPABLE_COPY()                                                                   \
  do {                                                                                           \
    if (!CapableCopy().Ready()) GTEST_SKIP() << CapableCopy().Why();                             \
  } while (0)

// ---------------------------------------------------------------------------
// Looking at the wire.

// The outgoing IPv4 datagrams on our end of a test host's veth pair: what
// really left for the peer, header and all.
class TWireWatch {
public:
  explicit TWireWatch(const PeerHost& APeer) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    unsigned index = 0;
    for (const ifaddrs* a = list; a; a = a->ifa_next)
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == Address(APeer.LocalAddress()))
        index = if_nametoindex(a->ifa_name);
    freeifaddrs(list);
    if (index == 0) return;
    // Outgoing frames reach only sockets that take every protocol.
    FSocket = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(index);
    if (FSocket >= 0 && bind(FSocket, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(FSocket);
      FSocket = -1;
    }
  }
  ~TWireWatch() {
    if (FSocket >= 0) close(FSocket);
  }
  TWireWatch(const TWireWatch&) = delete;
  TWireWatch& operator=(const TWireWatch&) = delete;

  bool Watching() const { return FSocket >= 0; }

  // Every datagram sent out within AMs (none: only after AMs).
  std::vector<TDatagram> Sent(int AMs, size_t AUntil = std::numeric_limits<size_t>::max()) {
    std::vector<TDatagram> sent;
    const auto deadline = Clock::now() + std::chrono::milliseconds(AMs);
    while (sent.size() < AUntil) {
      pollfd p{FSocket, POLLIN, 0};
      if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
      Bytes buf(65536);
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(FSocket, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      buf.resize(static_cast<size_t>(n));
      if (from.sll_pkttype == PACKET_OUTGOING && from.sll_protocol == htons(ETH_P_IP)) sent.push_back({std::move(buf)});
      // IPv6 echo requests, as datagrams of their own: header and ICMPv6
      // message (neighbour solicitations and the like are the kernel's).
      if (from.sll_pkttype == PACKET_OUTGOING && from.sll_protocol == htons(ETH_P_IPV6) && buf.size() >= 48 &&
          buf[6] == IPPROTO_ICMPV6 && buf[40] == 128)
        sent.push_back({std::move(buf)});
    }
    return sent;
  }

private:
  int FSocket = -1;
};

// This process's own raw ICMP socket: it sees every ICMP datagram that
// reaches the test namespace, as the helper's socket does, and sends echo
// requests under any identifier, as another pinger on the machine would.
class TBystander {
public:
  TBystander() : FSocket(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {}
  ~TBystander() {
    if (FSocket >= 0) close(FSocket);
  }
  TBystander(const TBystander&) = delete;
  TBystander& operator=(const TBystander&) = delete;

  bool Open() const { return FSocket >= 0; }

  // AMark, when not 0, makes the data its own: the same numbers as
  // another's request, but not the same request.
  bool Ping(const std::string& ADestination, uint16_t AId, uint16_t ASeq, uint8_t AMark = 0) {
    Bytes m = EchoMessage(AId, ASeq);
    for (size_t i = 8; i < m.size(); ++i) m[i] ^= AMark;
    m[2] = m[3] = 0;
    const uint16_t sum = Checksum(m);
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = Address(ADestination);
    return sendto(FSocket, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(m.size());
  }

  // Waits until ACount datagrams from AFrom have arrived; how many did.
  size_t Arrivals(const std::string& AFrom, size_t ACount, int AMs) {
    size_t seen = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(AMs);
    while (seen < ACount) {
      pollfd p{FSocket, POLLIN, 0};
      if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
      Bytes buf(65536);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (recvfrom(FSocket, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) break;
      if (from.sin_addr.s_addr == Address(AFrom)) ++seen;
    }
    return seen;
  }

private:
  int FSocket;
};

// The same in IPv6: this process's own raw ICMPv6 socket, which sees the
// answers that reach the helper's ICMPv6 socket (no neighbour discovery:
// the peer's kernel sends that on its own).
class TBystander6 {
public:
  TBystander6() : FSocket(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)) {
    icmp6_filter types;
    ICMP6_FILTER_SETBLOCKALL(&types);
    for (int type = 0; type < 256; ++type)
      if (type < 133 || type > 137) ICMP6_FILTER_SETPASS(type, &types);
    if (FSocket >= 0) setsockopt(FSocket, IPPROTO_ICMPV6, ICMP6_FILTER, &types, sizeof types);
  }
  ~TBystander6() {
    if (FSocket >= 0) close(FSocket);
  }
  TBystander6(const TBystander6&) = delete;
  TBystander6& operator=(const TBystander6&) = delete;

  bool Open() const { return FSocket >= 0; }

  bool Ping(const std::string& ADestination, uint16_t AId, uint16_t ASeq, uint8_t AMark = 0) {
    Bytes m = EchoMessage(AId, ASeq, 24, 128);
    for (size_t i = 8; i < m.size(); ++i) m[i] ^= AMark;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    const TAddress6 a = Address6(ADestination);
    std::memcpy(&to.sin6_addr, a.Bytes.data(), 16);
    to.sin6_scope_id = a.Scope;
    return sendto(FSocket, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(m.size());
  }

  // Waits until ACount messages from AFrom have arrived; how many did.
  size_t Arrivals(const std::string& AFrom, size_t ACount, int AMs) {
    size_t seen = 0;
    const TAddress6 from6 = Address6(AFrom);
    const auto deadline = Clock::now() + std::chrono::milliseconds(AMs);
    while (seen < ACount) {
      pollfd p{FSocket, POLLIN, 0};
      if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
      Bytes buf(65536);
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      if (recvfrom(FSocket, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) break;
      if (std::memcmp(&from.sin6_addr, from6.Bytes.data(), 16) == 0) ++seen;
    }
    return seen;
  }

private:
  int FSocket;
};

// ---------------------------------------------------------------------------

class IsolatedNetwork : public testing::Environment {
public:
  // Before any test and only when tests run (not when they are listed).
  void SetUp() override {
    if (!testnet::EnterIsolatedNamespace(GIsolationFailure)) return;
    // Ordinary users get no ICMP datagram socket here (the namespace's
    // default, said once more): the helper is their only road to a ping.
    std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
    range << "1 0\n";
    range.close();
    if (!range) GIsolationFailure = "cannot close ICMP datagram sockets to ordinary users in the test namespace";
  }
  void TearDown() override {
    GCapableCopy.reset();
  }
};

class HelperNet : public testing::Test {
protected:
  void SetUp() override {
    if (!testnet::IsIsolated() || !GIsolationFailure.empty())
      GTEST_SKIP() << "no isolated network namespace: " << GIsolationFailure;
  }
};

// An IPv4 datagram as an attacker would hand to a raw socket with
// IP_HDRINCL: UDP to the peer's port 53 from a source that is not ours.
Bytes ForgedUdpDatagram(const std::string& ADestination) {
  Bytes d = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, IPPROTO_UDP, 0, 0};
  const uint32_t source = Address("198.18.222.7"), destination = Address(ADestination);
  d.insert(d.end(), reinterpret_cast<const uint8_t*>(&source), reinterpret_cast<const uint8_t*>(&source) + 4);
  d.insert(d.end(), reinterpret_cast<const uint8_t*>(&destination),
           reinterpret_cast<const uint8_t*>(&destination) + 4);
  const Bytes udp = {0x30, 0x39, 0, 53, 0, 12, 0, 0, 'q', 'u', 'e', 'n'};
  d.insert(d.end(), udp.begin(), udp.end());
  d[3] = static_cast<uint8_t>(d.size());
  return d;
}

// 1. What an ordinary user could do with the old helper (ask for a raw
// socket, forge datagrams with it) is gone; what remains for that user is a
// ping, for real.
TEST_F(HelperNet, OrdinaryUserGetsProbesNeverTheSocket) {
  REQUIRE_CAPABLE_COPY();
  PeerHost peer({"reply"});
  TWireWatch wire(peer);
  ASSERT_TRUE(wire.Watching());
  THelperSession helper(TStarter::User, CapableCopy().Path());
  ASSERT_EQ(helper.Report().SpawnError, 0) << std::strerror(helper.Report().SpawnError);
  // The user has no right of its own: neither socket, nor the helper's.
  EXPECT_EQ(ErrnoName(helper.Report().OwnRawSocket), ErrnoName(EPERM));
  EXPECT_EQ(ErrnoName(helper.Report().OwnDatagramSocket), ErrnoName(EACCES));
  EXPECT_EQ(ErrnoName(helper.Report().TakeHelperSocket), ErrnoName(EPERM));
  ASSERT_TRUE(helper.Serving()) << "hello error " << ErrnoName(helper.Hello().Error);
  EXPECT_EQ(helper.Id(0), helper.Report().Self & 0xFFFF);

  // The old request is no request: refused, and no descriptor comes.
  EXPECT_EQ(ErrnoName(helper.Ask(0, Bytes{'I', 'C', 'M', 'P'})), ErrnoName(EBADMSG));

  // A whole forged datagram as the "message": refused, nothing leaves.
  const Bytes forged = ForgedUdpDatagram(peer.Address());
  EXPECT_EQ(ErrnoName(helper.Ask(11, peer.Address(), forged)), ErrnoName(EPROTO));
  EXPECT_TRUE(wire.Sent(200).empty());

  // Hidden in an echo request it stays an echo request's data: it goes out
  // from our own address, as ICMP, and nobody is answered as that source.
  Bytes carrier = EchoMessage(helper.Id(0), 1, 8);
  carrier.insert(carrier.end(), forged.begin(), forged.end());
  EXPECT_EQ(ErrnoName(helper.Ask(12, peer.Address(), carrier, 33)), "0");
  const std::vector<TDatagram> sent = wire.Sent(2000, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Protocol(), IPPROTO_ICMP);
  EXPECT_EQ(AddressText(sent[0].Source()), peer.LocalAddress());
  EXPECT_EQ(sent[0].Ttl(), 33);
  EXPECT_EQ(Checksum(sent[0].Icmp()), 0) << "the helper writes the checksum";
  EXPECT_EQ(Hex(Slice(sent[0].Icmp(), 8)), Hex(forged));

  // And the peer's real answer comes back whole, IPv4 header first.
  const std::optional<TForwardedDatagram> reply = helper.NextForwarded(2000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(AddressText(reply->Source), peer.Address());
  EXPECT_EQ(AddressText(reply->Datagram.Source()), peer.Address());
  EXPECT_EQ(AddressText(reply->Datagram.Destination()), peer.LocalAddress());
  EXPECT_EQ(reply->Datagram.Type(), 0);
  EXPECT_EQ(reply->Datagram.Data.size(), 20 + carrier.size());
  EXPECT_EQ(Hex(Slice(reply->Datagram.Icmp(), 4)), Hex(Slice(carrier, 4)));

  const std::optional<std::vector<uint8_t>> request = peer.NextRequest(1000);
  ASSERT_TRUE(request);
  EXPECT_EQ(Hex(Slice(*request, 4)), Hex(Slice(carrier, 4)));
  EXPECT_FALSE(peer.NextRequest(100)) << "the peer received only the one echo request";

  EXPECT_EQ(helper.DescriptorsReceived(), 0);
  EXPECT_EQ(helper.Malformed(), 0);
  EXPECT_EQ(helper.Close(), 0);
}

// 2. Every refusal of the protocol's table, with its errno and the request's
// Tag, next to the accepted edges; a refused request never reaches the wire.
struct TRequestShape {
  uint32_t Kind = pp::KindProbe;
  uint8_t Type = 8;
  uint8_t Code = 0;
  bool ForeignId = false;
  bool PathId = false;
  size_t MessageLength = 24;
  std::string Destination;  // empty: the peer
  bool PeerLinkBroadcast = false;  // to the broadcast address of the peer's /30 link instead
  uint8_t Ttl = 64;
  uint8_t Reserved = 0;
  size_t CutTo = 0;  // when not 0: only the first CutTo bytes of the record are sent
  // IPv6: Destination (empty: the peer's IPv6 address) in IPv6, Type 128 by default.
  bool IPv6 = false;
  uint32_t Scope = 0;         // a scope to send along, beside the one of a zone
  uint8_t Family = 0;         // when not 0: the record's family byte
  uint8_t PastAddress = 0;    // written into the address bytes past an IPv4 address
};

struct RefusalCase {
  const char* Name;
  TRequestShape Shape;
  int32_t Error;
  uint32_t AnswerTag;  // 0 when the record cannot hold the Tag
};

void PrintTo(const RefusalCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

constexpr uint32_t Tag = 0x7A650000u | 77;

class HelperNetRefusal : public HelperNet, public testing::WithParamInterface<RefusalCase> {};

TEST_P(HelperNetRefusal, AnswersWithTheTableErrno) {
  const TRequestShape& s = GetParam().Shape;
  PeerHost peer({"reply"});
  TWireWatch wire(peer);
  ASSERT_TRUE(wire.Watching());
  THelperSession helper;
  ASSERT_TRUE(helper.Serving()) << "hello error " << ErrnoName(helper.Hello().Error);

  const uint16_t id = s.ForeignId ? static_cast<uint16_t>(helper.Id(0) ^ 0x0101) : helper.Id(s.PathId ? 1 : 0);
  const Bytes message = EchoMessage(id, 5, s.MessageLength, s.Type, s.Code);
  Bytes record;
  if (s.IPv6) {
    TAddress6 destination = Address6(s.Destination.empty() ? peer.Address6() : s.Destination);
    destination.Scope += s.Scope;
    record = THelperSession::ProbeRecord6(Tag, destination, message, s.Ttl);
  } else {
    uint32_t destination = Address(s.Destination.empty() ? peer.Address() : s.Destination);
    if (s.PeerLinkBroadcast) reinterpret_cast<uint8_t*>(&destination)[3] |= 3;
    record = THelperSession::ProbeRecord(Tag, destination, message, s.Ttl);
    record[offsetof(pp::TProbeRequest, Destination) + 4] = s.PastAddress;
    std::memcpy(record.data() + offsetof(pp::TProbeRequest, Scope), &s.Scope, sizeof s.Scope);
  }
  std::memcpy(record.data(), &s.Kind, sizeof s.Kind);
  if (s.Family) record[offsetof(pp::TProbeRequest, Family)] = s.Family;
  record[offsetof(pp::TProbeRequest, Reserved) + 1] = s.Reserved;
  if (s.CutTo) record.resize(s.CutTo);

  EXPECT_EQ(ErrnoName(helper.Ask(GetParam().AnswerTag, record)), ErrnoName(GetParam().Error));
  const size_t expectedOut = GetParam().Error == 0 ? 1 : 0;
  const std::vector<TDatagram> sent = wire.Sent(GetParam().Error == 0 ? 2000 : 200, expectedOut);
  EXPECT_EQ(sent.size(), expectedOut);
  if (s.IPv6 && sent.size() == 1) {
    // The hop limit asked for, and the checksum the kernel wrote.
    EXPECT_EQ(sent[0].Data[0] >> 4, 6);
    EXPECT_EQ(sent[0].Data[7], s.Ttl);
    EXPECT_NE(sent[0].Data[42] | sent[0].Data[43], 0);
  }
  // Refused or not, the helper serves on.
  EXPECT_EQ(ErrnoName(helper.Ask(2, peer.Address(), EchoMessage(helper.Id(0), 6))), "0");
  EXPECT_EQ(helper.Malformed(), 0);
  EXPECT_EQ(helper.DescriptorsReceived(), 0);
}

TRequestShape Shape(std::function<void(TRequestShape&)> AChange) {
  TRequestShape s;
  AChange(s);
  return s;
}

// An IPv6 request (an ICMPv6 echo request to the peer), then AChange.
TRequestShape Shape6(std::function<void(TRequestShape&)> AChange = [](TRequestShape&) {}) {
  TRequestShape s;
  s.IPv6 = true;
  s.Type = 128;
  AChange(s);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperNetRefusal,
    testing::Values(
        RefusalCase{"Accepted", {}, 0, Tag},
        RefusalCase{"AcceptedPathProbeId", Shape([](auto& s) { s.PathId = true; }), 0, Tag},
        RefusalCase{"AcceptedSmallest8", Shape([](auto& s) { s.MessageLength = 8; }), 0, Tag},
        RefusalCase{"AcceptedLargest1040", Shape([](auto& s) { s.MessageLength = 1040; }), 0, Tag},
        RefusalCase{"AcceptedTtl1", Shape([](auto& s) { s.Ttl = 1; }), 0, Tag},
        RefusalCase{"RecordOf5Bytes", Shape([](auto& s) { s.CutTo = 5; }), EBADMSG, 0},
        RefusalCase{"RecordWithoutMessage", Shape([](auto& s) { s.CutTo = sizeof(pp::TProbeRequest); }), EMSGSIZE, Tag},
        RefusalCase{"RecordCutInTheAddress", Shape([](auto& s) { s.CutTo = 20; }), EBADMSG, Tag},
        RefusalCase{"UnknownFamily5", Shape([](auto& s) { s.Family = 5; }), EBADMSG, Tag},
        RefusalCase{"IPv4WithAScope", Shape([](auto& s) { s.Scope = 1; }), EBADMSG, Tag},
        RefusalCase{"IPv4WithBytesPastTheAddress", Shape([](auto& s) { s.PastAddress = 1; }), EBADMSG, Tag},
        RefusalCase{"IPv6RequestOverIPv4", Shape([](auto& s) { s.Type = 128; }), EPROTO, Tag},
        RefusalCase{"UnknownKind", Shape([](auto& s) { s.Kind = 0x4b434f4c; }), EBADMSG, Tag},
        RefusalCase{"ReservedNotZero", Shape([](auto& s) { s.Reserved = 1; }), EBADMSG, Tag},
        RefusalCase{"EchoReplyType0", Shape([](auto& s) { s.Type = 0; }), EPROTO, Tag},
        RefusalCase{"TimestampType13", Shape([](auto& s) { s.Type = 13; }), EPROTO, Tag},
        RefusalCase{"Code1", Shape([](auto& s) { s.Code = 1; }), EPROTO, Tag},
        RefusalCase{"ForeignIdentifier", Shape([](auto& s) { s.ForeignId = true; }), EACCES, Tag},
        RefusalCase{"Message7Bytes", Shape([](auto& s) { s.MessageLength = 7; }), EMSGSIZE, Tag},
        RefusalCase{"Message1041Bytes", Shape([](auto& s) { s.MessageLength = 1041; }), EMSGSIZE, Tag},
        RefusalCase{"Message60000Bytes", Shape([](auto& s) { s.MessageLength = 60000; }), EMSGSIZE, Tag},
        // Addresses the helper must refuse before it sends anything: the
        // wire watch checks that nothing left, and the test's own namespace
        // has no route off the machine in any case.
        RefusalCase{"ThisNetwork0000", Shape([](auto& s) { s.Destination = "0.0.0.0"; }), EADDRNOTAVAIL, Tag},
        RefusalCase{"Multicast224001", Shape([](auto& s) { s.Destination = "224.0.0.1"; }), EADDRNOTAVAIL, Tag},
        RefusalCase{"Reserved240001", Shape([](auto& s) { s.Destination = "240.0.0.1"; }), EADDRNOTAVAIL, Tag},
        RefusalCase{"Broadcast", Shape([](auto& s) { s.Destination = "255.255.255.255"; }), EADDRNOTAVAIL, Tag},
        RefusalCase{"Ttl0", Shape([](auto& s) { s.Ttl = 0; }), EINVAL, Tag},
        // Not known as a broadcast address to the helper, but its socket
        // may not broadcast: the kernel refuses it.
        RefusalCase{"LinkBroadcastRefusedBySendto", Shape([](auto& s) { s.PeerLinkBroadcast = true; }), EACCES, Tag},
        // The same rules in IPv6.
        RefusalCase{"IPv6Accepted", Shape6(), 0, Tag},
        RefusalCase{"IPv6AcceptedPathProbeId", Shape6([](auto& s) { s.PathId = true; }), 0, Tag},
        RefusalCase{"IPv6AcceptedLargest1040", Shape6([](auto& s) { s.MessageLength = 1040; }), 0, Tag},
        RefusalCase{"IPv6AcceptedHopLimit1", Shape6([](auto& s) { s.Ttl = 1; }), 0, Tag},
        RefusalCase{"IPv6ReservedNotZero", Shape6([](auto& s) { s.Reserved = 1; }), EBADMSG, Tag},
        RefusalCase{"IPv6EchoReply129", Shape6([](auto& s) { s.Type = 129; }), EPROTO, Tag},
        RefusalCase{"IPv4RequestOverIPv6", Shape6([](auto& s) { s.Type = 8; }), EPROTO, Tag},
        RefusalCase{"IPv6NeighbourSolicitation", Shape6([](auto& s) { s.Type = 135; }), EPROTO, Tag},
        RefusalCase{"IPv6Code1", Shape6([](auto& s) { s.Code = 1; }), EPROTO, Tag},
        RefusalCase{"IPv6ForeignIdentifier", Shape6([](auto& s) { s.ForeignId = true; }), EACCES, Tag},
        RefusalCase{"IPv6Message7Bytes", Shape6([](auto& s) { s.MessageLength = 7; }), EMSGSIZE, Tag},
        RefusalCase{"IPv6Message1041Bytes", Shape6([](auto& s) { s.MessageLength = 1041; }), EMSGSIZE, Tag},
        RefusalCase{"IPv6Unspecified", Shape6([](auto& s) { s.Destination = "::"; }), EADDRNOTAVAIL, Tag},
        RefusalCase{"IPv6AllNodes", Shape6([](auto& s) { s.Destination = "ff02::1"; }), EADDRNOTAVAIL, Tag},
        RefusalCase{"IPv6MulticastWithAScope", Shape6([](auto& s) { s.Destination = "ff02::1"; s.Scope = 1; }),
                    EADDRNOTAVAIL, Tag},
        RefusalCase{"IPv6GlobalMulticast", Shape6([](auto& s) { s.Destination = "ff0e::1"; }), EADDRNOTAVAIL, Tag},
        RefusalCase{"IPv6MappedIPv4", Shape6([](auto& s) { s.Destination = "::ffff:198.18.1.2"; }), EADDRNOTAVAIL,
                    Tag},
        RefusalCase{"IPv6LinkLocalWithoutInterface", Shape6([](auto& s) { s.Destination = "fe80::2"; }),
                    EADDRNOTAVAIL, Tag},
        RefusalCase{"IPv6GlobalWithAScope", Shape6([](auto& s) { s.Scope = 1; }), EADDRNOTAVAIL, Tag},
        RefusalCase{"IPv6HopLimit0", Shape6([](auto& s) { s.Ttl = 0; }), EINVAL, Tag}),
    [](const testing::TestParamInfo<RefusalCase>& AInfo) { return AInfo.param.Name; });

// 3. What comes back: only datagrams about the session's own probes.
enum class TProber {
  Session,    // the session probes with its identifier
  PathId,     // the session probes with its second identifier
  Bystander,  // another pinger on this machine probes, with an identifier not the session's
};

struct ForwardCase {
  const char* Name;
  std::vector<std::string> Script;  // the peer's answer to every echo request
  TProber Prober;
  size_t Arrivals;              // datagrams the peer's answer brings to this machine
  std::vector<int> Forwarded;   // the ICMP types the session receives, in order
};

void PrintTo(const ForwardCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class HelperNetForward : public HelperNet, public testing::WithParamInterface<ForwardCase> {};

TEST_P(HelperNetForward, PassesOnOnlyAnswersToTheSession) {
  const ForwardCase& c = GetParam();
  PeerHost peer(c.Script, false);
  THelperSession helper;
  ASSERT_TRUE(helper.Serving()) << "hello error " << ErrnoName(helper.Hello().Error);
  TBystander bystander;
  ASSERT_TRUE(bystander.Open());

  if (c.Prober == TProber::Bystander) {
    ASSERT_TRUE(bystander.Ping(peer.Address(), static_cast<uint16_t>(helper.Id(0) ^ 0x0101), 9));
  } else {
    const uint16_t id = helper.Id(c.Prober == TProber::PathId ? 1 : 0);
    ASSERT_EQ(ErrnoName(helper.Ask(1, peer.Address(), EchoMessage(id, 9))), "0");
  }
  // Once this machine has them all, so has the helper's socket.
  ASSERT_EQ(bystander.Arrivals(peer.Address(), c.Arrivals, 3000), c.Arrivals);
  const std::vector<TForwardedDatagram> forwarded = helper.Forwarded(c.Forwarded.size(), 2000, 200);

  std::vector<int> types;
  for (const TForwardedDatagram& f : forwarded) {
    types.push_back(f.Datagram.Type());
    EXPECT_EQ(AddressText(f.Source), peer.Address());
    EXPECT_EQ(AddressText(f.Datagram.Source()), peer.Address());
    EXPECT_TRUE(helper.Ours(f.Datagram.EchoId())) << Hex(f.Datagram.Data);
  }
  EXPECT_EQ(types, c.Forwarded);
  EXPECT_EQ(helper.Malformed(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperNetForward,
    testing::Values(
        ForwardCase{"EchoReply", {"reply"}, TProber::Session, 1, {0}},
        ForwardCase{"EchoReplyToPathProbeId", {"reply"}, TProber::PathId, 1, {0}},
        // Our identifier, but a sequence number the session never sent:
        // another process that holds the same identifier may have.
        ForwardCase{"OtherSequenceNumber", {"foreign:1000", "reply"}, TProber::Session, 2, {0}},
        // Our numbers, but not our data.
        ForwardCase{"BorrowedReply", {"borrowed", "reply"}, TProber::Session, 2, {0}},
        ForwardCase{"ErrorQuotingAnotherDestination", {"error:3:1:16:dst=198.18.77.77", "reply"}, TProber::Session, 2, {0}},
        ForwardCase{"ReplyWithIpOptions", {"options-reply"}, TProber::Session, 1, {0}},
        ForwardCase{"Unreachable", {"error:3:1"}, TProber::Session, 1, {3}},
        ForwardCase{"SourceQuench", {"error:4:0"}, TProber::Session, 1, {4}},
        ForwardCase{"Redirect", {"error:5:1"}, TProber::Session, 1, {5}},
        ForwardCase{"TimeExceeded", {"error:11:0"}, TProber::Session, 1, {11}},
        ForwardCase{"ParameterProblem", {"error:12:0:ptr=12"}, TProber::Session, 1, {12}},
        ForwardCase{"ErrorQuotingTheEchoHeader", {"error:11:0:8"}, TProber::Session, 1, {11}},
        // The short quote comes second, so that a reader past its end would
        // find our identifier left there by the first.
        ForwardCase{"ErrorQuotingHalfTheEchoHeader", {"error:11:0", "error:11:0:4"}, TProber::Session, 2, {11}},
        ForwardCase{"UnknownType9", {"type:9"}, TProber::Session, 1, {}},
        ForwardCase{"TypeBeyondTheKernelFilter40", {"type:40"}, TProber::Session, 1, {}},
        ForwardCase{"EchoRequestFromThePeer", {"type:8"}, TProber::Session, 1, {}},
        ForwardCase{"ReplyToAnotherPinger", {"reply"}, TProber::Bystander, 1, {}},
        ForwardCase{"ErrorAboutAnotherPingersRequest", {"error:3:1"}, TProber::Bystander, 1, {}}),
    [](const testing::TestParamInfo<ForwardCase>& AInfo) { return AInfo.param.Name; });

// The same in IPv6: only ICMPv6 answers about the session's own probes.
enum class TProber6 {
  Session,              // the session probes with its identifier
  PathId,               // the session probes with its second identifier
  SessionLinkLocal,     // the session probes the peer's link-local address, with its interface
  Bystander,            // another pinger probes, with an identifier not the session's
  BystanderOurNumbers,  // another pinger sends the session's identifier and sequence number, its own data
};

struct ForwardCase6 {
  const char* Name;
  std::vector<std::string> Script;  // the peer's answer to every echo request
  TProber6 Prober;
  size_t Arrivals;             // messages the peer's answer brings to this machine (not counting
                               // neighbour discovery)
  std::vector<int> Forwarded;  // the ICMPv6 types the session receives, in order
};

void PrintTo(const ForwardCase6& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class HelperNetForward6 : public HelperNet, public testing::WithParamInterface<ForwardCase6> {};

TEST_P(HelperNetForward6, PassesOnOnlyAnswersToTheSession) {
  const ForwardCase6& c = GetParam();
  PeerHost peer(c.Script, false);
  THelperSession helper;
  ASSERT_TRUE(helper.Serving()) << "hello error " << ErrnoName(helper.Hello().Error);
  ASSERT_EQ(ErrnoName(helper.Hello().Error6), "0");
  TBystander6 bystander;
  ASSERT_TRUE(bystander.Open());

  const bool linkLocal = c.Prober == TProber6::SessionLinkLocal;
  const std::string target = linkLocal ? peer.LinkLocal6() : peer.Address6();
  const Bytes request = EchoMessage(helper.Id(c.Prober == TProber6::PathId ? 1 : 0), 9, 24, 128);
  switch (c.Prober) {
    case TProber6::Bystander:
      ASSERT_TRUE(bystander.Ping(target, static_cast<uint16_t>(helper.Id(0) ^ 0x0101), 9));
      break;
    case TProber6::BystanderOurNumbers:
      ASSERT_EQ(ErrnoName(helper.Ask6(1, target, request)), "0");
      ASSERT_EQ(bystander.Arrivals(target, 1, 3000), 1u);
      ASSERT_EQ(helper.Forwarded(1, 2000, 0).size(), 1u) << "the session's own reply";
      ASSERT_TRUE(bystander.Ping(target, helper.Id(0), 9, 0x20));
      break;
    default: ASSERT_EQ(ErrnoName(helper.Ask6(1, target, request, 61)), "0"); break;
  }
  // Once this machine has them all, so has the helper's socket.
  ASSERT_EQ(bystander.Arrivals(target, c.Arrivals, 3000), c.Arrivals);
  const std::vector<TForwardedDatagram> forwarded = helper.Forwarded(c.Forwarded.size(), 2000, 200);

  std::vector<int> types;
  for (const TForwardedDatagram& f : forwarded) {
    ASSERT_EQ(f.Family, pp::FamilyIPv6);
    ASSERT_GE(f.Message6.size(), 8u);
    types.push_back(f.Message6[0]);
    EXPECT_EQ(WithZone(f.Source6, f.SourceScope), target);
    EXPECT_EQ(f.Destination6, linkLocal ? "fe80::1" : peer.LocalAddress6());
    EXPECT_EQ(f.HopLimit, 64) << "the peer's hop limit, as the message arrived";
    // The echo message itself, or the one the error quotes behind our IPv6 header.
    const Bytes echo = f.Message6[0] == 129 ? f.Message6 : Slice(f.Message6, 8 + 40);
    ASSERT_GE(echo.size(), 8u);
    EXPECT_TRUE(helper.Ours(static_cast<uint16_t>(echo[4] | echo[5] << 8))) << Hex(f.Message6);
    EXPECT_EQ(Hex(Slice(echo, 4, 4)), Hex(Slice(request, 4, 4)));
  }
  EXPECT_EQ(types, c.Forwarded);
  EXPECT_EQ(helper.Malformed(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperNetForward6,
    testing::Values(
        ForwardCase6{"EchoReply", {"reply"}, TProber6::Session, 1, {129}},
        ForwardCase6{"EchoReplyToPathProbeId", {"reply"}, TProber6::PathId, 1, {129}},
        ForwardCase6{"EchoReplyFromLinkLocal", {"reply"}, TProber6::SessionLinkLocal, 1, {129}},
        ForwardCase6{"OtherSequenceNumber", {"foreign:1000", "reply"}, TProber6::Session, 2, {129}},
        ForwardCase6{"BorrowedReply", {"borrowed", "reply"}, TProber6::Session, 2, {129}},
        // The exact reply, from a third address: a forger's.
        ForwardCase6{"ForgedReplyFromAThirdAddress", {"forged:[fd00:198:18:99::99]", "reply"}, TProber6::Session,
                     1, {129}},
        ForwardCase6{"ErrorQuotingAnotherDestination", {"error:1:3:16:dst=[fd00:198:18:77::77]", "reply"},
                     TProber6::Session, 2, {129}},
        ForwardCase6{"Unreachable", {"error:1:3"}, TProber6::Session, 1, {1}},
        ForwardCase6{"PacketTooBig", {"error:2:0"}, TProber6::Session, 1, {2}},
        ForwardCase6{"HopLimitExceeded", {"error:3:0"}, TProber6::Session, 1, {3}},
        ForwardCase6{"ParameterProblem", {"error:4:0:ptr=6"}, TProber6::Session, 1, {4}},
        ForwardCase6{"ErrorQuotingTheEchoHeader", {"error:3:0:8"}, TProber6::Session, 1, {3}},
        ForwardCase6{"ErrorQuotingHalfTheEchoHeader", {"error:3:0", "error:3:0:4"}, TProber6::Session, 2, {3}},
        ForwardCase6{"UnknownType100", {"type:100"}, TProber6::Session, 1, {}},
        ForwardCase6{"ListenerQuery130", {"type:130"}, TProber6::Session, 1, {}},
        ForwardCase6{"EchoRequestFromThePeer", {"type:128"}, TProber6::Session, 1, {}},
        ForwardCase6{"ReplyToAnotherPinger", {"reply"}, TProber6::Bystander, 1, {}},
        ForwardCase6{"ErrorAboutAnotherPingersRequest", {"error:1:3"}, TProber6::Bystander, 1, {}},
        // A local sender of our numbers: the reply to it carries our
        // identifier and sequence number, but not our data.
        ForwardCase6{"ReplyToALocalSenderOfOurNumbers", {"reply"}, TProber6::BystanderOurNumbers, 1, {}}),
    [](const testing::TestParamInfo<ForwardCase6>& AInfo) { return AInfo.param.Name; });

// Pinging this machine over IPv6: only the kernel's reply comes back, never
// our own request looped back.
TEST_F(HelperNet, OwnIPv6RequestToThisMachineComesBack) {
  THelperSession helper;
  ASSERT_TRUE(helper.Serving()) << "hello error " << ErrnoName(helper.Hello().Error);
  const Bytes request = EchoMessage(helper.Id(0), 41, 24, 128);
  ASSERT_EQ(ErrnoName(helper.Ask6(41, "::1", request)), "0");
  const std::vector<TForwardedDatagram> back = helper.Forwarded(2, 2000, 100);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Message6.at(0), 129);
  EXPECT_EQ(back[0].Source6, "::1");
  EXPECT_EQ(back[0].Destination6, "::1");
  EXPECT_EQ(Hex(Slice(back[0].Message6, 4)), Hex(Slice(request, 4)));
}

// On a machine without IPv6 (every AF_INET6 socket refused) the helper
// serves IPv4 as ever, and refuses IPv6 requests with the reason its hello gave.
TEST_F(HelperNet, WithoutIPv6ServesIPv4Alone) {
  PeerHost peer({"reply"}, false);
  THelperSession helper{THelperSession::WithoutIPv6Tag{}};
  ASSERT_TRUE(helper.Serving()) << "hello error " << ErrnoName(helper.Hello().Error);
  EXPECT_EQ(ErrnoName(helper.Hello().Error6), ErrnoName(EAFNOSUPPORT));
  EXPECT_EQ(ErrnoName(helper.Ask6(1, peer.Address6(), EchoMessage(helper.Id(0), 1, 24, 128))),
            ErrnoName(EAFNOSUPPORT));
  EXPECT_EQ(ErrnoName(helper.Ask(2, peer.Address(), EchoMessage(helper.Id(0), 2))), "0");
  const std::optional<TForwardedDatagram> reply = helper.NextForwarded(3000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Datagram.Type(), 0);
  std::vector<std::string> descriptors = DescriptorsFrom3(helper.Pid());
  EXPECT_EQ(descriptors.size(), 2u) << "a raw ICMP socket and the pidfd, no ICMPv6 socket";
  EXPECT_EQ(helper.Close(), 0);
}

// Two programs, two sessions, one peer: each sees its own answers only.
TEST_F(HelperNet, SessionsNeverSeeEachOthersDatagrams) {
  PeerHost peer({"reply", "error:11:0"}, false);
  THelperSession first;
  THelperSession second(TStarter::Child);
  ASSERT_TRUE(first.Serving()) << "hello error " << ErrnoName(first.Hello().Error);
  ASSERT_TRUE(second.Serving()) << "hello error " << ErrnoName(second.Hello().Error);
  EXPECT_EQ(first.Id(0), getpid() & 0xFFFF);
  // The path test's identifier is the helper's draw, not a function of the
  // process id that anybody could work out: another session of this same
  // process draws another (all three alike would happen once in 2^32).
  EXPECT_NE(first.Id(1), first.Id(0));
  {
    THelperSession again;
    THelperSession more;
    ASSERT_TRUE(again.Serving() && more.Serving());
    EXPECT_EQ(again.Id(0), first.Id(0));
    EXPECT_FALSE(again.Id(1) == first.Id(1) && more.Id(1) == first.Id(1)) << first.Id(1);
  }
  EXPECT_EQ(second.Id(0), second.Report().Self & 0xFFFF);
  ASSERT_FALSE(first.Ours(second.Id(0)) || first.Ours(second.Id(1))) << "two processes whose ids collide";

  constexpr int probes = 6;  // each with both identifiers in turn
  for (int i = 0; i < probes; ++i) {
    for (THelperSession* s : {&first, &second})
      ASSERT_EQ(ErrnoName(s->Ask(static_cast<uint32_t>(i), peer.Address(),
                                 EchoMessage(s->Id(i % 2), static_cast<uint16_t>(i)))),
                "0");
  }
  for (THelperSession* s : {&first, &second}) {
    const std::vector<TForwardedDatagram> forwarded = s->Forwarded(2 * probes, 3000, 200);
    std::map<int, int> types;
    std::map<uint16_t, int> ids;
    for (const TForwardedDatagram& f : forwarded) {
      ++types[f.Datagram.Type()];
      ++ids[f.Datagram.EchoId().value_or(0)];
    }
    EXPECT_EQ(types, (std::map<int, int>{{0, probes}, {11, probes}}));
    // Half the probes carry each identifier, and each brings two datagrams.
    EXPECT_EQ(ids, (std::map<uint16_t, int>{{s->Id(0), probes}, {s->Id(1), probes}}));
  }
}

// Pinging this machine itself: the raw socket sees our own request looped
// back, then the kernel's reply. Only the reply is passed on, for each
// identifier: a request never answers anything.
TEST_F(HelperNet, OwnRequestToThisMachineComesBack) {
  THelperSession helper;
  ASSERT_TRUE(helper.Serving()) << "hello error " << ErrnoName(helper.Hello().Error);
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE("identifier " + std::to_string(which));
    const Bytes request = EchoMessage(helper.Id(which), 40);
    ASSERT_EQ(ErrnoName(helper.Ask(40, "127.0.0.1", request)), "0");
    const std::vector<TForwardedDatagram> back = helper.Forwarded(2, 2000, 100);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Datagram.Type(), 0);
    EXPECT_EQ(AddressText(back[0].Source), "127.0.0.1");
    EXPECT_EQ(AddressText(back[0].Datagram.Destination()), "127.0.0.1");
    EXPECT_EQ(back[0].Datagram.EchoId(), helper.Id(which));
    EXPECT_EQ(Hex(Slice(back[0].Datagram.Icmp(), 4)), Hex(Slice(request, 4)));
  }

  // Another pinger's request with our identifier loops through 127.0.0.1,
  // once with a sequence number of its own and once with the one we sent
  // there, but its own data. Neither the request nor its reply is passed on:
  // the session sent neither.
  TBystander bystander;
  ASSERT_TRUE(bystander.Ping("127.0.0.1", helper.Id(0), 42));
  ASSERT_TRUE(bystander.Ping("127.0.0.1", helper.Id(0), 40, 0x20));
  ASSERT_EQ(bystander.Arrivals("127.0.0.1", 4, 3000), 4u);
  const std::optional<TForwardedDatagram> next = helper.NextForwarded(300);
  EXPECT_FALSE(next) << "passed on: " << Hex(next->Datagram.Data);
}

// 4. A session sends at most RateBurst probes at once and RateLimit a second
// on average; a refused probe costs nothing. The figures are printed: the
// bounds are the bucket's own, not a speed this machine must reach.
TEST_F(HelperNet, RateLimitHolds) {
  PeerHost peer(testnet::KernelEcho);
  THelperSession helper;
  ASSERT_TRUE(helper.Serving()) << "hello error " << ErrnoName(helper.Hello().Error);
  const Bytes message = EchoMessage(helper.Id(0), 1);

  // A burst of 100 at once, then their answers.
  constexpr uint32_t burst = 100;
  const auto burstStart = Clock::now();
  for (uint32_t i = 0; i < burst; ++i) ASSERT_TRUE(helper.Probe(i, peer.Address(), message));
  std::map<int32_t, int> burstAnswers;
  for (uint32_t i = 0; i < burst; ++i) {
    const std::optional<pp::TProbeAnswer> answer = helper.Answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Tag, i);
    ++burstAnswers[answer->Error];
    helper.DropForwarded();
  }
  const double burstSeconds = SecondsSince(burstStart);
  const int burstSent = burstAnswers[0];
  // The bucket refills during the burst too: at most RateLimit * its length more.
  const auto refill = static_cast<int>(std::ceil(pp::RateLimit * burstSeconds));
  EXPECT_GE(burstSent, static_cast<int>(pp::RateBurst));
  EXPECT_LE(burstSent, static_cast<int>(pp::RateBurst) + refill + 1);
  EXPECT_EQ(burstAnswers[EAGAIN], static_cast<int>(burst) - burstSent);
  EXPECT_EQ(burstAnswers.size(), 2u) << "only 0 and EAGAIN";

  // Then a second of asking as fast as answers come.
  const auto steadyStart = Clock::now();
  int steadySent = 0, steadyRefused = 0;
  uint32_t tag = burst;
  while (SecondsSince(steadyStart) < 1.0) {
    const int32_t error = helper.Ask(tag, peer.Address(), message);
    ++tag;
    if (error == 0) ++steadySent;
    else if (error == EAGAIN) ++steadyRefused;
    else FAIL() << "answer " << ErrnoName(error);
    helper.DropForwarded();
  }
  const double steadySeconds = SecondsSince(steadyStart);
  const double totalSeconds = SecondsSince(burstStart);
  std::printf("[ rate     ] burst of %u: %d sent, %d refused in %.3f s; then %d sent, %d refused in %.3f s "
              "(%.1f probes/s, limit %u/s)\n",
              burst, burstSent, burstAnswers[EAGAIN], burstSeconds, steadySent, steadyRefused, steadySeconds,
              steadySent / steadySeconds, pp::RateLimit);
  // Never more than the bucket holds plus what time refilled...
  EXPECT_LE(burstSent + steadySent, static_cast<int>(pp::RateBurst + std::ceil(pp::RateLimit * totalSeconds)) + 1);
  // ...and about that much when asked without pause (refusals take no token).
  EXPECT_GE(steadySent, static_cast<int>(0.75 * pp::RateLimit * steadySeconds));
  EXPECT_GT(steadyRefused, 0);
}

// 5 and 6. Serving, the helper holds no capability at all and cannot get
// one back (no_new_privs, and with nothing permitted no capset can raise
// any): a second raw socket is out of its reach. Its only descriptors beyond
// the standard three are its raw socket and the pidfd of the process it serves. It ends, with 0, when the program
// closes its end; a file without the capability says EPERM and ends.
struct LifeCase {
  const char* Name;
  TStarter Starter;
  bool CapableCopy;
  int32_t HelloError;
  int ExitCode;
};

void PrintTo(const LifeCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class HelperNetLife : public HelperNet, public testing::WithParamInterface<LifeCase> {};

TEST_P(HelperNetLife, ServesWithoutAnyCapabilityAndEndsWithTheChannel) {
  const LifeCase& c = GetParam();
  if (c.CapableCopy) REQUIRE_CAPABLE_COPY();
  THelperSession helper(c.Starter, c.CapableCopy ? CapableCopy().Path() : QUENVAR_ICMP_HELPER_PATH);
  ASSERT_EQ(helper.Report().SpawnError, 0) << std::strerror(helper.Report().SpawnError);
  ASSERT_EQ(helper.Hello().Kind, pp::KindHello);
  EXPECT_EQ(helper.Hello().ProtocolVersion, pp::Version);
  EXPECT_EQ(ErrnoName(helper.Hello().Error), ErrnoName(c.HelloError));
  if (c.HelloError == 0) {
    const std::map<std::string, std::string> status = ProcessStatus(helper.Pid());
    std::printf("[ status   ] %s: CapPrm %s CapEff %s CapInh %s CapAmb %s NoNewPrivs %s Uid %s\n", c.Name,
                status.at("CapPrm").c_str(), status.at("CapEff").c_str(), status.at("CapInh").c_str(),
                status.at("CapAmb").c_str(), status.at("NoNewPrivs").c_str(), status.at("Uid").c_str());
    for (const char* set : {"CapPrm", "CapEff", "CapInh", "CapAmb"})
      EXPECT_EQ(status.at(set), "0000000000000000") << set;
    EXPECT_EQ(status.at("NoNewPrivs"), "1");
    const std::string uid = std::to_string(c.Starter == TStarter::User ? Nobody : 0);
    EXPECT_EQ(status.at("Uid").substr(0, status.at("Uid").find('\t')), uid);
    // Its raw sockets (ICMP and ICMPv6) and the pidfd of the process it serves.
    std::vector<std::string> descriptors = DescriptorsFrom3(helper.Pid());
    std::sort(descriptors.begin(), descriptors.end());
    ASSERT_EQ(descriptors.size(), 3u);
    EXPECT_EQ(descriptors[0], "anon_inode:[pidfd]");
    EXPECT_EQ(descriptors[1].rfind("socket:", 0), 0u) << descriptors[1];
    EXPECT_EQ(descriptors[2].rfind("socket:", 0), 0u) << descriptors[2];
    EXPECT_EQ(ErrnoName(helper.Hello().Error6), "0");
  }
  EXPECT_EQ(helper.Close(), c.ExitCode);
  EXPECT_EQ(helper.Malformed(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperNetLife,
                         testing::Values(LifeCase{"StartedByRoot", TStarter::ThisProcess, false, 0, 0},
                                         LifeCase{"CapableCopyStartedByUser", TStarter::User, true, 0, 0},
                                         LifeCase{"PlainFileStartedByUser", TStarter::User, false, EPERM, 1}),
                         [](const testing::TestParamInfo<LifeCase>& AInfo) { return AInfo.param.Name; });

// ---------------------------------------------------------------------------
// 7. Whom the helper serves, and for how long. An identifier is a process
// id's low 16 bits: once its process has ended, or in another pid
// namespace, the same number is another program's. These tests make such
// programs in pid namespaces of their own, as an attacker on this machine
// could.

// Echo requests of a process that holds some identifier: sends ACount to
// ADestination, sequence numbers from 1, and tells how many replies came.
int32_t PingWithOwnId(const std::string& ADestination, int ACount) {
  TBystander own;
  if (!own.Open()) return -1;
  const auto id = static_cast<uint16_t>(getpid() & 0xFFFF);
  for (int i = 1; i <= ACount; ++i)
    if (!own.Ping(ADestination, id, static_cast<uint16_t>(i))) return -1;
  return static_cast<int32_t>(own.Arrivals(ADestination, static_cast<size_t>(ACount), 10000));
}

struct StaleCase {
  const char* Name;
  TStarter Starter;
  bool CapableCopy;
};

void PrintTo(const StaleCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class HelperNetStale : public HelperNet, public testing::WithParamInterface<StaleCase> {};

// The process that started the helper ends while another keeps the channel
// (here: the test). The helper ends too, at once, and passes on nothing
// more; not even the replies of the next program to hold that process id,
// which pings the same host under the same identifier right after.
TEST_P(HelperNetStale, EndsWhenTheProcessItServesEnds) {
  const StaleCase& c = GetParam();
  if (c.CapableCopy) REQUIRE_CAPABLE_COPY();
  PeerHost peer(testnet::KernelEcho);
  constexpr int pings = 5;
  const std::string address = peer.Address();
  TStartPlan plan{c.Starter, true, 0, [address] { return PingWithOwnId(address, pings); }};
  THelperSession helper(plan, c.CapableCopy ? CapableCopy().Path() : QUENVAR_ICMP_HELPER_PATH);
  ASSERT_EQ(helper.Report().SpawnError, 0) << std::strerror(helper.Report().SpawnError);
  ASSERT_TRUE(helper.Serving()) << "hello error " << ErrnoName(helper.Hello().Error);
  EXPECT_EQ(helper.Id(0), helper.Report().Self & 0xFFFF);
  // It serves while its starter lives.
  ASSERT_EQ(ErrnoName(helper.Ask(1, peer.Address(), EchoMessage(helper.Id(0), 100))), "0");
  ASSERT_TRUE(helper.NextForwarded(5000));

  const auto ended = Clock::now();
  helper.EndStarter();
  // A loaded machine may take its time to run the helper; it takes no
  // datagram meanwhile, and it must not outlive its starter for good.
  EXPECT_TRUE(helper.ChannelClosed(30000)) << "the helper still serves a process that has ended";
  const double seconds = SecondsSince(ended);
  EXPECT_EQ(helper.AwaitHelperEnd(30000), std::optional<int>(6));
  std::printf("[ stale    ] the helper ended %.3f s after its starter\n", seconds);
  // The next program with that process id pinged and got its replies; none
  // of them came to us.
  EXPECT_EQ(helper.AfterStarterResult(30000), std::optional<int32_t>(pings));
  const std::optional<TForwardedDatagram> leaked = helper.NextForwarded(0);
  EXPECT_FALSE(leaked) << "passed on after its starter ended: " << Hex(leaked->Datagram.Data);
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperNetStale,
                         testing::Values(StaleCase{"StartedByRoot", TStarter::Child, false},
                                         StaleCase{"CapableCopyStartedByUser", TStarter::User, true}),
                         [](const testing::TestParamInfo<StaleCase>& AInfo) { return AInfo.param.Name; });

// Who made the channel, and who started the helper on it: only a channel
// made by the helper's own parent, still alive, gets a session. Anything
// else is told ESRCH before the helper opens any socket, and it ends with 5.
enum class TMaker {
  Parent,       // the parent makes the channel and starts the helper: the program's way
  Grandparent,  // the channel's maker has a child start the helper on it
  EndedMaker,   // the maker has ended by the time the helper starts, its starter with it
};

struct MakerCase {
  const char* Name;
  TMaker Maker;
  int32_t HelloError;
  int ExitCode;
};

void PrintTo(const MakerCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class HelperNetMaker : public HelperNet, public testing::WithParamInterface<MakerCase> {};

// Execs the helper with AChannel as its standard input; never returns.
[[noreturn]] void ExecHelper(int AChannel) {
  dup2(AChannel, STDIN_FILENO);
  char* argv[] = {const_cast<char*>(QUENVAR_ICMP_HELPER_PATH), nullptr};
  char* envp[] = {nullptr};
  execve(QUENVAR_ICMP_HELPER_PATH, argv, envp);
  _exit(127);
}

TEST_P(HelperNetMaker, ServesOnlyTheParentThatMadeTheChannel) {
  const MakerCase& c = GetParam();
  int channel = -1;
  pid_t reap = -1;  // our child whose exit code is the helper's
  switch (c.Maker) {
    case TMaker::Parent: reap = Spawn(QUENVAR_ICMP_HELPER_PATH, TChannelKind::SeqPacket, channel); break;
    case TMaker::Grandparent: {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
      reap = fork();
      if (reap == 0) {
        const pid_t helper = fork();
        if (helper == 0) ExecHelper(pair[1]);
        int status = 0;
        waitpid(helper, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
      }
      close(pair[1]);
      channel = pair[0];
      break;
    }
    case TMaker::EndedMaker: {
      // The maker hands us its end and ends; its child waits until it has
      // (it then has a new parent: us, the subreaper) and becomes the helper.
      int carrier[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, carrier), 0);
      const pid_t maker = fork();
      if (maker == 0) {
        const pid_t self = getpid();
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) _exit(1);
        const pid_t helper = fork();
        if (helper == 0) {
          const auto deadline = Clock::now() + std::chrono::seconds(30);
          while (getppid() == self && Clock::now() < deadline) usleep(1000);
          ExecHelper(pair[1]);
        }
        _exit(SendWith(carrier[1], &helper, sizeof helper, pair[0]) ? 0 : 1);
      }
      close(carrier[1]);
      ASSERT_GT(maker, 0);
      waitpid(maker, nullptr, 0);
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      iovec iov{&reap, sizeof reap};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ASSERT_EQ(recvmsg(carrier[0], &msg, MSG_CMSG_CLOEXEC), static_cast<ssize_t>(sizeof reap));
      close(carrier[0]);
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      ASSERT_TRUE(cm && cm->cmsg_type == SCM_RIGHTS);
      std::memcpy(&channel, CMSG_DATA(cm), sizeof channel);
      break;
    }
  }
  ASSERT_GT(reap, 0);
  THelperSession helper(channel, reap);
  ASSERT_EQ(helper.Hello().Kind, pp::KindHello);
  EXPECT_EQ(ErrnoName(helper.Hello().Error), ErrnoName(c.HelloError));
  if (c.HelloError == 0) {
    PeerHost peer({"reply"}, false);
    EXPECT_EQ(ErrnoName(helper.Ask(1, peer.Address(), EchoMessage(helper.Id(0), 1))), "0");
    EXPECT_TRUE(helper.NextForwarded(5000));
  } else {
    EXPECT_TRUE(helper.ChannelClosed(30000));
  }
  EXPECT_EQ(helper.Close(), c.ExitCode);
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperNetMaker,
                         testing::Values(MakerCase{"ParentMadeTheChannel", TMaker::Parent, 0, 0},
                                         MakerCase{"GrandparentMadeTheChannel", TMaker::Grandparent, ESRCH, 5},
                                         MakerCase{"MakerEndedBeforeTheHelperStarted", TMaker::EndedMaker, ESRCH, 5}),
                         [](const testing::TestParamInfo<MakerCase>& AInfo) { return AInfo.param.Name; });

// An echo message like EchoMessage's, its data bytes marked with AMark so
// that two senders' requests under the same numbers differ.
Bytes MarkedMessage(uint16_t AId, uint16_t ASeq, uint8_t AMark) {
  Bytes m = EchoMessage(AId, ASeq, 32);
  for (size_t i = 8; i < m.size(); ++i) m[i] = static_cast<uint8_t>(AMark ^ i);
  return m;
}

// The echo message a forwarded datagram carries: its own for a reply, the
// quoted one for an error (as far as quoted).
Bytes EchoPart(const TDatagram& ADatagram) {
  const Bytes icmp = ADatagram.Icmp();
  if (ADatagram.Type() == 0) return icmp;
  const TDatagram quoted{Slice(icmp, 8)};
  return quoted.Valid() ? quoted.Icmp() : Bytes();
}

struct SharedIdCase {
  const char* Name;
  std::vector<std::string> Script;
  bool SameSequences;  // both send the same sequence numbers (else each its own)
};

void PrintTo(const SharedIdCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class HelperNetSharedId : public HelperNet, public testing::WithParamInterface<SharedIdCase> {};

// Two programs hold the same process id, each in a pid namespace of its
// own, and so one identifier; both ping one host. Each session gets the
// answers to its own requests and nothing of the other's, even under the
// same sequence numbers where the answers carry our data.
TEST_P(HelperNetSharedId, SessionsOnOneIdentifierKeepTheirOwnAnswers) {
  const SharedIdCase& c = GetParam();
  PeerHost peer(c.Script, false);
  THelperSession first(TStartPlan{TStarter::Child, true, 0, {}});
  THelperSession second(TStartPlan{TStarter::Child, true, 0, {}});
  ASSERT_TRUE(first.Serving()) << "hello error " << ErrnoName(first.Hello().Error);
  ASSERT_TRUE(second.Serving()) << "hello error " << ErrnoName(second.Hello().Error);
  ASSERT_EQ(first.Id(0), second.Id(0)) << "the two starters' ids differ";

  constexpr int probes = 6;
  THelperSession* sessions[2] = {&first, &second};
  std::map<uint16_t, Bytes> sent[2];
  for (int i = 0; i < probes; ++i) {
    for (int s = 0; s < 2; ++s) {
      const auto seq = static_cast<uint16_t>(100 + i + (c.SameSequences ? 0 : 1000 * s));
      const Bytes message = MarkedMessage(first.Id(0), seq, static_cast<uint8_t>(0x40 + s));
      sent[s][seq] = message;
      ASSERT_EQ(ErrnoName(sessions[s]->Ask(static_cast<uint32_t>(i), peer.Address(), message)), "0");
    }
  }
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s == 0 ? "first" : "second");
    const std::vector<TForwardedDatagram> forwarded = sessions[s]->Forwarded(probes, 5000, 300);
    EXPECT_EQ(forwarded.size(), static_cast<size_t>(probes));
    for (const TForwardedDatagram& f : forwarded) {
      const Bytes echo = EchoPart(f.Datagram);
      ASSERT_GE(echo.size(), 8u) << Hex(f.Datagram.Data);
      const auto seq = static_cast<uint16_t>(echo[6] | echo[7] << 8);
      ASSERT_TRUE(sent[s].count(seq)) << "a sequence number this session never sent: " << seq;
      const Bytes& own = sent[s][seq];
      // Data as far as the answer carries it (the checksum aside).
      EXPECT_EQ(Hex(Slice(echo, 8)), Hex(Slice(own, 8, echo.size() - 8))) << "the other session's answer";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperNetSharedId,
    testing::Values(SharedIdCase{"RepliesToTheSameNumbers", {"reply"}, true},
                    SharedIdCase{"ErrorsQuotingTheSameNumbers", {"error:11:0"}, true},
                    // A quote of 8 bytes holds no data: only the numbers tell.
                    SharedIdCase{"ErrorsQuotingOnlyTheHeader", {"error:11:0:8"}, false}),
    [](const testing::TestParamInfo<SharedIdCase>& AInfo) { return AInfo.param.Name; });

// Drops CAP_NET_RAW from the calling process, as an ordinary program runs:
// its pings then go through the helper, which root's exec gives the right.
bool DropNetRaw() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_NET_RAW)].effective &= ~CAP_TO_MASK(CAP_NET_RAW);
  data[CAP_TO_INDEX(CAP_NET_RAW)].permitted &= ~CAP_TO_MASK(CAP_NET_RAW);
  return syscall(SYS_capset, &header, data) == 0;
}

// The echo client pings through its helper while another program, with the
// client's process id in a pid namespace of its own, pings the same slow
// host under the same identifier and the sequence numbers the client is
// using, with data of its own. The client counts only its own replies, and
// the other session is passed none of them.
TEST_F(HelperNet, EchoClientAndAnotherProgramOnItsIdentifier) {
  THelperCopy copy(QUENVAR_ICMP_HELPER_PATH, false);
  if (!copy.Ready()) GTEST_SKIP() << copy.Why();
  PeerHost peer({"concurrent", "wait:40", "reply"}, false);
  constexpr int pings = 10;
  const std::string payload = "0123456789";
  int go[2], result[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
  const pid_t client = fork();
  if (client == 0) {
    char word;
    std::string outcome;
    if (read(go[0], &word, 1) != 1 || !DropNetRaw()) {
      outcome = "no start";
    } else {
      try {
        THelperRoad::SetHelperPath(copy.Path());
        TIdIcmpClient icmp;
        icmp.SetHost(peer.Address());
        icmp.SetReceiveTimeout(3000);
        int replies = 0, own = 0;
        icmp.OnReply = [&](TIdCustomIcmpClient*, TReplyStatus& AStatus) {
          ++replies;
          const std::string& data = icmp.ReplyData();
          if (AStatus.ReplyStatusType() == rsEcho && data.size() >= payload.size() &&
              data.compare(data.size() - payload.size(), payload.size(), payload) == 0)
            ++own;
        };
        for (int i = 0; i < pings; ++i) icmp.Ping(payload);
        outcome = std::to_string(replies) + " replies, " + std::to_string(own) + " with our data";
      } catch (const std::exception& e) {
        outcome = e.what();
      }
    }
    (void)!write(result[1], outcome.data(), outcome.size());
    _exit(0);
  }
  close(go[0]);
  close(result[1]);
  ASSERT_GT(client, 0);
  THelperSession other(TStartPlan{TStarter::Child, true, client, {}});
  ASSERT_TRUE(other.Serving()) << "hello error " << ErrnoName(other.Hello().Error);
  ASSERT_EQ(other.Id(0), client & 0xFFFF);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);

  // While the client pings: one request every 10 ms, through the client's
  // sequence numbers (from 3489) in turn.
  std::map<uint16_t, Bytes> sent;
  std::vector<TForwardedDatagram> forwarded;
  int asked = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd done{result[0], POLLIN, 0};
    if (poll(&done, 1, 10) != 0 || Clock::now() > deadline) break;
    const auto seq = static_cast<uint16_t>(3489 + asked % (pings + 1));
    const Bytes message = MarkedMessage(other.Id(0), seq, 0x5A);
    sent[seq] = message;
    ASSERT_EQ(ErrnoName(other.Ask(static_cast<uint32_t>(asked), peer.Address(), message)), "0");
    ++asked;
    while (auto f = other.NextForwarded(0)) forwarded.push_back(std::move(*f));
  }
  std::string outcome(256, '\0');
  const ssize_t n = read(result[0], outcome.data(), outcome.size());
  outcome.resize(n > 0 ? static_cast<size_t>(n) : 0);
  close(result[0]);
  waitpid(client, nullptr, 0);
  while (auto f = other.NextForwarded(300)) forwarded.push_back(std::move(*f));

  EXPECT_EQ(outcome, std::to_string(pings) + " replies, " + std::to_string(pings) + " with our data");
  std::printf("[ shared   ] the other program sent %d requests, %zu replies passed on to it\n", asked,
              forwarded.size());
  EXPECT_GT(forwarded.size(), 0u);
  for (const TForwardedDatagram& f : forwarded) {
    const Bytes echo = EchoPart(f.Datagram);
    ASSERT_GE(echo.size(), 8u);
    const auto seq = static_cast<uint16_t>(echo[6] | echo[7] << 8);
    ASSERT_TRUE(sent.count(seq)) << seq;
    EXPECT_EQ(Hex(Slice(echo, 8)), Hex(Slice(sent[seq], 8))) << "the client's reply was passed on";
  }
}

// Anything but a socket pair of records on its standard input ends the
// helper at once, before it opens a socket.
struct ChannelCase {
  const char* Name;
  TChannelKind Kind;
};

void PrintTo(const ChannelCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class HelperNetChannel : public HelperNet, public testing::WithParamInterface<ChannelCase> {};

TEST_P(HelperNetChannel, AnyOtherStandardInputEndsIt) {
  int channel = -1;
  const pid_t pid = Spawn(QUENVAR_ICMP_HELPER_PATH, GetParam().Kind, channel);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(channel);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperNetChannel,
                         testing::Values(ChannelCase{"StreamSocket", TChannelKind::Stream},
                                         ChannelCase{"DatagramSocket", TChannelKind::Datagram},
                                         ChannelCase{"Pipe", TChannelKind::Pipe}),
                         [](const testing::TestParamInfo<ChannelCase>& AInfo) { return AInfo.param.Name; });

}  // namespace

int main(int argc, char** argv) {
  // Helpers started by a child that ends before them come to us for their end.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new IsolatedNetwork);
  return RUN_ALL_TESTS();
}
