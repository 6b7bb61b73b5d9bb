#include "HelperRoad.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "ProgramFiles.h"
#include "IdStack.h"
#include "QuenvarBuild.h"
#include "RawRoad.h"
#include "helper/ProbeProtocol.h"

namespace {

namespace pp = probeprotocol;

// How long a helper may take to say it is ready, or to answer a request.
constexpr int HelperAnswerMs = 2000;
// A helper that could not start or serve is tried again only after this long.
constexpr uint64_t HelperRetryMs = 5000;
// Forwarded datagrams kept while a send waits for its answer; a ping needs
// one, so only a flood of answers to our identifier can fill this.
constexpr size_t QueueLimit = 64;
constexpr int MaxSessions = 32;

[[noreturn]] void RaiseSocketError(int AError) { throw EIdSocketError::System(AError); }

struct TForwardedDatagram {
  pp::TForwarded Head;
  std::vector<uint8_t> Bytes;
};

struct TSession {
  int Channel = -1;
  pid_t Pid = -1;
  uint16_t EchoIds[2] = {0, 0};
  int Error6 = 0;  // why the helper serves no IPv6 (0: it does)
  int TimeToLive = 128;
  uint32_t NextTag = 1;
  bool InUse = false;
  bool Broken = false;  // the helper ended or stopped answering
  std::deque<TForwardedDatagram> Queue;
};

struct TRoad {
  std::mutex Lock;
  bool PathSet = false;
  std::string Path;
  uint64_t FailedAt = 0;
  int FailedWith = 0;
  std::array<TSession, MaxSessions> Sessions;
};

TRoad GRoad;

// A fork must not copy the lock while another thread holds it, nor the
// channels, whose answers could then reach either process: the child starts
// helpers of its own when it needs them (they learn its process id).
void LockForFork() { GRoad.Lock.lock(); }
void UnlockAfterFork() { GRoad.Lock.unlock(); }
void ForgetInChild() {
  for (TSession& session : GRoad.Sessions) {
    if (session.Channel >= 0) ::close(session.Channel);
    session = TSession();
  }
  GRoad.Lock.unlock();
}
// Registered while the program loads, when no other thread runs.
[[maybe_unused]] const bool GForkSafe = ::pthread_atfork(LockForFork, UnlockAfterFork, ForgetInChild) == 0;

// Stops the session's helper (it ends when its channel closes). With the
// road's lock held, or by the session's only user.
void EndSession(TSession& ASession) {
  if (ASession.Channel >= 0) ::close(ASession.Channel);
  if (ASession.Pid > 0) ::waitpid(ASession.Pid, nullptr, 0);
  const bool inUse = ASession.InUse;
  ASession = TSession();
  ASession.InUse = inUse;
}

int Failed(int AError, int& VError) {
  GRoad.FailedAt = Ticks64();
  GRoad.FailedWith = AError;
  VError = AError;
  return -1;
}

ssize_t ReceiveRecord(int AChannel, uint8_t* ABuffer, size_t ASize, int AFlags) {
  ssize_t n;
  do {
    n = ::recv(AChannel, ABuffer, ASize, AFlags | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  return n;
}

// One record of the helper's (blocking) within AMs: its length, 0 when the
// helper ended, -1 with errno (ETIMEDOUT when nothing came in time).
ssize_t AwaitRecord(int AChannel, std::vector<uint8_t>& ABuffer, int AMs) {
  const uint64_t start = Ticks64();
  for (;;) {
    pollfd p{AChannel, POLLIN, 0};
    const int left = static_cast<int>(TWaitLimit::Remaining(start, AMs, Ticks64()));
    const int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    return ReceiveRecord(AChannel, ABuffer.data(), ABuffer.size(), MSG_DONTWAIT);
  }
}

std::vector<uint8_t>& RecordBuffer() {
  thread_local std::vector<uint8_t> buffer(pp::MaxForwardedRecord + 1);
  return buffer;
}

// Starts a helper into ASession: true when it said it is ready.
bool StartHelper(TSession& ASession, const std::string& APath, int& VError) {
  std::string why;
  const int program = programfiles::OpenSafely(APath, why);
  if (program < 0) {
    VError = errno != 0 ? errno : EACCES;
    return false;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    VError = errno;
    ::close(program);
    return false;
  }
  // The helper runs from the descriptor that was checked, through its
  // /proc/self/fd entry in the new process: nothing can be swapped in
  // between the check and the start.
  constexpr int ProgramFd = 3;
  int programFd = program;
  if (programFd == ProgramFd) programFd = ::fcntl(program, F_DUPFD_CLOEXEC, ProgramFd + 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);  // its channel as standard input
  posix_spawn_file_actions_adddup2(&actions, programFd, ProgramFd);
  char name[] = "quenvar-netcheck-icmp";
  char* const argv[] = {name, nullptr};
  char* const envp[] = {nullptr};  // it needs nothing of ours
  const std::string self = "/proc/self/fd/" + std::to_string(ProgramFd);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (programFd != program) ::close(programFd);
  ::close(program);
  if (rc != 0) {
    ::close(pair[0]);
    VError = rc;
    return false;
  }
  ASession.Channel = pair[0];
  ASession.Pid = pid;

  std::vector<uint8_t>& buffer = RecordBuffer();
  const ssize_t n = AwaitRecord(ASession.Channel, buffer, HelperAnswerMs);
  pp::THello hello;
  if (n != static_cast<ssize_t>(sizeof hello)) {
    VError = n < 0 ? errno : EPROTO;
    EndSession(ASession);
    return false;
  }
  std::memcpy(&hello, buffer.data(), sizeof hello);
  if (hello.Kind != pp::KindHello || hello.ProtocolVersion != pp::Version || hello.Error != 0) {
    // A helper without the right (no capability on its file) says EPERM.
    VError = hello.Kind == pp::KindHello && hello.Error != 0 ? hello.Error : EPROTO;
    EndSession(ASession);
    return false;
  }
  ASession.EchoIds[0] = hello.EchoIds[0];
  ASession.EchoIds[1] = hello.EchoIds[1];
  ASession.Error6 = hello.Error6;
  ASession.Broken = false;
  return true;
}

// Reads what the helper sent since the session was last used: none of it
// answers the ping about to begin.
void DropWaiting(TSession& ASession) {
  ASession.Queue.clear();
  std::vector<uint8_t>& buffer = RecordBuffer();
  for (;;) {
    const ssize_t n = ReceiveRecord(ASession.Channel, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ASession.Broken = true;
    return;
  }
}

TSession& SessionOf(int ASession) {
  if (ASession < 0 || ASession >= MaxSessions) RaiseSocketError(EBADF);
  return GRoad.Sessions[static_cast<size_t>(ASession)];
}

// Takes one record of the helper's: a forwarded datagram of AFamily goes to
// the queue (one of the other family answers an earlier socket's request:
// dropped); an answer is returned through VAnswer. False when the channel
// had nothing. Raises when the helper has ended.
bool TakeRecord(TSession& ASession, uint8_t AFamily, int AFlags, pp::TProbeAnswer* VAnswer) {
  std::vector<uint8_t>& buffer = RecordBuffer();
  const ssize_t n = ReceiveRecord(ASession.Channel, buffer.data(), buffer.size(), AFlags);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    ASession.Broken = true;
    RaiseSocketError(errno);
  }
  if (n == 0) {
    ASession.Broken = true;
    RaiseSocketError(EPIPE);
  }
  const auto length = static_cast<size_t>(n);
  uint32_t kind = 0;
  if (length < sizeof kind || length > buffer.size()) return true;  // nothing of ours: skip it
  std::memcpy(&kind, buffer.data(), sizeof kind);
  if (kind == pp::KindForwarded && length > sizeof(pp::TForwarded)) {
    pp::TForwarded header;
    std::memcpy(&header, buffer.data(), sizeof header);
    if (header.Family != AFamily) return true;
    if (ASession.Queue.size() >= QueueLimit) ASession.Queue.pop_front();
    ASession.Queue.push_back({header, {buffer.begin() + sizeof header, buffer.begin() + static_cast<long>(length)}});
  } else if (kind == pp::KindAnswer && length == sizeof(pp::TProbeAnswer) && VAnswer) {
    std::memcpy(VAnswer, buffer.data(), sizeof *VAnswer);
  }
  return true;
}

}  // namespace

const THelperRoad& THelperRoad::Road() {
  static const THelperRoad road(pp::FamilyIPv4);
  return road;
}

const THelperRoad& THelperRoad::Road6() {
  static const THelperRoad road(pp::FamilyIPv6);
  return road;
}

std::string THelperRoad::HelperPath() {
  std::lock_guard<std::mutex> guard(GRoad.Lock);
  if (!GRoad.PathSet) {
    GRoad.Path = programfiles::CompanionPath(quenvarbuild::HelperName, quenvarbuild::InstalledHelper);
    GRoad.PathSet = true;
  }
  if (GRoad.Path.empty()) return {};
  struct stat st {};
  return ::stat(GRoad.Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? GRoad.Path : std::string();
}

void THelperRoad::SetHelperPath(const std::string& APath) {
  std::lock_guard<std::mutex> guard(GRoad.Lock);
  for (TSession& session : GRoad.Sessions)
    if (!session.InUse) EndSession(session);
  GRoad.Path = APath;
  GRoad.PathSet = true;
  GRoad.FailedAt = 0;
}

bool THelperRoad::InstalledHelperInPlace() {
  if (!programfiles::IsInstalledProgram()) return false;
  struct stat st {};
  return ::stat(quenvarbuild::InstalledHelper, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int THelperRoad::Open(int& VError, bool AIPv6) {
  const int channel = OpenSession(VError);
  if (channel < 0 || !AIPv6) return channel;
  // A helper on a machine without IPv6 serves IPv4 alone, and said why.
  std::lock_guard<std::mutex> guard(GRoad.Lock);
  TSession& session = GRoad.Sessions[static_cast<size_t>(channel)];
  if (session.Error6 == 0) return channel;
  VError = session.Error6;
  session.InUse = false;
  return -1;
}

int THelperRoad::OpenSession(int& VError) {
  const std::string path = HelperPath();
  std::lock_guard<std::mutex> guard(GRoad.Lock);
  if (path.empty()) {
    VError = ENOENT;
    return -1;
  }
  int idle = -1;
  int free = -1;
  for (int i = 0; i < MaxSessions; ++i) {
    const TSession& session = GRoad.Sessions[static_cast<size_t>(i)];
    if (session.InUse) continue;
    if (session.Channel >= 0 && !session.Broken) {
      idle = i;
      break;
    }
    if (free < 0) free = i;
  }
  if (idle >= 0) {
    TSession& session = GRoad.Sessions[static_cast<size_t>(idle)];
    DropWaiting(session);
    if (!session.Broken) {
      session.InUse = true;
      return idle;
    }
    EndSession(session);
    free = idle;
  }
  if (free < 0) {
    VError = EMFILE;
    return -1;
  }
  if (GRoad.FailedAt != 0 && Ticks64() - GRoad.FailedAt < HelperRetryMs) {
    VError = GRoad.FailedWith;
    return -1;
  }
  TSession& session = GRoad.Sessions[static_cast<size_t>(free)];
  EndSession(session);
  int error = 0;
  if (!StartHelper(session, path, error)) return Failed(error, VError);
  GRoad.FailedAt = 0;
  session.InUse = true;
  return free;
}

void THelperRoad::Close(int ASession) const {
  if (ASession < 0 || ASession >= MaxSessions) return;
  std::lock_guard<std::mutex> guard(GRoad.Lock);
  TSession& session = GRoad.Sessions[static_cast<size_t>(ASession)];
  session.InUse = false;
  session.TimeToLive = 128;
  session.Queue.clear();
  if (session.Broken) EndSession(session);
}

bool THelperRoad::EchoIdOf(int ASession, uint16_t& VId) const {
  const TSession& session = SessionOf(ASession);
  // The run's own identifier, or else the one the helper drew for the path
  // test: a session never picks one of its own.
  VId = VId == session.EchoIds[0] ? session.EchoIds[0] : session.EchoIds[1];
  return true;
}

void THelperRoad::SetTTL(int ASession, int AValue) const {
  if (AValue < 1 || AValue > 255) RaiseSocketError(EINVAL);
  SessionOf(ASession).TimeToLive = AValue;
}

void THelperRoad::SendTo(int ASession, const TIdBytes& AMessage, const std::string& AIP, uint16_t) const {
  pp::TProbeRequest request;
  request.Family = FFamily;
  if (FFamily == pp::FamilyIPv6) {
    sockaddr_in6 to{};
    if (!IPv6SocketAddress(AIP, to)) RaiseSocketError(EINVAL);
    std::memcpy(request.Destination, &to.sin6_addr, sizeof to.sin6_addr);
    request.Scope = to.sin6_scope_id;
  } else {
    in_addr to{};
    if (::inet_pton(AF_INET, AIP.c_str(), &to) != 1) RaiseSocketError(EINVAL);
    std::memcpy(request.Destination, &to, sizeof to);
  }
  TSession& session = SessionOf(ASession);
  if (session.Broken || session.Channel < 0) {
    // The helper ended under a socket that a failed ping kept open: the
    // next ping starts a new one in its place, as a new socket would.
    std::lock_guard<std::mutex> guard(GRoad.Lock);
    const int ttl = session.TimeToLive;
    EndSession(session);
    if (GRoad.FailedAt != 0 && Ticks64() - GRoad.FailedAt < HelperRetryMs) RaiseSocketError(GRoad.FailedWith);
    int error = 0;
    if (!StartHelper(session, GRoad.Path, error)) {
      int failure = 0;
      Failed(error, failure);
      RaiseSocketError(failure);
    }
    session.TimeToLive = ttl;
  }
  request.Tag = session.NextTag++;
  request.TimeToLive = static_cast<uint8_t>(session.TimeToLive);
  std::vector<uint8_t> record(sizeof request + AMessage.size());
  std::memcpy(record.data(), &request, sizeof request);
  std::copy(AMessage.begin(), AMessage.end(), record.begin() + sizeof request);
  ssize_t n;
  do {
    n = ::send(session.Channel, record.data(), record.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int error = errno;
    // The helper refuses a record this long itself; the channel may not
    // even take it.
    if (error == EMSGSIZE) throw EIdPackageSizeTooBig();
    session.Broken = true;
    RaiseSocketError(error);
  }

  // Every request gets exactly one answer, in order; datagrams forwarded
  // meanwhile wait in the queue for the receive.
  const uint64_t start = Ticks64();
  for (;;) {
    pp::TProbeAnswer answer;
    answer.Kind = 0;
    if (TakeRecord(session, FFamily, MSG_DONTWAIT, &answer)) {
      if (answer.Kind != pp::KindAnswer || answer.Tag != request.Tag) continue;
      if (answer.Error == 0) return;
      if (answer.Error == EMSGSIZE) throw EIdPackageSizeTooBig();
      RaiseSocketError(answer.Error);
    }
    pollfd p{session.Channel, POLLIN, 0};
    const int left = static_cast<int>(TWaitLimit::Remaining(start, HelperAnswerMs, Ticks64()));
    const int ready = left > 0 ? ::poll(&p, 1, left) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      session.Broken = true;
      RaiseSocketError(ready == 0 ? ETIMEDOUT : errno);
    }
  }
}

bool THelperRoad::Readable(int ASession, int32_t AMSec, const TWaitLimit* ALimit) const {
  TSession& session = SessionOf(ASession);
  if (!session.Queue.empty()) return true;
  if (session.Broken || session.Channel < 0) RaiseSocketError(EPIPE);
  const uint64_t start = Ticks64();
  for (;;) {
    const int wait = ALimit ? ALimit->RemainingWait(start, AMSec)
                            : static_cast<int>(TWaitLimit::Remaining(start, AMSec, Ticks64()));
    pollfd p[2] = {{session.Channel, POLLIN, 0}, {ALimit ? ALimit->WakeHandle() : -1, POLLIN, 0}};
    const int rc = ::poll(p, ALimit ? 2 : 1, wait);
    if (rc < 0) {
      if (errno != EINTR) RaiseSocketError(errno);
      continue;
    }
    if (p[0].revents != 0) {
      // Only a forwarded datagram makes the session readable; anything
      // else the helper says is taken and the wait goes on.
      while (TakeRecord(session, FFamily, MSG_DONTWAIT, nullptr))
        if (!session.Queue.empty()) return true;
      continue;
    }
    if (rc == 0) return false;
    ALimit->Drain();  // woken by a new limit: wait again under it
  }
}

namespace {

// The next forwarded datagram of ASession into ABuffer.
TForwardedDatagram TakeForwarded(int ASession, TIdBytes& ABuffer) {
  TSession& session = SessionOf(ASession);
  if (session.Queue.empty()) RaiseSocketError(EAGAIN);  // asked without Readable
  TForwardedDatagram datagram = std::move(session.Queue.front());
  session.Queue.pop_front();
  if (datagram.Bytes.size() > ABuffer.size()) throw EIdSocketError(Id_WSAEMSGSIZE, "Message too long.");
  std::copy(datagram.Bytes.begin(), datagram.Bytes.end(), ABuffer.begin());
  return datagram;
}

// An IPv6 address the helper forwarded, as text: short form, and the zone
// of a link-local one by its interface's name, as the raw ICMPv6 road tells it.
std::string IPv6Text(const uint8_t* ABytes, uint32_t AScope) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  std::memcpy(&address.sin6_addr, ABytes, sizeof address.sin6_addr);
  address.sin6_scope_id = AScope;
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0)
    return {};
  return text;
}

}  // namespace

int32_t THelperRoad::RecvFrom(int ASession, TIdBytes& ABuffer, std::string& VFromIP) const {
  if (FFamily == pp::FamilyIPv6) {
    TIdPacketInfo info;
    const int32_t length = ReceiveMsg(ASession, ABuffer, info);
    VFromIP = info.SourceIP;
    return length;
  }
  const TForwardedDatagram datagram = TakeForwarded(ASession, ABuffer);
  uint32_t source = 0;
  std::memcpy(&source, datagram.Head.Source, sizeof source);
  VFromIP = DottedDecimal(source);
  return static_cast<int32_t>(datagram.Bytes.size());
}

int32_t THelperRoad::ReceiveMsg(int ASession, TIdBytes& ABuffer, TIdPacketInfo& VInfo) const {
  if (FFamily != pp::FamilyIPv6) return TIcmpRoad::ReceiveMsg(ASession, ABuffer, VInfo);
  const TForwardedDatagram datagram = TakeForwarded(ASession, ABuffer);
  const pp::TForwarded& head = datagram.Head;
  VInfo.Reset();
  VInfo.SourceIPVersion = VInfo.DestIPVersion = Id_IPv6;
  VInfo.SourceIP = IPv6Text(head.Source, head.SourceScope);
  std::memcpy(VInfo.SourceWire.data(), head.Source, VInfo.SourceWire.size());
  VInfo.DestIP = IPv6Text(head.Destination, 0);
  VInfo.DestIF = head.Interface;
  VInfo.TTL = head.HopLimit;
  return static_cast<int32_t>(datagram.Bytes.size());
}
