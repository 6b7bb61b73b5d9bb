#include "TestNetwork.h"

#include <arpa/inet.h>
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
#include <functional>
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
int GLinkCount = 0;
constexpr const char* NetnsDir = "/var/run/netns";
constexpr int PeerStartMs = 10000;
// How long a link may take to get its IPv6 side ready on a loaded machine.
constexpr int LinkReadyMs = 10000;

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

// ip with AArgs, in the namespace ANamespace when one is given.
void Ip(std::vector<std::string> AArgs, const std::string& ANamespace = "") {
  if (!ANamespace.empty()) AArgs.insert(AArgs.begin(), {"-n", ANamespace});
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

// A fresh namespace keeps two kinds of IPv6 route, neither a way out: the
// unreachable ::/0 on loopback (a reject route) and loopback's own ::1.
bool HasIPv6Routes() {
  std::ifstream routes("/proc/net/ipv6_route");
  std::string line;
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string destination, length, source, sourceLength, next, metric, refs, use, flags, iface;
    if (!(fields >> destination >> length >> source >> sourceLength >> next >> metric >> refs >> use >> flags >> iface))
      continue;
    constexpr unsigned long Reject = 0x0200;
    if ((std::stoul(flags, nullptr, 16) & Reject) != 0) continue;
    if (destination == "00000000000000000000000000000001" && length == "80") continue;
    return true;
  }
  return false;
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
  if (InterfaceNames() != std::set<std::string>{"lo"} || HasIPv4Routes() || HasIPv6Routes()) {
    VReason = "the new network namespace is not empty: it has interfaces besides loopback, or routes";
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

struct TSysctl {
  std::string Name;  // under /proc/sys/net/, "ipv4/ip_forward"
  std::string Value;
  // Set only where the namespace has it: a setting that older kernels keep
  // for the whole machine is not there in another namespace, and the
  // machine's must never change.
  bool WherePresent = false;
};

// Sets network sysctls in the namespace ANamespace: /proc/sys/net shows the
// namespace of whoever opens it, so a child joins that namespace and writes
// them there. The child only makes system calls, as a fork of a process with
// threads may.
void SetSysctlsIn(const std::string& ANamespace, const std::vector<TSysctl>& ASettings) {
  const std::string nsPath = std::string(NetnsDir) + "/" + ANamespace;
  std::vector<std::string> paths, values;
  std::vector<char> wherePresent;
  for (const TSysctl& setting : ASettings) {
    paths.push_back("/proc/sys/net/" + setting.Name);
    values.push_back(setting.Value + "\n");
    wherePresent.push_back(setting.WherePresent);
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(ErrnoText("fork"));
  if (pid == 0) {
    const int ns = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(100);
    for (size_t i = 0; i < paths.size(); ++i) {
      const int fd = open(paths[i].c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && wherePresent[i]) continue;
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
    throw std::runtime_error("cannot set net." + ASettings[static_cast<size_t>(code - 1)].Name + " = " +
                             ASettings[static_cast<size_t>(code - 1)].Value + " in " + ANamespace);
  throw std::runtime_error("cannot enter the namespace " + ANamespace + " to set its sysctls");
}

// Makes the IPv6 links of ANamespace, a fresh one, usable as soon as they
// are up: no duplicate address detection, not even for the link-local
// addresses the kernel gives each link. A router solicits the neighbours it
// forwards to from its link-local address, and while that is tentative it
// solicits nobody, so the first forwarded datagram would wait seconds.
// Only our own namespaces are numbered, so no address can be a duplicate.
void NoDuplicateAddressDetection(const std::string& ANamespace) {
  SetSysctlsIn(ANamespace, {{"ipv6/conf/all/accept_dad", "0"}, {"ipv6/conf/default/accept_dad", "0"}});
}

// The next plain test host's number n, for 198.18.<n>.0/30 and
// fd00:198:18:<n>::/64.
std::string NextPeerNumber() {
  if (GPeerCount >= 255) throw std::runtime_error("more than 255 peer hosts in one process");
  return std::to_string(++GPeerCount);
}

// The kernel's short text form of an IPv6 address, as the system's tools
// print it (fd00:198:19:128::2, not fd00:198:19:128:0::2), so that
// addresses compare as text.
std::string Canonical6(const std::string& AAddress) {
  in6_addr a{};
  if (inet_pton(AF_INET6, AAddress.c_str(), &a) != 1) throw std::logic_error("not an IPv6 address: " + AAddress);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return text;
}

bool IsIPv6(const std::string& AAddress) { return AAddress.find(':') != std::string::npos; }

// Waits until IPv6 is ready on the links ADevices of the namespace
// ANamespace (this process's when empty): the kernel readies a link in the
// background once its carrier is up, and gives it its multicast route then.
// Before that, the link's neighbours cannot find its addresses.
void WaitForIPv6(const std::string& ANamespace, const std::vector<std::string>& ADevices) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(LinkReadyMs);
  for (;;) {
    std::vector<std::string> args = {"-6", "-o", "route", "show", "table", "local", "type", "multicast"};
    if (!ANamespace.empty()) args.insert(args.begin(), {"-n", ANamespace});
    std::string output;
    RunIp(args, output);
    std::string missing;
    for (const std::string& device : ADevices)
      if (output.find(" dev " + device + " ") == std::string::npos) missing += " " + device;
    if (missing.empty()) return;
    if (Clock::now() >= deadline)
      throw std::runtime_error("IPv6 did not become ready on" + missing + " in " +
                               (ANamespace.empty() ? std::string("the test namespace") : ANamespace));
    // The kernel announces no readiness that a test could wait on without
    // a netlink listener; the next look is a few milliseconds away.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ip's arguments that make the veth pair ANear (in the namespace ip runs in)
// and AFar (in AFarNamespace). Each end gets an interface index of its own,
// unique in this process: the kernel takes a link's carrier change at once
// only when the link's index differs from its peer's, and otherwise batches
// it up to a second later; until then IPv6 on the link is not ready (no
// multicast route: neighbour solicitations are dropped), and fresh
// namespaces would give both ends of their first pair the same index 2.
std::vector<std::string> VethAdd(const std::string& ANear, const std::string& AFar, const std::string& AFarNamespace) {
  if (GLinkCount >= 100000) throw std::runtime_error("more than 100000 links in one process");
  const int index = 1000 + 2 * GLinkCount++;
  return {"link", "add", ANear, "index", std::to_string(index), "type", "veth", "peer", "name", AFar,
          "index", std::to_string(index + 1), "netns", AFarNamespace};
}

// ip's arguments that put AAddress/ALength on ADevice. An IPv6 address
// would be tentative until duplicate address detection is done and could
// not be used at once; the plan keeps every address unique, so none is
// looked for.
std::vector<std::string> AddressAdd(const std::string& AAddress, int ALength, const std::string& ADevice) {
  std::vector<std::string> args = {"addr", "add", AAddress + "/" + std::to_string(ALength), "dev", ADevice};
  if (IsIPv6(AAddress)) args.push_back("nodad");
  return args;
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
  Create(n, "", {"198.18." + n + ".1", "198.18." + n + ".2", 30}, {"fd00:198:18:" + n + "::1", "fd00:198:18:" + n + "::2", 64});
  try {
    StartProgram(IcmpPeerCommand(AScript, AReportRequests));
  } catch (...) {
    Destroy();
    throw;
  }
}

PeerHost::PeerHost(KernelEchoTag) {
  const std::string n = NextPeerNumber();
  Create(n, "", {"198.18." + n + ".1", "198.18." + n + ".2", 30}, {"fd00:198:18:" + n + "::1", "fd00:198:18:" + n + "::2", 64});
}

PeerHost::PeerHost(const std::string& ATag, const std::string& AOurNamespace, const TLinkEnds& A4,
                   const TLinkEnds& A6, const std::vector<std::string>& ACommand) {
  Create(ATag, AOurNamespace, A4, A6);
  try {
    if (!ACommand.empty()) StartProgram(ACommand);
  } catch (...) {
    Destroy();
    throw;
  }
}

PeerHost::~PeerHost() { Destroy(); }

void PeerHost::Create(const std::string& ATag, const std::string& AOurNamespace, const TLinkEnds& A4,
                      const TLinkEnds& A6) {
  if (!GIsolated) throw std::logic_error("PeerHost needs EnterIsolatedNamespace to have succeeded first");
  SweepOnce();
  FNamespace = "qvt-" + std::to_string(getpid()) + "-" + ATag;
  FLocalAddress = A4.Ours;
  FAddress = A4.Theirs;
  FLocalAddress6 = Canonical6(A6.Ours);
  FAddress6 = Canonical6(A6.Theirs);
  const std::string ours = "qvt" + ATag + "a";
  const std::string theirs = "qvt" + ATag + "b";

  Ip({"netns", "add", FNamespace});
  try {
    NoDuplicateAddressDetection(FNamespace);
    // Our end lives in AOurNamespace, or in this process's when it is empty.
    Ip(VethAdd(ours, theirs, FNamespace), AOurNamespace);
    // Link-local addresses known beforehand, for the tests of scoped
    // addresses; every link has the same two, told apart by the zone.
    const TLinkEnds linkLocal = {"fe80::1", "fe80::2", 64};
    for (const TLinkEnds* ends : {&A4, &A6, &linkLocal}) {
      Ip(AddressAdd(ends->Ours, ends->Length, ours), AOurNamespace);
      Ip(AddressAdd(ends->Theirs, ends->Length, theirs), FNamespace);
    }
    FLinkLocal6 = "fe80::2%" + ours;
    Ip({"link", "set", ours, "up"}, AOurNamespace);
    Ip({"link", "set", theirs, "up"}, FNamespace);
    WaitForIPv6(AOurNamespace, {ours});
    WaitForIPv6(FNamespace, {theirs});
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

std::optional<std::vector<uint8_t>> PeerHost::NextRequest(int AMs) { return NextRequestOf(false, AMs); }

std::optional<std::vector<uint8_t>> PeerHost::NextRequest6(int AMs) { return NextRequestOf(true, AMs); }

// The peer reports "request HEX" for IPv4, "request6 HEX" for IPv6.
std::optional<std::vector<uint8_t>> PeerHost::NextRequestOf(bool AIPv6, int AMs) {
  std::deque<std::vector<uint8_t>>& wanted = AIPv6 ? FRequests6 : FRequests;
  const auto deadline = Clock::now() + std::chrono::milliseconds(AMs);
  for (;;) {
    if (!wanted.empty()) {
      std::vector<uint8_t> bytes = std::move(wanted.front());
      wanted.pop_front();
      return bytes;
    }
    const std::optional<std::string> line = ReadLine(MsLeft(deadline));
    if (!line) return std::nullopt;
    static const std::string tag = "request ", tag6 = "request6 ";
    const bool six = line->rfind(tag6, 0) == 0;
    if (!six && line->rfind(tag, 0) != 0) continue;
    std::vector<uint8_t> bytes;
    for (size_t i = (six ? tag6 : tag).size(); i + 1 < line->size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoi(line->substr(i, 2), nullptr, 16)));
    (six ? FRequests6 : FRequests).push_back(std::move(bytes));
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
    : FHost(FClaim.Tag, "", {"198.19.53.1", ServerAddress, 30}, {"fd00:198:19:53::1", "fd00:198:19:53::2", 64},
            DnsPeerCommand(ARecords, ADelayMs)) {}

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

int DnsHost::Queries(const std::string& AName, int AType) {
  TakeReports();
  const std::string wanted = LowerAscii(AName) + " " + std::to_string(AType) + " ";
  int count = 0;
  for (const std::string& q : FQueries)
    if (LowerAscii(q.substr(0, wanted.size())) == wanted) ++count;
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

namespace {

// One family's numbers of a routed path (see the plan in TestNetwork.h).
struct TPathPlan {
  // Link ALink's (from 0) address on side ASide: 1 the client's, 2 the host's.
  std::function<std::string(int ALink, int ASide)> Address;
  int LinkLength = 0;
  std::string Block;  // the path's whole block, with its length
  // The prefix of the links AFirst to AFirst + ACount - 1; ACount is a power
  // of two that divides AFirst.
  std::function<std::string(int AFirst, int ACount)> Links;
};

int Log2(int APowerOfTwo) {
  int n = 0;
  while ((1 << n) < APowerOfTwo) ++n;
  return n;
}

std::string Hex(int AValue) {
  std::ostringstream text;
  text << std::hex << AValue;
  return text.str();
}

TPathPlan PathPlan4(const std::string& ABlock) {
  const std::string prefix = "198.19." + ABlock + ".";
  return {[prefix](int ALink, int ASide) { return prefix + std::to_string(4 * ALink + ASide); }, 30, prefix + "0/24",
          [prefix](int AFirst, int ACount) {
            return prefix + std::to_string(4 * AFirst) + "/" + std::to_string(30 - Log2(ACount));
          }};
}

TPathPlan PathPlan6(const std::string& ABlock) {
  const std::string prefix = "fd00:198:19:" + ABlock + ":";
  return {[prefix](int ALink, int ASide) { return Canonical6(prefix + Hex(ALink) + "::" + std::to_string(ASide)); },
          80, prefix + ":/64",
          [prefix](int AFirst, int ACount) {
            return Canonical6(prefix + Hex(AFirst) + "::") + "/" + std::to_string(80 - Log2(ACount));
          }};
}

// The ICMPv6 destination-unreachable that stands for the ICMP one AIcmpType
// (nft's names); empty for one that has none.
std::string Icmpv6Counterpart(const std::string& AIcmpType) {
  if (AIcmpType == "net-unreachable") return "no-route";
  if (AIcmpType == "host-unreachable") return "addr-unreachable";
  if (AIcmpType == "port-unreachable") return "port-unreachable";
  if (AIcmpType == "admin-prohibited" || AIcmpType == "net-prohibited" || AIcmpType == "host-prohibited")
    return "admin-prohibited";
  return "";
}

}  // namespace

void RoutedPath::Build(const RoutedPathOptions& AOptions, const std::string& ABlock) {
  SweepOnce();
  const int n = AOptions.Routers;
  const std::string base = "qvt-" + std::to_string(getpid()) + "-p" + ABlock;
  const auto router = [&](int ARouter) { return FRouterNamespaces[static_cast<size_t>(ARouter - 1)]; };
  const TPathPlan plans[] = {PathPlan4(ABlock), PathPlan6(ABlock)};
  // Router i (from 1) is on links i-1 and i: the host's side of link i-1
  // towards the client, the client's side of link i towards the host.
  const auto towardsClient = [](const TPathPlan& APlan, int ARouter) { return APlan.Address(ARouter - 1, 2); };
  const auto towardsHost = [](const TPathPlan& APlan, int ARouter) { return APlan.Address(ARouter, 1); };

  FLocalAddress = plans[0].Address(0, 1);
  FLocalAddress6 = plans[1].Address(0, 1);
  for (int i = 1; i <= n; ++i) {
    const std::string ns = base + "r" + std::to_string(i);
    Ip({"netns", "add", ns});
    FRouterNamespaces.push_back(ns);
    NoDuplicateAddressDetection(ns);
    FRouterAddresses.push_back(towardsClient(plans[0], i));
    FRouterAddresses6.push_back(towardsClient(plans[1], i));
  }
  const std::string ours = "qvtp" + ABlock;
  Ip(VethAdd(ours, "prev", router(1)));
  for (const TPathPlan& plan : plans) Ip(AddressAdd(plan.Address(0, 1), plan.LinkLength, ours));
  Ip({"link", "set", ours, "up"});
  for (int i = 1; i <= n; ++i) {
    Ip({"link", "set", "lo", "up"}, router(i));
    if (i < n) Ip(VethAdd("next", "prev", router(i + 1)), router(i));
    for (const TPathPlan& plan : plans) Ip(AddressAdd(towardsClient(plan, i), plan.LinkLength, "prev"), router(i));
    Ip({"link", "set", "prev", "up"}, router(i));
    if (i < n) {
      for (const TPathPlan& plan : plans) Ip(AddressAdd(towardsHost(plan, i), plan.LinkLength, "next"), router(i));
      Ip({"link", "set", "next", "up"}, router(i));
    }
  }
  WaitForIPv6("", {ours});
  for (int i = 1; i <= n; ++i) WaitForIPv6(router(i), i < n ? std::vector<std::string>{"prev", "next"} : std::vector<std::string>{"prev"});
  // The host's link starts in the last router; its kernel or peer program
  // answers from its own namespace (PeerHost waits for its link).
  std::vector<std::string> command;
  if (AOptions.HostScript) command = IcmpPeerCommand(*AOptions.HostScript, AOptions.ReportRequests);
  FHost.reset(new PeerHost("p" + ABlock + "h", router(n),
                           {towardsHost(plans[0], n), plans[0].Address(n, 2), plans[0].LinkLength},
                           {towardsHost(plans[1], n), plans[1].Address(n, 2), plans[1].LinkLength}, command));

  // Routes, the same in each family: all of the block leads through router
  // 1 for us, and through the last router for the host; a router sends the
  // block on towards the host, but the links behind it (0 to i-2) back
  // towards the client, as the fewest prefixes that cover them. No
  // namespace gets a default route.
  for (const TPathPlan& plan : plans) {
    Ip({"route", "add", plan.Block, "via", towardsClient(plan, 1), "dev", ours});
    for (int i = 1; i <= n; ++i) {
      if (i < n) Ip({"route", "add", plan.Block, "via", towardsClient(plan, i + 1)}, router(i));
      const int behind = i - 1;
      int start = 0;
      for (int count = (MaxRouters + 1) / 2; count >= 1; count /= 2) {
        if ((behind & count) == 0) continue;
        Ip({"route", "add", plan.Links(start, count), "via", towardsHost(plan, i - 1)}, router(i));
        start += count;
      }
    }
    Ip({"route", "add", plan.Block, "via", towardsHost(plan, n)}, FHost->Namespace());
  }

  // No limit on ICMP errors: every expired probe gets its answer, and a
  // kernel host answers every probe to a closed port. The namespace-wide
  // allowance counts ICMPv6 errors too.
  const std::vector<TSysctl> unlimited = {{"ipv4/icmp_ratelimit", "0"},
                                          {"ipv6/icmp/ratelimit", "0"},
                                          {"ipv4/icmp_msgs_per_sec", "1000000", true},
                                          {"ipv4/icmp_msgs_burst", "100000", true}};
  for (int i = 1; i <= n; ++i) {
    std::vector<TSysctl> settings = {{"ipv4/ip_forward", "1"}, {"ipv6/conf/all/forwarding", "1"}};
    settings.insert(settings.end(), unlimited.begin(), unlimited.end());
    SetSysctlsIn(router(i), settings);
  }
  SetSysctlsIn(FHost->Namespace(), unlimited);

  for (int i = 1; i <= n; ++i) {
    std::string rules;
    for (const int r : AOptions.SilentRouters)
      if (r == i)
        rules += "add chain inet qvt out { type filter hook output priority 0; }; "
                 "add rule inet qvt out icmp type time-exceeded drop; "
                 "add rule inet qvt out icmpv6 type time-exceeded drop; ";
    for (const RoutedPathOptions::Loss& l : AOptions.Losses) {
      if (l.Router != i || l.Tenths == 0) continue;
      // numgen gives 0 to 9 and nft refuses "< 10": ten tenths is a plain drop.
      const std::string share = l.Tenths < 10 ? "numgen random mod 10 < " + std::to_string(l.Tenths) + " " : "";
      rules += "add chain inet qvt passing { type filter hook forward priority 0; }; "
               "add rule inet qvt passing ip daddr " + HostAddress() + " " + share + "drop; "
               "add rule inet qvt passing ip6 daddr " + HostAddress6() + " " + share + "drop; ";
    }
    if (rules.empty()) continue;
    std::string output;
    if (RunIp({"netns", "exec", router(i), NftProgram(), "add table inet qvt; " + rules}, output) != 0)
      throw std::runtime_error("nft in " + router(i) + " failed: " + output);
  }
  for (const RoutedPathOptions::Refusal& r : AOptions.Rejects) Reject(r.Router, r.IcmpType, r.Icmpv6Type);
}

// A router's refusal is a table of its own, so that it comes and goes
// without touching its silence or loss. The forward hook sees only what the
// router passes on: an expired datagram has had its time-exceeded before.
void RoutedPath::Reject(int ARouter, const std::string& AIcmpType, const std::string& AIcmpv6Type) {
  if (ARouter < 1 || ARouter > static_cast<int>(FRouterNamespaces.size()))
    throw std::invalid_argument("no router " + std::to_string(ARouter) + " on this path");
  if (AIcmpType.empty() || AIcmpType.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos)
    throw std::invalid_argument("\"" + AIcmpType + "\" is no ICMP type name");
  const std::string icmpv6Type = AIcmpv6Type.empty() ? Icmpv6Counterpart(AIcmpType) : AIcmpv6Type;
  if (icmpv6Type.empty())
    throw std::invalid_argument("\"" + AIcmpType + "\" has no ICMPv6 counterpart: name the ICMPv6 type too");
  if (icmpv6Type.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos)
    throw std::invalid_argument("\"" + icmpv6Type + "\" is no ICMPv6 type name");
  if (NftProgram().empty()) throw std::runtime_error("nft is missing: scripts/setup.sh installs nftables");
  const std::string& ns = FRouterNamespaces[static_cast<size_t>(ARouter - 1)];
  // One batch, so the path is never without the refusal while it changes;
  // adding the table first lets the delete find one.
  const std::string rules = "add table inet qvtreject; delete table inet qvtreject; add table inet qvtreject; "
                            "add chain inet qvtreject passing { type filter hook forward priority -1; }; "
                            "add rule inet qvtreject passing ip daddr " + HostAddress() +
                            " reject with icmp type " + AIcmpType + "; "
                            "add rule inet qvtreject passing ip6 daddr " + HostAddress6() +
                            " reject with icmpv6 type " + icmpv6Type;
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
