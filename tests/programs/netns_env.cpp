// quenvar-netns-env: the test network of the scripts, built by the same code
// as the suites' (TestNetwork.h). It runs a command in a network namespace of
// its own with no route off the machine, beside test hosts in peer namespaces
// and, where asked, the test DNS server, and removes all of it when the
// command ends, fails or is interrupted. scripts/netns-env.sh execs it for
// the end-to-end script, the benchmarks and the package check:
//   quenvar-netns-env -p kernel -p "wait:40 reply" -- COMMAND ...
// and it measures how often a run looks its host up:
//   quenvar-netns-env -n echo.quenvar.test -- quenvar-netcheck-e2e --ping echo.quenvar.test --count 6000 ...
// and it puts a host behind routers, for path reports, in either family:
//   quenvar-netns-env -r "routers=3 silent=2 loss=3:3" -- sh -c 'mtr -n -r $QVT_PATH_HOST'
//   quenvar-netns-env -r "routers=3 silent=2 loss=3:3" -- sh -c 'mtr -6 -n -r $QVT_PATH_HOST6'
// and it gives one kernel host many addresses, for the monitor's benchmark:
//   quenvar-netns-env -p kernel -m "addresses=100 loss=2" -- sh -c 'fping $QVT_MANY'
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PeerNamespaceCheck.h"
#include "TestNetwork.h"

namespace {

constexpr const char* UsageText = R"(usage: quenvar-netns-env [OPTION]... -- COMMAND [ARG...]

Runs COMMAND in a network namespace of its own that holds loopback and one
veth link per test host (and one to a routed path's first router) and has no
route off the machine: its only IPv4 routes lead into 198.18.0.0/15, its only
IPv6 routes into fd00:198:18::/47 (besides the link-local and multicast ones
of its links). Test hosts are peer namespaces; host i (from 1) has the
addresses 198.18.i.2 and fd00:198:18:i::2, our end 198.18.i.1/30 and
fd00:198:18:i::1/64 (i's decimal digits as the IPv6 group). COMMAND runs as
the caller with QVT_PEER1, QVT_PEER2, ... and QVT_PEERS (all addresses, space
separated) set, and their IPv6 twins QVT_PEER6_1, QVT_PEER6_2, ... and
QVT_PEERS6; with a routed path QVT_PATH_HOST (its host's address) and
QVT_PATH_HOPS (each router's address in hop order, then the host's, space
separated), and QVT_PATH_HOST6 and QVT_PATH_HOPS6 in IPv6; in a mount
namespace of its own where names resolve at the test DNS server only
(without one, every look-up fails at once) and /sys shows this namespace's
links. When COMMAND ends or fails, or this program
gets SIGINT, SIGTERM or SIGHUP (passed on to COMMAND), whatever COMMAND left
running, the test hosts, the routers and their namespaces are removed. Needs root.

  -p HOST         add a test host; HOST is one of
                    kernel        the host's own kernel answers pings
                    none          a silent host
                    "STEP ..."    quenvar-icmp-peer answers with these steps,
                                  e.g. "reply" or "wait:40 reply" (see its --help)
  -r "WORD ..."   add a host behind a chain of routers, each a namespace of
                  its own that forwards and answers expired datagrams with
                  time-exceeded (no rate limit); the words, all optional:
                    routers=N     N routers, 1 to 63 (default 3)
                    silent=I[,J]  routers I, J, ... send no time-exceeded
                    loss=I:K      router I drops K of 10 datagrams for the
                                  host, at random (K 0 to 10); may repeat
                    reject=I:TYPE[/TYPE6]
                                  router I answers what it would pass on
                                  to the host with the destination-
                                  unreachable TYPE (nft's name, e.g.
                                  admin-prohibited, host-unreachable), and
                                  IPv6 with TYPE6 (nft's ICMPv6 name,
                                  default TYPE's counterpart: no-route,
                                  addr-unreachable, admin-prohibited, ...)
                    host=HOST     kernel (default), none, or quenvar-icmp-peer
                                  steps joined by commas, e.g. wait:40,reply
                  Routers count from 1 next to us. The path's block is
                  198.19.128.0/24: our end 198.19.128.1, router i
                  198.19.128.(4i-2) on its link towards us (the source of its
                  time-exceeded), the host 198.19.128.(4N+2); and
                  fd00:198:19:128::/64, link j (from 0) fd00:198:19:128:j::/80
                  (j in hexadecimal): our end fd00:198:19:128::1, router i
                  fd00:198:19:128:(i-1)::2, the host fd00:198:19:128:N::2.
                  Routers forward both families; silent, loss and reject
                  cover both
  -m "WORD ..."   one test host answers at many addresses of its own, each
                  on its loopback, its kernel answering; the words:
                    addresses=N   N addresses, 1 to 4000 (required)
                    host=I        test host I, a kernel one (default 1)
                    loss=K        the host drops K of 10 echo requests to
                                  them, at random (K 0 to 10, default 0)
                  The addresses are 198.19.64.1 to .250, then 198.19.65.1 to
                  .250, and so on (250 to a /24), reached through the host's
                  address (a route to 198.19.64.0/20); QVT_MANY holds them,
                  space separated. IPv4 only
  -P PROGRAM      fail unless PROGRAM is the quenvar-icmp-peer that this tool
                  runs (the one built with it)
  -n NAME[=ADDR]  the test DNS server answers NAME with ADDR, an A record for
                  an IPv4 address, an AAAA record for an IPv6 one (give NAME
                  twice for both; default: both of host 1's addresses, else
                  both of the routed path's host; a kernel host is added
                  when neither -p nor -r is given), and any other name with
                  NXDOMAIN; the reverse name of ADDR (in-addr.arpa or
                  ip6.arpa) is answered with the first NAME given for it, so
                  -n names the routers too
  --dns           run the test DNS server even without -n
  --dns-delay MS  the server answers after MS milliseconds (default 0)
  -s NAME=VALUE   set the network sysctl NAME (net.*) in the test namespace,
                  e.g. -s "net.ipv4.ping_group_range=1 0"
  -v              describe the test network on standard error first

With the DNS server, when COMMAND ends, prints to standard error one line per
name asked, "dns-queries NAME N", and then "dns-queries-total N".
The exit status is COMMAND's; 128+N after signal N; 1 when the test network
could not be made; 2 for a wrong command line.
)";

constexpr const char* Me = "quenvar-netns-env";
// How long COMMAND has to end after a stop signal was passed on, and what it
// left running after it ended has to end after SIGTERM, before SIGKILL.
constexpr auto EndGrace = std::chrono::seconds(5);
constexpr auto LeftoverGrace = std::chrono::seconds(2);
// A shell acts on SIGINT only once its foreground child has ended, and that
// child got no signal when ours came alone (not from the terminal): the
// command gets SIGTERM after this.
constexpr auto TermAfter = std::chrono::seconds(1);
// -m's block, 198.19.64.0/20, clear of the hosts' 198.18.i.0/30, the DNS
// server's 198.19.53.0/30 and the routed paths' 198.19.128.0/17: 250
// addresses to each of its sixteen /24s (.1 to .250, no .0 or .255 that a
// program might take for a network's or a broadcast address).
constexpr const char* ManyBlock = "198.19.64.0/20";
constexpr int ManyPerBlock = 250;
constexpr int MaxManyAddresses = 16 * ManyPerBlock;

using Clock = std::chrono::steady_clock;

struct THostSpec {
  enum class TKind { Kernel, Script } Kind = TKind::Kernel;
  std::vector<std::string> Steps;
  std::string Text;  // as given, for -v
};

// -m: many addresses on one kernel host.
struct TManySpec {
  int Host = 1;  // from 1
  int Addresses = 0;
  int LossTenths = 0;
  std::string Text;  // as given, for -v
};

struct TOptions {
  std::vector<THostSpec> Hosts;
  std::optional<TManySpec> Many;
  std::optional<testnet::RoutedPathOptions> Path;
  std::string PathText;  // as given, for -v
  std::string PeerProgram;
  std::vector<std::pair<std::string, std::string>> Names;  // an empty address: host 1's
  bool Dns = false;
  uint32_t DnsDelayMs = 0;
  std::vector<std::pair<std::string, std::string>> Sysctls;
  bool Verbose = false;
  char** Command = nullptr;
};

class EUsage : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// fd00:198:18::/47, the IPv6 twin of 198.18.0.0/15, holds every test
// network address of IPv6.
bool InTestRange6(const in6_addr& AAddress) {
  const uint8_t* b = AAddress.s6_addr;
  return b[0] == 0xfd && b[1] == 0x00 && b[2] == 0x01 && b[3] == 0x98 && b[4] == 0x00 && (b[5] & 0xFE) == 0x18;
}

bool InTestRange(const std::string& AAddress) {
  in6_addr a6{};
  if (inet_pton(AF_INET6, AAddress.c_str(), &a6) == 1) return InTestRange6(a6) || IN6_IS_ADDR_LOOPBACK(&a6);
  in_addr a{};
  if (inet_pton(AF_INET, AAddress.c_str(), &a) != 1) return false;
  const uint32_t h = ntohl(a.s_addr);
  return (h & 0xFFFE0000u) == 0xC6120000u || (h & 0xFF000000u) == 0x7F000000u;
}

// A number from 0 to AMax in -r's word AWord.
int ParseNumber(const std::string& AText, int AMax, const std::string& AWord) {
  if (AText.empty() || AText.size() > 3 || AText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(AText) > AMax)
    throw EUsage("-r: " + AWord + ": \"" + AText + "\" is not a number from 0 to " + std::to_string(AMax));
  return std::stoi(AText);
}

// -r's words: routers=N silent=I[,J...] loss=I:K reject=I:TYPE host=kernel|none|STEP[,STEP...]
testnet::RoutedPathOptions ParsePath(const std::string& AText) {
  testnet::RoutedPathOptions path;
  std::istringstream words(AText);
  for (std::string word; words >> word;) {
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (key == "routers") {
      path.Routers = ParseNumber(value, testnet::RoutedPath::MaxRouters, word);
      if (path.Routers < 1) throw EUsage("-r: " + word + ": a path has 1 router at least");
    } else if (key == "silent") {
      std::istringstream list(value);
      for (std::string i; std::getline(list, i, ',');) path.SilentRouters.push_back(ParseNumber(i, 255, word));
      if (path.SilentRouters.empty()) throw EUsage("-r: " + word + ": no router");
    } else if (key == "loss") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos) throw EUsage("-r: " + word + ": takes loss=ROUTER:TENTHS");
      path.Losses.push_back(
          {ParseNumber(value.substr(0, colon), 255, word), ParseNumber(value.substr(colon + 1), 10, word)});
    } else if (key == "reject") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos || colon + 1 == value.size())
        throw EUsage("-r: " + word + ": takes reject=ROUTER:TYPE[/TYPE6]");
      const std::string types = value.substr(colon + 1);
      const size_t slash = types.find('/');
      path.Rejects.push_back({ParseNumber(value.substr(0, colon), 255, word), types.substr(0, slash),
                              slash == std::string::npos ? "" : types.substr(slash + 1)});
    } else if (key == "host") {
      if (value == "none") {
        path.HostScript.emplace();
      } else if (value != "kernel") {
        std::vector<std::string> steps;
        std::istringstream list(value);
        for (std::string step; std::getline(list, step, ',');)
          if (!step.empty()) steps.push_back(step);
        if (steps.empty()) throw EUsage("-r: " + word + ": takes kernel, none or steps joined by commas");
        path.HostScript = std::move(steps);
      }
    } else {
      throw EUsage("-r: unknown word \"" + word + "\" (routers=N silent=I loss=I:K reject=I:TYPE host=HOST)");
    }
  }
  const auto checkRouter = [&](int ARouter, const std::string& AWhat) {
    if (ARouter < 1 || ARouter > path.Routers)
      throw EUsage("-r: " + AWhat + " names router " + std::to_string(ARouter) + ", not one of 1 to " +
                   std::to_string(path.Routers));
  };
  for (const int r : path.SilentRouters) checkRouter(r, "silent");
  for (const auto& l : path.Losses) checkRouter(l.Router, "loss");
  for (const auto& r : path.Rejects) checkRouter(r.Router, "reject");
  return path;
}

// -m's words: addresses=N host=I loss=K
TManySpec ParseMany(const std::string& AText) {
  TManySpec many;
  many.Text = AText;
  std::istringstream words(AText);
  for (std::string word; words >> word;) {
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
    // ParseNumber speaks of -r; the words here are -m's.
    const auto number = [&](int AMin, int AMax) {
      if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(value) < AMin || std::stoi(value) > AMax)
        throw EUsage("-m: " + word + ": \"" + value + "\" is not a number from " + std::to_string(AMin) + " to " +
                     std::to_string(AMax));
      return std::stoi(value);
    };
    if (key == "addresses") {
      many.Addresses = number(1, MaxManyAddresses);
    } else if (key == "host") {
      many.Host = number(1, 255);
    } else if (key == "loss") {
      many.LossTenths = number(0, 10);
    } else {
      throw EUsage("-m: unknown word \"" + word + "\" (addresses=N host=I loss=K)");
    }
  }
  if (many.Addresses == 0) throw EUsage("-m needs addresses=N");
  return many;
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  int i = 1;
  auto value = [&](const char* AOption) -> std::string {
    if (i + 1 >= argc) throw EUsage(std::string(AOption) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "-p") {
      THostSpec h;
      h.Text = value("-p");
      if (h.Text != "kernel") {
        h.Kind = THostSpec::TKind::Script;
        std::istringstream words(h.Text == "none" ? std::string() : h.Text);
        for (std::string w; words >> w;) h.Steps.push_back(w);
      }
      o.Hosts.push_back(std::move(h));
    } else if (arg == "-r") {
      if (o.Path) throw EUsage("one -r only");
      o.PathText = value("-r");
      o.Path = ParsePath(o.PathText);
      // Nobody reads requests here: reports would fill the pipe.
      o.Path->ReportRequests = false;
    } else if (arg == "-m") {
      if (o.Many) throw EUsage("one -m only");
      o.Many = ParseMany(value("-m"));
    } else if (arg == "-P") {
      o.PeerProgram = value("-P");
    } else if (arg == "-n") {
      const std::string n = value("-n");
      const size_t eq = n.find('=');
      std::string name = n.substr(0, eq), address = eq == std::string::npos ? "" : n.substr(eq + 1);
      if (name.empty()) throw EUsage("-n needs a name");
      // An answer outside the test ranges would send the command there.
      if (eq != std::string::npos && !InTestRange(address))
        throw EUsage("-n " + n + ": the address must be an IPv4 address in 198.18.0.0/15 or 127.0.0.0/8, "
                     "or an IPv6 address in fd00:198:18::/47 or ::1");
      o.Names.emplace_back(std::move(name), std::move(address));
    } else if (arg == "--dns") {
      o.Dns = true;
    } else if (arg == "--dns-delay") {
      const std::string ms = value("--dns-delay");
      char* end = nullptr;
      const unsigned long v = std::strtoul(ms.c_str(), &end, 10);
      if (ms.empty() || *end != '\0' || v > 60000) throw EUsage("--dns-delay takes milliseconds, 0 to 60000");
      o.DnsDelayMs = static_cast<uint32_t>(v);
    } else if (arg == "-s") {
      const std::string s = value("-s");
      const size_t eq = s.find('=');
      const std::string name = s.substr(0, eq);
      // Only the network's sysctls belong to the test namespace; any other
      // would change the machine.
      if (eq == std::string::npos || name.rfind("net.", 0) != 0 ||
          name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") != std::string::npos ||
          name.find("..") != std::string::npos)
        throw EUsage("-s takes NAME=VALUE with a network sysctl NAME (net.*)");
      o.Sysctls.emplace_back(name, s.substr(eq + 1));
    } else if (arg == "-v") {
      o.Verbose = true;
    } else {
      throw EUsage("unknown option " + arg);
    }
  }
  if (i + 1 >= argc) throw EUsage("no COMMAND after --");
  o.Command = argv + i + 1;
  if (!o.Names.empty()) o.Dns = true;
  if (o.Hosts.size() > 255) throw EUsage("at most 255 test hosts");
  if (o.Hosts.empty() && !o.Path && !o.Names.empty()) o.Hosts.push_back({THostSpec::TKind::Kernel, {}, "kernel"});
  // quenvar-icmp-peer answers its own address alone; a kernel answers every one it holds.
  if (o.Many && (static_cast<size_t>(o.Many->Host) > o.Hosts.size() ||
                 o.Hosts[static_cast<size_t>(o.Many->Host) - 1].Kind != THostSpec::TKind::Kernel))
    throw EUsage("-m: host " + std::to_string(o.Many->Host) + " is not a kernel test host (-p kernel)");
  return o;
}

std::string ErrnoText(const std::string& AWhat) { return AWhat + ": " + std::strerror(errno); }

volatile sig_atomic_t GStopSignal = 0;
void OnStopSignal(int ASignal) { GStopSignal = ASignal; }
constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void StopIfAsked() {
  if (GStopSignal != 0) throw std::runtime_error(std::string("stopped by ") + strsignal(GStopSignal));
}

// ip netns exec does the same: a sysfs mounted in the network namespace
// shows its links, so nothing in the command sees the machine's.
void RemountSys() {
  if (umount2("/sys", MNT_DETACH) != 0 && errno != EINVAL) throw std::runtime_error(ErrnoText("cannot unmount /sys"));
  if (mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    throw std::runtime_error(ErrnoText("cannot mount this namespace's /sys"));
}

std::string Trimmed(std::string AText) {
  for (char& c : AText)
    if (c == '\t' || c == '\n') c = ' ';
  while (!AText.empty() && AText.back() == ' ') AText.pop_back();
  return AText;
}

void SetSysctl(const std::string& AName, const std::string& AValue) {
  std::string path = "/proc/sys/" + AName;
  for (size_t i = 10; i < path.size(); ++i)
    if (path[i] == '.') path[i] = '/';
  {
    std::ofstream out(path);
    out << AValue << "\n";
    out.close();
    if (!out) throw std::runtime_error("cannot set " + AName + " (" + path + ")");
  }
  std::ifstream in(path);
  std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (Trimmed(now) != Trimmed(AValue)) throw std::runtime_error(AName + " reads \"" + Trimmed(now) + "\" after setting it");
}

std::string AddressText(int AFamily, const void* AAddress) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AFamily, AAddress, text, sizeof text);
  return text;
}

// What makes the network safe, checked once it is built and before the
// command runs: its links are loopback and veth pairs to our peer
// namespaces, its IPv4 routes and addresses stay in 198.18.0.0/15 and
// loopback, and its IPv6 ones in fd00:198:18::/47, the links' own
// link-local and multicast ranges, and loopback.
void CheckNoWayOut() {
  std::string why;
  if (!testnet::InTestNamespace(why)) throw std::runtime_error("the test namespace is not safe: " + why);
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // heading
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refs, use, metric, mask;
    fields >> iface >> destination >> gateway >> flags >> refs >> use >> metric >> mask;
    // The kernel prints the addresses' bytes as read in network order.
    in_addr d{}, m{};
    d.s_addr = static_cast<in_addr_t>(std::stoul(destination, nullptr, 16));
    m.s_addr = static_cast<in_addr_t>(std::stoul(mask, nullptr, 16));
    const uint32_t dh = ntohl(d.s_addr), mh = ntohl(m.s_addr);
    if ((mh & 0xFFFE0000u) != 0xFFFE0000u || (dh & 0xFFFE0000u) != 0xC6120000u)
      throw std::runtime_error("the test namespace has a route outside 198.18.0.0/15: " +
                               AddressText(AF_INET, &d) + " mask " + AddressText(AF_INET, &m) + " via " + iface);
  }
  std::ifstream routes6("/proc/net/ipv6_route");
  while (std::getline(routes6, line)) {
    std::istringstream fields(line);
    std::string destination, length, source, sourceLength, next, metric, refs, use, flags, iface;
    fields >> destination >> length >> source >> sourceLength >> next >> metric >> refs >> use >> flags >> iface;
    // A fresh namespace keeps an unreachable ::/0 on loopback (a reject route).
    constexpr unsigned long Reject = 0x0200;
    if ((std::stoul(flags, nullptr, 16) & Reject) != 0) continue;
    in6_addr d{};
    for (size_t i = 0; i < 16 && destination.size() == 32; ++i)
      d.s6_addr[i] = static_cast<uint8_t>(std::stoul(destination.substr(2 * i, 2), nullptr, 16));
    const unsigned long bits = std::stoul(length, nullptr, 16);
    const bool ours = (InTestRange6(d) && bits >= 47) || (IN6_IS_ADDR_LINKLOCAL(&d) && bits >= 64) ||
                      (IN6_IS_ADDR_MULTICAST(&d) && bits >= 8) || (IN6_IS_ADDR_LOOPBACK(&d) && bits == 128);
    if (!ours)
      throw std::runtime_error("the test namespace has an IPv6 route outside fd00:198:18::/47: " +
                               AddressText(AF_INET6, &d) + "/" + std::to_string(bits) + " via " + iface);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw std::runtime_error(ErrnoText("getifaddrs"));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const std::string text = AddressText(AF_INET, &in->sin_addr);
      if (!InTestRange(text))
        throw std::runtime_error("the test namespace has the address " + text + " on " + a->ifa_name);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) && !IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) &&
          !InTestRange6(in6->sin6_addr))
        throw std::runtime_error("the test namespace has the address " + AddressText(AF_INET6, &in6->sin6_addr) +
                                 " on " + a->ifa_name);
    }
  }
}

// Our children now, living or not yet waited for.
std::set<pid_t> Children() {
  std::set<pid_t> children;
  const pid_t me = getpid();
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold anything, up to the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == me) children.insert(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return children;
}

std::string ProcessName(pid_t APid) {
  std::ifstream comm("/proc/" + std::to_string(APid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "?" : name;
}

// What the command left running was handed to us (we are its subreaper):
// it ends before the network does, so nothing of the command outlives us.
// What is on its way out already (the command killed it as it ended) gets a
// moment to go by itself; the rest gets SIGTERM, and SIGKILL after
// LeftoverGrace.
void EndLeftovers(const std::set<pid_t>& APeers) {
  const auto termAt = Clock::now() + std::chrono::milliseconds(500);
  const auto killAt = termAt + LeftoverGrace;
  const auto giveUpAt = killAt + std::chrono::seconds(2);
  std::set<pid_t> termed;
  while (Clock::now() < giveUpAt) {
    std::set<pid_t> left;
    for (const pid_t pid : Children()) {
      if (APeers.count(pid)) continue;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) continue;
      left.insert(pid);
    }
    if (left.empty()) return;
    const auto now = Clock::now();
    for (const pid_t pid : left) {
      if (now >= killAt) {
        kill(pid, SIGKILL);
      } else if (now >= termAt && termed.insert(pid).second) {
        std::fprintf(stderr, "%s: ending %s (pid %d), which the command left running\n", Me,
                     ProcessName(pid).c_str(), static_cast<int>(pid));
        kill(pid, SIGTERM);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "%s: a process the command left did not end\n", Me);
}

struct TCommandEnd {
  int Status = 0;          // waitpid's
  int StopSignal = 0;      // a signal that asked us to stop, passed on
};

// Runs the command and waits for it; a stop signal is passed on to it,
// SIGTERM follows after TermAfter and SIGKILL after EndGrace.
TCommandEnd RunCommand(char** ACommand, testnet::DnsHost* ADns) {
  sigset_t waited, old;
  sigemptyset(&waited);
  for (const int s : StopSignals) sigaddset(&waited, s);
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, &old);
  TCommandEnd end;
  // A signal before the block was only noted: the command never starts.
  if (GStopSignal != 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    end.StopSignal = GStopSignal;
    return end;
  }

  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    throw std::runtime_error(ErrnoText("fork"));
  }
  if (child == 0) {
    for (const int s : StopSignals) signal(s, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    execvp(ACommand[0], ACommand);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", Me, ACommand[0], std::strerror(errno));
    _exit(127);
  }

  std::optional<Clock::time_point> stoppedAt;
  bool termed = false, killed = false;
  for (;;) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      end.Status = status;
      break;
    }
    // The server's reports are taken while the command runs, so that a
    // command that asks often never stalls it on a full pipe.
    if (ADns) ADns->AllQueries();
    if (stoppedAt) {
      const auto since = Clock::now() - *stoppedAt;
      if (!killed && since >= EndGrace) {
        kill(child, SIGKILL);
        killed = true;
      } else if (!termed && since >= TermAfter) {
        kill(child, SIGTERM);
        termed = true;
      }
    }
    timespec wait{0, (ADns ? 20 : 200) * 1000000L};
    const int s = sigtimedwait(&waited, nullptr, &wait);
    if (s == SIGINT || s == SIGTERM || s == SIGHUP) {
      if (!stoppedAt) stoppedAt = Clock::now();
      end.StopSignal = s;
      kill(child, s);
      termed |= s == SIGTERM;
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return end;
}

// -m's address I (from 0).
std::string ManyAddress(int AIndex) {
  return "198.19." + std::to_string(64 + AIndex / ManyPerBlock) + "." + std::to_string(1 + AIndex % ManyPerBlock);
}

// The first of APlaces where AProgram is installed, else its bare name.
std::string SystemProgram(const char* AProgram, std::initializer_list<const char*> APlaces) {
  for (const char* p : APlaces)
    if (access(p, X_OK) == 0) return p;
  return AProgram;
}

// Runs AArgs (a program and its arguments) with AInput on its standard
// input, its output kept for the reason of a failure; raises when it fails.
void RunTool(const std::vector<std::string>& AArgs, const std::string& AInput = "") {
  std::vector<char*> argv;
  for (const std::string& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2], out[2];
  if (pipe(in) != 0) throw std::runtime_error(ErrnoText("pipe"));
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error(ErrnoText("pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  for (const int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  // A batch of some 100 KiB would fill the pipe before the tool reads its
  // end: it is written by a thread of its own while the output is read here.
  std::thread writer([fd = in[1], &AInput] {
    for (size_t done = 0; done < AInput.size();) {
      const ssize_t n = write(fd, AInput.data() + done, AInput.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  std::string output;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  writer.join();
  int status = 0;
  if (rc == 0)
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const std::string& a : AArgs) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error(command + " failed: " + (rc != 0 ? std::string(std::strerror(rc)) : Trimmed(output)));
  }
}

// -m: the addresses on the host's loopback (its kernel answers for every
// address it holds, whichever link a request came in on), our route to them
// through the host, and the host's loss on them; all of it goes with the
// host's namespace and ours. Their list, space separated.
std::string AddManyAddresses(const TManySpec& AMany, const testnet::PeerHost& AHost) {
  const std::string ip = SystemProgram("ip", {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  std::string batch = "link set lo up\n", list;
  for (int i = 0; i < AMany.Addresses; ++i) {
    const std::string address = ManyAddress(i);
    batch += "address add " + address + "/32 dev lo\n";
    list += (list.empty() ? "" : " ") + address;
  }
  RunTool({ip, "-n", AHost.Namespace(), "-batch", "-"}, batch);
  RunTool({ip, "route", "add", ManyBlock, "via", AHost.Address()});
  if (AMany.LossTenths > 0) {
    const std::string nft = SystemProgram("nft", {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"});
    RunTool({ip, "netns", "exec", AHost.Namespace(), nft,
             std::string("add table ip qvtmany; "
                         "add chain ip qvtmany input { type filter hook input priority 0; policy accept; }; "
                         "add rule ip qvtmany input ip daddr ") +
                 ManyBlock + " icmp type echo-request numgen random mod 10 < " + std::to_string(AMany.LossTenths) +
                 " drop"});
  }
  return list;
}

void Describe(const TOptions& AOptions, const std::vector<std::unique_ptr<testnet::PeerHost>>& AHosts,
              const testnet::RoutedPath* APath, const testnet::DnsHost* ADns) {
  std::string text = std::string(Me) + ": test network in a namespace of its own, no route off the machine;";
  for (size_t i = 0; i < AHosts.size(); ++i)
    text += " host " + std::to_string(i + 1) + " " + AHosts[i]->Address() + " and " + AHosts[i]->Address6() + " (" +
            AOptions.Hosts[i].Text + ") via " + AHosts[i]->LocalAddress() + " and " + AHosts[i]->LocalAddress6() + ";";
  if (APath) {
    text += " routed path (" + AOptions.PathText + ") from " + APath->LocalAddress() + ":";
    for (const std::string& hop : APath->RouterAddresses()) text += " " + hop;
    text += ", host " + APath->HostAddress() + "; in IPv6 from " + APath->LocalAddress6() + ":";
    for (const std::string& hop : APath->RouterAddresses6()) text += " " + hop;
    text += ", host " + APath->HostAddress6() + ";";
  }
  if (AOptions.Many)
    text += " host " + std::to_string(AOptions.Many->Host) + " also at " + ManyAddress(0) + " to " +
            ManyAddress(AOptions.Many->Addresses - 1) + " (" + AOptions.Many->Text + ");";
  if (ADns) text += std::string(" DNS server ") + testnet::DnsHost::ServerAddress + ";";
  for (const auto& [name, value] : AOptions.Sysctls) text += " " + name + "=" + value + ";";
  text.back() = '\n';
  std::fputs(text.c_str(), stderr);
}

int Run(const TOptions& AOptions) {
  if (!AOptions.PeerProgram.empty()) {
    struct stat given {}, ours {};
    if (stat(AOptions.PeerProgram.c_str(), &given) != 0 || stat(testnet::PeerProgram().c_str(), &ours) != 0 ||
        given.st_dev != ours.st_dev || given.st_ino != ours.st_ino)
      throw std::runtime_error("-P " + AOptions.PeerProgram + " is not the peer program this tool runs, " +
                               testnet::PeerProgram());
  }
  std::string reason;
  if (!testnet::EnterIsolatedNamespace(reason) || !testnet::EnterIsolatedResolver(reason))
    throw std::runtime_error(reason);
  RemountSys();
  StopIfAsked();

  std::vector<std::unique_ptr<testnet::PeerHost>> hosts;
  std::unique_ptr<testnet::RoutedPath> path;
  std::unique_ptr<testnet::DnsHost> dns;
  // The command's leftovers end before the hosts, whatever happens.
  struct TLeftovers {
    std::optional<std::set<pid_t>> Peers;
    ~TLeftovers() {
      if (Peers) EndLeftovers(*Peers);
    }
  } leftovers;

  std::string peers, peers6;
  for (const THostSpec& h : AOptions.Hosts) {
    hosts.push_back(h.Kind == THostSpec::TKind::Kernel ? std::make_unique<testnet::PeerHost>(testnet::KernelEcho)
                                                         // Nobody reads requests here: reports would fill the pipe.
                                                         : std::make_unique<testnet::PeerHost>(h.Steps, false));
    StopIfAsked();
    const std::string number = std::to_string(hosts.size());
    const std::string& address = hosts.back()->Address();
    const std::string& address6 = hosts.back()->Address6();
    setenv(("QVT_PEER" + number).c_str(), address.c_str(), 1);
    setenv(("QVT_PEER6_" + number).c_str(), address6.c_str(), 1);
    peers += (peers.empty() ? "" : " ") + address;
    peers6 += (peers6.empty() ? "" : " ") + address6;
  }
  setenv("QVT_PEERS", peers.c_str(), 1);
  setenv("QVT_PEERS6", peers6.c_str(), 1);
  if (AOptions.Path) {
    path = std::make_unique<testnet::RoutedPath>(*AOptions.Path);
    StopIfAsked();
    std::string hops, hops6;
    for (const std::string& hop : path->RouterAddresses()) hops += hop + " ";
    for (const std::string& hop : path->RouterAddresses6()) hops6 += hop + " ";
    setenv("QVT_PATH_HOST", path->HostAddress().c_str(), 1);
    setenv("QVT_PATH_HOPS", (hops + path->HostAddress()).c_str(), 1);
    setenv("QVT_PATH_HOST6", path->HostAddress6().c_str(), 1);
    setenv("QVT_PATH_HOPS6", (hops6 + path->HostAddress6()).c_str(), 1);
  }
  if (AOptions.Many) {
    const std::string many = AddManyAddresses(*AOptions.Many, *hosts[static_cast<size_t>(AOptions.Many->Host) - 1]);
    setenv("QVT_MANY", many.c_str(), 1);
    StopIfAsked();
  }
  // After the hosts, so that a setting can name one of their links.
  for (const auto& [name, value] : AOptions.Sysctls) SetSysctl(name, value);
  if (AOptions.Dns) {
    std::vector<testnet::DnsRecord> records;
    for (const auto& [name, address] : AOptions.Names) {
      if (!address.empty()) {
        records.push_back({name, address});
        continue;
      }
      // A name without an address is the host's, with both of its addresses.
      records.push_back({name, hosts.empty() ? path->HostAddress() : hosts.front()->Address()});
      records.push_back({name, hosts.empty() ? path->HostAddress6() : hosts.front()->Address6()});
    }
    dns = std::make_unique<testnet::DnsHost>(records, AOptions.DnsDelayMs);
    StopIfAsked();
  }
  CheckNoWayOut();
  if (AOptions.Verbose) Describe(AOptions, hosts, path.get(), dns.get());

  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error(ErrnoText("cannot become the subreaper"));
  leftovers.Peers = Children();
  const TCommandEnd end = RunCommand(AOptions.Command, dns.get());

  if (dns) {
    std::map<std::string, int> perName;
    for (const std::string& q : dns->AllQueries()) ++perName[q.substr(0, q.find(' '))];
    for (const auto& [name, count] : perName) std::fprintf(stderr, "dns-queries %s %d\n", name.c_str(), count);
    std::fprintf(stderr, "dns-queries-total %zu\n", dns->AllQueries().size());
  }
  if (end.StopSignal != 0) return 128 + end.StopSignal;
  return WIFEXITED(end.Status) ? WEXITSTATUS(end.Status) : 128 + WTERMSIG(end.Status);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(UsageText, stdout);
      return 0;
    }
  }
  TOptions options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const EUsage& e) {
    std::fprintf(stderr, "%s: %s (--help for the usage)\n", Me, e.what());
    return 2;
  }
  // Until the command runs, a stop signal is only noted: the set-up steps end
  // and their destructors take down what was made.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int s : StopSignals) sigaction(s, &action, nullptr);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", Me, e.what());
    return GStopSignal != 0 ? 128 + GStopSignal : 1;
  }
}
