#include "TestNetwork.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef QUENVAR_ICMP_PEER_PATH
#error "QUENVAR_ICMP_PEER_PATH must name the quenvar-icmp-peer program"
#endif

extern char** environ;

namespace testnet {

namespace {

bool GIsolated = false;
int GPeerCount = 0;
constexpr const char* NetnsDir = "/var/run/netns";
constexpr int PeerStartMs = 10000;

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point ADeadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string ErrnoText(const char* AWhat) { return std::string(AWhat) + ": " + std::strerror(errno); }

const std::string& IpProgram() {
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (access(p, X_OK) == 0) return std::string(p);
    return std::string("ip");
  }();
  return path;
}

std::vector<char*> Argv(std::vector<std::string>& AArgs) {
  std::vector<char*> argv;
  for (auto& a : AArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs ip with AArgs; its exit status, with what it printed in VOutput.
int RunIp(std::vector<std::string> AArgs, std::string& VOutput) {
  AArgs.insert(AArgs.begin(), IpProgram());
  std::vector<char*> argv = Argv(AArgs);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    errno = rc;
    throw std::runtime_error(ErrnoText("cannot start ip"));
  }
  VOutput.clear();
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    VOutput.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Ip(const std::vector<std::string>& AArgs) {
  std::string output;
  if (RunIp(AArgs, output) != 0) {
    std::string command = "ip";
    for (const auto& a : AArgs) command += " " + a;
    throw std::runtime_error(command + " failed: " + output);
  }
}

// A run that crashed (or was killed by a time-out) cannot remove its peer
// namespaces; the next run removes those whose process is gone.
void SweepStaleNamespaces() {
  DIR* dir = opendir(NetnsDir);
  if (!dir) return;
  std::vector<std::string> stale;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind("qvt-", 0) != 0) continue;
    const size_t dash = name.find('-', 4);
    if (dash == std::string::npos || dash == 4) continue;
    const std::string pidText = name.substr(4, dash - 4);
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    // Our own pid can only be a leftover of an earlier process: we sweep
    // before making our first.
    if (pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH)) stale.push_back(name);
  }
  closedir(dir);
  std::string output;
  for (const auto& name : stale) RunIp({"netns", "del", name}, output);
}

std::set<std::string> InterfaceNames() {
  std::set<std::string> names;
  std::ifstream dev("/proc/net/dev");
  std::string line;
  while (std::getline(dev, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    std::istringstream name(line.substr(0, colon));
    std::string n;
    name >> n;
    names.insert(n);
  }
  return names;
}

bool HasIPv4Routes() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  int lines = 0;
  while (std::getline(routes, line))
    if (!line.empty()) ++lines;
  return lines > 1;  // more than the heading
}

int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

bool BringLoopbackUp(std::string& VReason) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    VReason = ErrnoText("socket for interface flags");
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  if (!ok) VReason = ErrnoText("bringing loopback up");
  close(fd);
  return ok;
}

}  // namespace

bool EnterIsolatedNamespace(std::string& VReason) {
  if (GIsolated) return true;
  // unshare moves only the calling thread; another thread would stay outside.
  if (ThreadCount() != 1) {
    VReason = "the process already runs other threads, which would stay in the machine's network namespace";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    VReason = ErrnoText("cannot make a network namespace of our own (unshare CLONE_NEWNET)") +
              "; the network tests need root";
    return false;
  }
  if (!BringLoopbackUp(VReason)) return false;
  // What makes the namespace safe: loopback is its only interface, so no
  // datagram has a way off the machine whatever a test does.
  if (InterfaceNames() != std::set<std::string>{"lo"} || HasIPv4Routes()) {
    VReason = "the new network namespace is not empty: it has interfaces besides loopback or IPv4 routes";
    return false;
  }
  GIsolated = true;
  return true;
}

bool IsIsolated() { return GIsolated; }

const std::string& PeerProgram() {
  static const std::string path = QUENVAR_ICMP_PEER_PATH;
  return path;
}

PeerHost::PeerHost(const std::vector<std::string>& AScript, bool AReportRequests) {
  Create();
  try {
    StartPeer(AScript, AReportRequests);
  } catch (...) {
    Destroy();
    throw;
  }
}

PeerHost::PeerHost(KernelEchoTag) { Create(); }

PeerHost::~PeerHost() { Destroy(); }

void PeerHost::Create() {
  if (!GIsolated) throw std::logic_error("PeerHost needs EnterIsolatedNamespace to have succeeded first");
  if (GPeerCount == 0) SweepStaleNamespaces();
  if (GPeerCount >= 255) throw std::runtime_error("more than 255 peer hosts in one process");
  FIndex = ++GPeerCount;
  const std::string n = std::to_string(FIndex);
  FNamespace = "qvt-" + std::to_string(getpid()) + "-" + n;
  FLocalAddress = "198.18." + n + ".1";
  FAddress = "198.18." + n + ".2";
  const std::string ours = "qvt" + n + "a";
  const std::string theirs = "qvt" + n + "b";

  Ip({"netns", "add", FNamespace});
  try {
    Ip({"link", "add", ours, "type", "veth", "peer", "name", theirs, "netns", FNamespace});
    Ip({"addr", "add", FLocalAddress + "/30", "dev", ours});
    Ip({"link", "set", ours, "up"});
    Ip({"-n", FNamespace, "addr", "add", FAddress + "/30", "dev", theirs});
    Ip({"-n", FNamespace, "link", "set", theirs, "up"});
  } catch (...) {
    Destroy();
    throw;
  }
}

void PeerHost::StartPeer(const std::vector<std::string>& AScript, bool AReportRequests) {
  std::vector<std::string> args = {IpProgram(), "netns", "exec", FNamespace, PeerProgram()};
  if (AReportRequests) args.push_back("--report");
  args.push_back("--");
  args.insert(args.end(), AScript.begin(), AScript.end());
  std::vector<char*> argv = Argv(args);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe"));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error(ErrnoText("fork"));
  }
  if (pid == 0) {
    // ip netns exec execs the peer in this same process, so the death signal
    // set here still holds for the peer: it cannot outlive the test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  FPeerPid = pid;
  FPeerOutput = fds[0];
  const std::optional<std::string> line = ReadLine(PeerStartMs);
  if (line != "ready") {
    std::string why = line ? "it said \"" + *line + "\"" : "it did not say \"ready\"";
    throw std::runtime_error("quenvar-icmp-peer in " + FNamespace + " did not start: " + why);
  }
}

std::optional<std::string> PeerHost::ReadLine(int AMs) {
  if (FPeerOutput < 0) return std::nullopt;
  const auto deadline = Clock::now() + std::chrono::milliseconds(AMs);
  for (;;) {
    const size_t end = FPending.find('\n');
    if (end != std::string::npos) {
      std::string line = FPending.substr(0, end);
      FPending.erase(0, end + 1);
      return line;
    }
    pollfd p{FPeerOutput, POLLIN, 0};
    const int rc = poll(&p, 1, MsLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(FPeerOutput, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the peer is gone
    FPending.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::vector<uint8_t>> PeerHost::NextRequest(int AMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(AMs);
  for (;;) {
    const std::optional<std::string> line = ReadLine(MsLeft(deadline));
    if (!line) return std::nullopt;
    static const std::string tag = "request ";
    if (line->rfind(tag, 0) != 0) continue;
    std::vector<uint8_t> bytes;
    for (size_t i = tag.size(); i + 1 < line->size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoi(line->substr(i, 2), nullptr, 16)));
    return bytes;
  }
}

void PeerHost::Destroy() noexcept {
  if (FPeerPid > 0) {
    kill(FPeerPid, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    pid_t done = 0;
    while ((done = waitpid(FPeerPid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (done == 0) {
      kill(FPeerPid, SIGKILL);
      waitpid(FPeerPid, &status, 0);
    }
    FPeerPid = -1;
  }
  if (FPeerOutput >= 0) {
    close(FPeerOutput);
    FPeerOutput = -1;
  }
  if (!FNamespace.empty()) {
    // Deleting the namespace takes its end of the veth pair, and so the pair, with it.
    try {
      std::string output;
      RunIp({"netns", "del", FNamespace}, output);
    } catch (...) {
    }
    FNamespace.clear();
  }
}

}  // namespace testnet
