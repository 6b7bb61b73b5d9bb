#include "TestNetwork.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef QUENVAR_ICMP_PEER_PATH
#error "QUENVAR_ICMP_PEER_PATH must name the quenvar-icmp-peer program"
#endif
#ifndef QUENVAR_DNS_PEER_PATH
#error "QUENVAR_DNS_PEER_PATH must name the quenvar-dns-peer program"
#endif

extern char** environ;

namespace testnet {

namespace {

bool GIsolated = false;
bool GResolverIsolated = false;
bool GDnsHostUp = false;
bool GSwept = false;
int GPeerCount = 0;
int GDnsHostCount = 0;
int GPathCount = 0;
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

// Runs AProgram with AArgs; its exit status, with what it printed in VOutput.
int RunProgram(const std::string& AProgram, std::vector<std::string> AArgs, std::string& VOutput) {
  AArgs.insert(AArgs.begin(), AProgram);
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
    throw std::runtime_error(ErrnoText(("cannot start " + AProgram).c_str()));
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

int RunIp(const std::vector<std::string>& AArgs, std::string& VOutput) {
  return RunProgram(IpProgram(), AArgs, VOutput);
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

// Before the first namespace of this process.
void SweepOnce() {
  if (GSwept) return;
  SweepStaleNamespaces();
  GSwept = true;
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

namespace {

constexpr const char* ResolverFiles[] = {"/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/hosts"};

std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteFile(const std::string& APath, const std::string& AText) {
  std::ofstream out(APath, std::ios::binary | std::ios::trunc);
  out << AText;
  out.close();
  return static_cast<bool>(out);
}

// The machine's nsswitch.conf with its hosts line replaced: host names go to
// the hosts file and DNS only, never to a local resolver daemon (systemd's,
// mDNS) that would ask the real network for us.
std::string OwnNsswitch() {
  std::istringstream machine(ReadFile("/etc/nsswitch.conf"));
  std::string text = "# This test process's own: host names go to /etc/hosts and the test DNS server only.\n";
  std::string line;
  while (std::getline(machine, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, 6, "hosts:") == 0) continue;
    text += line + "\n";
  }
  return text + "hosts: files dns\n";
}

}  // namespace

bool EnterIsolatedResolver(std::string& VReason) {
  if (GResolverIsolated) return true;
  if (!GIsolated) {
    VReason = "the resolver is isolated only in a process whose network is isolated (EnterIsolatedNamespace)";
    return false;
  }
  // A mount namespace, like a network one, takes only a process of one thread.
  if (ThreadCount() != 1) {
    VReason = "the process already runs other threads";
    return false;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
    VReason = ErrnoText("cannot make mount and host name namespaces of our own (unshare)");
    return false;
  }
  // Mounts made from here on stay in this process: without this, a shared
  // root would carry our resolv.conf into the machine's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    VReason = ErrnoText("cannot make our mounts private");
    return false;
  }
  // Without a search line glibc searches the host name's domain: each
  // failing name would be asked for again under it. Ours has none.
  static const char hostName[] = "quenvar-test";
  if (sethostname(hostName, sizeof hostName - 1) != 0) {
    VReason = ErrnoText("cannot set our host name");
    return false;
  }

  const std::string resolvConf = std::string("# This test process's own: the test DNS server and nothing else.\n") +
                                 "nameserver " + DnsHost::ServerAddress + "\noptions attempts:1 timeout:1\n";
  const std::string texts[] = {resolvConf, OwnNsswitch(), "127.0.0.1 localhost\n::1 localhost\n"};
  // The files live on a tmpfs of this mount namespace, bound over the
  // machine's; the folder that held the tmpfs goes again at once.
  char folder[] = "/tmp/qvt-resolver-XXXXXX";
  if (!mkdtemp(folder)) {
    VReason = ErrnoText("mkdtemp");
    return false;
  }
  bool ok = mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0755") == 0;
  if (!ok) VReason = ErrnoText("cannot mount a tmpfs for our resolver files");
  // Without nsswitch.conf glibc asks DNS and the hosts file, and without a
  // hosts file it asks DNS: those two are replaced only where they exist.
  // Without resolv.conf it would ask 127.0.0.1, never our server.
  bool bound[std::size(ResolverFiles)] = {};
  for (size_t i = 0; ok && i < std::size(ResolverFiles); ++i) {
    struct stat st {};
    if (i > 0 && stat(ResolverFiles[i], &st) != 0) continue;
    const std::string own = std::string(folder) + "/" + std::to_string(i);
    if (!WriteFile(own, texts[i])) {
      VReason = ErrnoText(("cannot write " + own).c_str());
      ok = false;
    } else if (mount(own.c_str(), ResolverFiles[i], nullptr, MS_BIND, nullptr) != 0) {
      VReason = ErrnoText((std::string("cannot bind our own over ") + ResolverFiles[i]).c_str());
      ok = false;
    } else {
      bound[i] = true;
    }
  }
  umount2(folder, MNT_DETACH);
  rmdir(folder);
  if (!ok) return false;
  // glibc asks a name service cache daemon first, through its socket, and
  // that daemon resolves on the machine's network: hide any socket it has.
  for (const char* daemonFolder : {"/run/nscd", "/var/run/nscd"}) {
    struct stat st {};
    if (stat(daemonFolder, &st) == 0 && S_ISDIR(st.st_mode) &&
        mount("tmpfs", daemonFolder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0755") != 0) {
      VReason = ErrnoText((std::string("cannot hide ") + daemonFolder).c_str());
      return false;
    }
  }
  // The resolver reads these from the environment in place of its files.
  for (const char* variable : {"LOCALDOMAIN", "RES_OPTIONS", "HOSTALIASES"}) unsetenv(variable);
  // Trust nothing: read back what the resolver will read.
  struct stat nscdSocket {};
  for (size_t i = 0; i < std::size(ResolverFiles); ++i) {
    if (bound[i] && ReadFile(ResolverFiles[i]) != texts[i]) {
      VReason = std::string(ResolverFiles[i]) + " does not read as our own after binding it";
      return false;
    }
  }
  if (stat("/var/run/nscd/socket", &nscdSocket) == 0 || stat("/run/nscd/socket", &nscdSocket) == 0) {
    VReason = "a name service cache daemon's socket is still reachable";
    return false;
  }
  GResolverIsolated = true;
  return true;
}

bool IsResolverIsolated() { return GResolverIsolated; }

const std::string& PeerProgram() {
  static const std::string path = QUENVAR_ICMP_PEER_PATH;
  return path;
}

namespace {

// The next plain test host's number n, for 198.18.<n>.0/30.
std::string NextPeerNumber() {
  if (GPeerCount >= 255) throw std::runtime_error("more than 255 peer hosts in one process");
  return std::to_string(++GPeerCount);
}

std::vector<std::string> IcmpPeerCommand(const std::vector<std::string>& AScript, bool AReportRequests) {
  std::vector<std::string> command = {PeerProgram()};
  if (AReportRequests) command.push_back("--report");
  command.push_back("--");
  command.insert(command.end(), AScript.begin(), AScript.end());
  return command;
}

}  // namespace

PeerHost::PeerHost(const std::vector<std::string>& AScript, bool AReportRequests) {
  const std::string n = NextPeerNumber();
  Create(n, "", "198.18." + n + ".1", "198.18." + n + ".2");
  try {
    StartProgram(IcmpPeerCommand(AScript, AReportRequests));
  } catch (...) {
    Destroy();
    throw;
  }
}

PeerHost::PeerHost(KernelEchoTag) {
  const std::string n = NextPeerNumber();
  Create(n, "", "198.18." + n + ".1", "198.18." + n + ".2");
}

PeerHost::PeerHost(const std::string& ATag, const std::string& AOurNamespace, const std::string& ALocalAddress,
                   const std::string& AAddress, const std::vector<std::string>& ACommand) {
  Create(ATag, AOurNamespace, ALocalAddress, AAddress);
  try {
    if (!ACommand.empty()) StartProgram(ACommand);
  } catch (...) {
    Destroy();
    throw;
  }
}

PeerHost::~PeerHost() { Destroy(); }

void PeerHost::Create(const std::string& ATag, const std::string& AOurNamespace, const std::string& ALocalAddress,
                      const std::string& AAddress) {
  if (!GIsolated) throw std::logic_error("PeerHost needs EnterIsolatedNamespace to have succeeded first");
  SweepOnce();
  FNamespace = "qvt-" + std::to_string(getpid()) + "-" + ATag;
  FLocalAddress = ALocalAddress;
  FAddress = AAddress;
  const std::string ours = "qvt" + ATag + "a";
  const std::string theirs = "qvt" + ATag + "b";

  // ip -n "" would not mean our own namespace: no -n then.
  std::vector<std::string> inOurs;
  if (!AOurNamespace.empty()) inOurs = {"-n", AOurNamespace};
  const auto withOurs = [&](std::vector<std::string> AArgs) {
    AArgs.insert(AArgs.begin(), inOurs.begin(), inOurs.end());
    return AArgs;
  };

  Ip({"netns", "add", FNamespace});
  try {
    Ip(withOurs({"link", "add", ours, "type", "veth", "peer", "name", theirs, "netns", FNamespace}));
    Ip(withOurs({"addr", "add", FLocalAddress + "/30", "dev", ours}));
    Ip(withOurs({"link", "set", ours, "up"}));
    Ip({"-n", FNamespace, "addr", "add", FAddress + "/30", "dev", theirs});
    Ip({"-n", FNamespace, "link", "set", theirs, "up"});
  } catch (...) {
    Destroy();
    throw;
  }
}

void PeerHost::StartProgram(const std::vector<std::string>& ACommand) {
  std::vector<std::string> args = {IpProgram(), "netns", "exec", FNamespace};
  args.insert(args.end(), ACommand.begin(), ACommand.end());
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
    const std::string program = ACommand.front().substr(ACommand.front().rfind('/') + 1);
    throw std::runtime_error(program + " in " + FNamespace + " did not start: " + why);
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

const std::string& DnsPeerProgram() {
  static const std::string path = QUENVAR_DNS_PEER_PATH;
  return path;
}

namespace {

std::vector<std::string> DnsPeerCommand(const std::vector<DnsRecord>& ARecords, uint32_t ADelayMs) {
  std::vector<std::string> command = {DnsPeerProgram(), "--delay", std::to_string(ADelayMs), "--"};
  for (const DnsRecord& r : ARecords) command.push_back(r.Name + "=" + r.Address);
  return command;
}

std::string LowerAscii(std::string AText) {
  for (char& c : AText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return AText;
}

}  // namespace

// The one DnsHost of this process, since the resolver names one address.
DnsHost::TClaim::TClaim() {
  if (!GResolverIsolated) throw std::logic_error("DnsHost needs EnterIsolatedResolver to have succeeded first");
  if (GDnsHostUp) throw std::logic_error("one DnsHost at a time: the resolver names a single address");
  GDnsHostUp = true;
  Tag = "dns" + std::to_string(++GDnsHostCount);
}

DnsHost::TClaim::~TClaim() { GDnsHostUp = false; }

DnsHost::DnsHost(const std::vector<DnsRecord>& ARecords, uint32_t ADelayMs)
    : FHost(FClaim.Tag, "", "198.19.53.1", ServerAddress, DnsPeerCommand(ARecords, ADelayMs)) {}

void DnsHost::TakeReports() {
  // "query N NAME TYPE RESULT"
  static const std::string tag = "query ";
  while (const std::optional<std::string> line = FHost.ReadLine(0)) {
    if (line->rfind(tag, 0) != 0) continue;
    const size_t name = line->find(' ', tag.size());
    if (name != std::string::npos) FQueries.push_back(line->substr(name + 1));
  }
}

const std::vector<std::string>& DnsHost::AllQueries() {
  TakeReports();
  return FQueries;
}

int DnsHost::Queries(const std::string& AName) {
  TakeReports();
  const std::string wanted = LowerAscii(AName);
  int count = 0;
  for (const std::string& q : FQueries)
    if (LowerAscii(q.substr(0, q.find(' '))) == wanted) ++count;
  return count;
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

namespace {

const std::string& NftProgram() {
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"})
      if (access(p, X_OK) == 0) return std::string(p);
    return std::string();
  }();
  return path;
}

// Sets network sysctls (names under /proc/sys/net/, "ipv4/ip_forward") in
// the namespace ANamespace: /proc/sys/net shows the namespace of whoever
// opens it, so a child joins that namespace and writes them there. The
// child only makes system calls, as a fork of a process with threads may.
void SetSysctlsIn(const std::string& ANamespace, const std::vector<std::pair<std::string, std::string>>& ASettings) {
  const std::string nsPath = std::string(NetnsDir) + "/" + ANamespace;
  std::vector<std::string> paths, values;
  for (const auto& [name, value] : ASettings) {
    paths.push_back("/proc/sys/net/" + name);
    values.push_back(value + "\n");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(ErrnoText("fork"));
  if (pid == 0) {
    const int ns = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(100);
    for (size_t i = 0; i < paths.size(); ++i) {
      const int fd = open(paths[i].c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 || write(fd, values[i].data(), values[i].size()) != static_cast<ssize_t>(values[i].size()))
        _exit(static_cast<int>(i + 1));
      // Read back: a value the kernel did not take fails here, not in a test.
      char now[64] = {};
      const ssize_t n = pread(fd, now, sizeof now - 1, 0);
      if (n != static_cast<ssize_t>(values[i].size()) || std::memcmp(now, values[i].data(), values[i].size()) != 0)
        _exit(static_cast<int>(i + 1));
      close(fd);
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) return;
  if (code >= 1 && code <= static_cast<int>(ASettings.size()))
    throw std::runtime_error("cannot set net." + ASettings[static_cast<size_t>(code - 1)].first + " = " +
                             ASettings[static_cast<size_t>(code - 1)].second + " in " + ANamespace);
  throw std::runtime_error("cannot enter the namespace " + ANamespace + " to set its sysctls");
}

}  // namespace

RoutedPath::RoutedPath(const RoutedPathOptions& AOptions) {
  if (!GIsolated) throw std::logic_error("RoutedPath needs EnterIsolatedNamespace to have succeeded first");
  const int n = AOptions.Routers;
  if (n < 1 || n > MaxRouters)
    throw std::invalid_argument("a routed path has 1 to " + std::to_string(MaxRouters) + " routers, not " +
                                std::to_string(n));
  const auto checkRouter = [n](int ARouter, const char* AWhat) {
    if (ARouter < 1 || ARouter > n)
      throw std::invalid_argument(std::string(AWhat) + " router " + std::to_string(ARouter) + " is not one of 1 to " +
                                  std::to_string(n));
  };
  for (const int r : AOptions.SilentRouters) checkRouter(r, "the silent");
  for (const RoutedPathOptions::Refusal& r : AOptions.Rejects) checkRouter(r.Router, "the refusing");
  for (const RoutedPathOptions::Loss& l : AOptions.Losses) {
    checkRouter(l.Router, "the lossy");
    if (l.Tenths < 0 || l.Tenths > 10)
      throw std::invalid_argument("a loss is 0 to 10 tenths, not " + std::to_string(l.Tenths));
  }
  if ((!AOptions.SilentRouters.empty() || !AOptions.Losses.empty() || !AOptions.Rejects.empty()) &&
      NftProgram().empty())
    throw std::runtime_error("nft is missing: scripts/setup.sh installs nftables");
  if (GPathCount >= 128) throw std::runtime_error("more than 128 routed paths in one process");
  const std::string block = std::to_string(127 + ++GPathCount);
  try {
    Build(AOptions, block);
  } catch (...) {
    Destroy();
    throw;
  }
}

RoutedPath::~RoutedPath() { Destroy(); }

void RoutedPath::Build(const RoutedPathOptions& AOptions, const std::string& ABlock) {
  SweepOnce();
  const int n = AOptions.Routers;
  const std::string prefix = "198.19." + ABlock + ".";
  const auto address = [&](int AOffset) { return prefix + std::to_string(AOffset); };
  const std::string all = prefix + "0/24";
  const std::string base = "qvt-" + std::to_string(getpid()) + "-p" + ABlock;
  // Router i (from 1) is on links i-1 and i: .4i-2 towards the client,
  // .4i+1 towards the host.
  const auto towardsClient = [&](int ARouter) { return address(4 * ARouter - 2); };
  const auto towardsHost = [&](int ARouter) { return address(4 * ARouter + 1); };
  const auto router = [&](int ARouter) { return FRouterNamespaces[static_cast<size_t>(ARouter - 1)]; };

  FLocalAddress = address(1);
  for (int i = 1; i <= n; ++i) {
    const std::string ns = base + "r" + std::to_string(i);
    Ip({"netns", "add", ns});
    FRouterNamespaces.push_back(ns);
    FRouterAddresses.push_back(towardsClient(i));
  }
  const std::string ours = "qvtp" + ABlock;
  Ip({"link", "add", ours, "type", "veth", "peer", "name", "prev", "netns", router(1)});
  Ip({"addr", "add", FLocalAddress + "/30", "dev", ours});
  Ip({"link", "set", ours, "up"});
  for (int i = 1; i <= n; ++i) {
    Ip({"-n", router(i), "link", "set", "lo", "up"});
    if (i < n)
      Ip({"-n", router(i), "link", "add", "next", "type", "veth", "peer", "name", "prev", "netns", router(i + 1)});
    Ip({"-n", router(i), "addr", "add", towardsClient(i) + "/30", "dev", "prev"});
    Ip({"-n", router(i), "link", "set", "prev", "up"});
    if (i < n) {
      Ip({"-n", router(i), "addr", "add", towardsHost(i) + "/30", "dev", "next"});
      Ip({"-n", router(i), "link", "set", "next", "up"});
    }
  }
  // The host's link starts in the last router; its kernel or peer program
  // answers from its own namespace.
  std::vector<std::string> command;
  if (AOptions.HostScript) command = IcmpPeerCommand(*AOptions.HostScript, AOptions.ReportRequests);
  FHost.reset(new PeerHost("p" + ABlock + "h", router(n), towardsHost(n), address(4 * n + 2), command));

  // Routes: all of the block leads through router 1 for us, and through
  // the last router for the host; a router sends the block on towards the
  // host, but the links behind it (0 to i-2: offsets 0 to 4i-5) back
  // towards the client, as the fewest prefixes that cover them. No
  // namespace gets a default route.
  Ip({"route", "add", all, "via", towardsClient(1), "dev", ours});
  for (int i = 1; i <= n; ++i) {
    if (i < n) Ip({"-n", router(i), "route", "add", all, "via", towardsClient(i + 1)});
    const int behind = 4 * (i - 1);
    int start = 0;
    for (int size = 128, length = 25; size >= 4; size /= 2, ++length) {
      if ((behind & size) == 0) continue;
      Ip({"-n", router(i), "route", "add", address(start) + "/" + std::to_string(length), "via", towardsHost(i - 1)});
      start += size;
    }
  }
  Ip({"-n", FHost->Namespace(), "route", "add", all, "via", towardsHost(n)});

  // No limit on ICMP errors: every expired probe gets its answer, and a
  // kernel host answers every probe to a closed port.
  for (int i = 1; i <= n; ++i) SetSysctlsIn(router(i), {{"ipv4/ip_forward", "1"}, {"ipv4/icmp_ratelimit", "0"}});
  SetSysctlsIn(FHost->Namespace(), {{"ipv4/icmp_ratelimit", "0"}});

  for (int i = 1; i <= n; ++i) {
    std::string rules;
    for (const int r : AOptions.SilentRouters)
      if (r == i)
        rules += "add chain inet qvt out { type filter hook output priority 0; }; "
                 "add rule inet qvt out icmp type time-exceeded drop; ";
    for (const RoutedPathOptions::Loss& l : AOptions.Losses) {
      if (l.Router != i || l.Tenths == 0) continue;
      // numgen gives 0 to 9 and nft refuses "< 10": ten tenths is a plain drop.
      const std::string share = l.Tenths < 10 ? "numgen random mod 10 < " + std::to_string(l.Tenths) + " " : "";
      rules += "add chain inet qvt passing { type filter hook forward priority 0; }; "
               "add rule inet qvt passing ip daddr " + HostAddress() + " " + share + "drop; ";
    }
    if (rules.empty()) continue;
    std::string output;
    if (RunIp({"netns", "exec", router(i), NftProgram(), "add table inet qvt; " + rules}, output) != 0)
      throw std::runtime_error("nft in " + router(i) + " failed: " + output);
  }
  for (const RoutedPathOptions::Refusal& r : AOptions.Rejects) Reject(r.Router, r.IcmpType);
}

// A router's refusal is a table of its own, so that it comes and goes
// without touching its silence or loss. The forward hook sees only what the
// router passes on: an expired datagram has had its time-exceeded before.
void RoutedPath::Reject(int ARouter, const std::string& AIcmpType) {
  if (ARouter < 1 || ARouter > static_cast<int>(FRouterNamespaces.size()))
    throw std::invalid_argument("no router " + std::to_string(ARouter) + " on this path");
  if (AIcmpType.empty() || AIcmpType.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos)
    throw std::invalid_argument("\"" + AIcmpType + "\" is no ICMP type name");
  if (NftProgram().empty()) throw std::runtime_error("nft is missing: scripts/setup.sh installs nftables");
  const std::string& ns = FRouterNamespaces[static_cast<size_t>(ARouter - 1)];
  // One batch, so the path is never without the refusal while it changes;
  // adding the table first lets the delete find one.
  const std::string rules = "add table inet qvtreject; delete table inet qvtreject; add table inet qvtreject; "
                            "add chain inet qvtreject passing { type filter hook forward priority -1; }; "
                            "add rule inet qvtreject passing ip daddr " + HostAddress() +
                            " reject with icmp type " + AIcmpType;
  std::string output;
  if (RunIp({"netns", "exec", ns, NftProgram(), rules}, output) != 0)
    throw std::runtime_error("nft in " + ns + " failed: " + output);
}

void RoutedPath::StopRejecting(int ARouter) {
  if (ARouter < 1 || ARouter > static_cast<int>(FRouterNamespaces.size()))
    throw std::invalid_argument("no router " + std::to_string(ARouter) + " on this path");
  const std::string& ns = FRouterNamespaces[static_cast<size_t>(ARouter - 1)];
  std::string output;
  if (RunIp({"netns", "exec", ns, NftProgram(), "add table inet qvtreject; delete table inet qvtreject"}, output) != 0)
    throw std::runtime_error("nft in " + ns + " failed: " + output);
}

void RoutedPath::Destroy() noexcept {
  FHost.reset();
  // Deleting router 1 takes our end of the first link with it, and our route.
  std::string output;
  for (const std::string& ns : FRouterNamespaces) {
    try {
      RunIp({"netns", "del", ns}, output);
    } catch (...) {
    }
  }
  FRouterNamespaces.clear();
}

}  // namespace testnet
