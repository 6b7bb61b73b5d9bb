// The test network of the network suites and benchmarks.
//
// A process first moves itself into a network namespace of its own that has
// nothing but loopback (EnterIsolatedNamespace), so nothing it sends can leave
// the machine. Test hosts are PeerHosts: peer namespaces joined to it by a
// veth pair, answered by quenvar-icmp-peer running a script, or by the peer
// namespace's own kernel. Every link carries both families: IPv4 from
// 198.18.0.0/15, the range set aside for benchmarking networks, and IPv6
// unique-local addresses from fd00:198:18::/47 that spell the same numbers
// (a number n of the IPv4 plan is the group written with n's decimal digits,
// so host 12 is 198.18.12.2 and fd00:198:18:12::2). IPv6 addresses are added
// without duplicate address detection (nodad), usable at once: the plan
// keeps them unique.
//
//   test namespace                        peer namespace qvt-<pid>-<n>
//   qvt<n>a 198.18.<n>.1/30     <--veth-->  qvt<n>b 198.18.<n>.2/30
//           fd00:198:18:<n>::1/64                   fd00:198:18:<n>::2/64
//                                           quenvar-icmp-peer --report -- STEP...
//
// A process that looks names up also gives itself a resolver of its own
// (EnterIsolatedResolver), which asks only the DnsHost, a peer namespace
// where quenvar-dns-peer answers the names a test gives it (over IPv4; the
// names may have IPv6 addresses):
//
//   qvtdns<k>a 198.19.53.1/30         <--veth-->  qvtdns<k>b 198.19.53.2/30
//              fd00:198:19:53::1/64                          fd00:198:19:53::2/64
//                                                 quenvar-dns-peer NAME=ADDRESS...
//
// A host behind routers is a RoutedPath: a chain of router namespaces, each
// forwarding both families and answering expired datagrams with
// time-exceeded, the host at its end. Path p (from 1 per process) has the
// IPv4 block 198.19.<k>.0/24, k = 127 + p, cut into /30 links, and the IPv6
// block fd00:198:19:<k>::/64, cut into /80 links. Link i (from 0) is
// 198.19.<k>.<4i>/30, its client side .<4i+1>, its host side .<4i+2>; and
// fd00:198:19:<k>:<i>::/80 (i in hexadecimal, as a prefix must count), its
// client side ::1, its host side ::2. With n routers:
//
//   test namespace       qvtp<k>    .1        <-->  .2        prev       qvt-<pid>-p<k>r1
//                                   :0::1           :0::2
//   qvt-<pid>-p<k>r1     next       .5        <-->  .6        prev       qvt-<pid>-p<k>r2
//                                   :1::1           :1::2
//   ...
//   qvt-<pid>-p<k>r<n>   qvtp<k>ha  .<4n+1>   <-->  .<4n+2>   qvtp<k>hb  qvt-<pid>-p<k>h
//                                   :<n>::1         :<n>::2   kernel echo, or quenvar-icmp-peer
//
// (":<i>::1" short for fd00:198:19:<k>:<i>::1; link 0's are written
// fd00:198:19:<k>::1 and ::2.)
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testnet {

// Moves the calling process (which must have no other thread yet) into a
// fresh network namespace with only loopback up and no route off the
// machine, in either family. False, with the reason in VReason, when that is not possible (for
// instance without root); the caller must then send nothing. Calling it again
// after success does nothing and returns true.
bool EnterIsolatedNamespace(std::string& VReason);
// True once EnterIsolatedNamespace has succeeded in this process.
bool IsIsolated();

// Gives the calling process, isolated already and still on one thread, a
// name resolver that can ask nobody but the DnsHost: in a mount namespace of
// its own, /etc/resolv.conf names only DnsHost::ServerAddress (no search line,
// options attempts:1 timeout:1), /etc/nsswitch.conf sends host names only to
// the hosts file and that server, /etc/hosts holds localhost alone, no name
// service cache daemon can be reached, and the host name has no domain that
// failing names would be tried again under. Until a DnsHost exists, a look-up
// fails at once (nothing at that address). The machine's own files and
// mounts stay as they are. False, with the reason in VReason, when that is
// not possible; the caller must then look up no name.
bool EnterIsolatedResolver(std::string& VReason);
// True once EnterIsolatedResolver has succeeded in this process.
bool IsResolverIsolated();

// The quenvar-icmp-peer program built with the suites.
const std::string& PeerProgram();

struct KernelEchoTag {
  constexpr explicit KernelEchoTag(int) {}  // no default: PeerHost({}) is an empty script
};
// PeerHost(KernelEcho): the peer namespace's kernel answers pings itself and
// no program runs there; a plain host, the reference for benchmarks.
inline constexpr KernelEchoTag KernelEcho{0};

// One test host in a peer namespace of its own. Creating it builds the
// namespace, the veth pair and the addresses, and starts the peer program and
// waits until it listens; destroying it stops the peer and removes the
// namespace with its veth pair, also when the test failed. Only usable in an
// isolated process. Failures to set up raise std::runtime_error.
class PeerHost {
public:
  // quenvar-icmp-peer answers every echo request with AScript (its steps,
  // see its usage text); an empty script never answers. Without
  // AReportRequests the peer does not report requests (NextRequest finds
  // none): for long runs, whose reports nobody reads, would fill the pipe
  // and stall the peer.
  explicit PeerHost(const std::vector<std::string>& AScript, bool AReportRequests = true);
  explicit PeerHost(KernelEchoTag);  // see KernelEcho
  ~PeerHost();
  PeerHost(const PeerHost&) = delete;
  PeerHost& operator=(const PeerHost&) = delete;

  // The peer's IPv4 address text, 198.18.<n>.2.
  const std::string& Address() const { return FAddress; }
  // Our end of the veth pair, 198.18.<n>.1.
  const std::string& LocalAddress() const { return FLocalAddress; }
  // The same two in IPv6, fd00:198:18:<n>::2 and fd00:198:18:<n>::1.
  const std::string& Address6() const { return FAddress6; }
  const std::string& LocalAddress6() const { return FLocalAddress6; }
  // The peer's link-local address, fe80::2, with the zone of our end of the
  // link (fe80::2%qvt<n>a): reachable only through that interface. Our end
  // has fe80::1 beside the kernel's own.
  const std::string& LinkLocal6() const { return FLinkLocal6; }
  // Name of the peer namespace, qvt-<pid>-<n>.
  const std::string& Namespace() const { return FNamespace; }

  // The ICMP message (without IPv4 header) of the next IPv4 echo request
  // that the peer program received, in arrival order; nothing when none
  // comes within AMs milliseconds. Always nothing for a KernelEcho host.
  std::optional<std::vector<uint8_t>> NextRequest(int AMs);
  // The same for IPv6: the ICMPv6 message of the next IPv6 echo request.
  // Each family keeps its own order; looking for one keeps the other's.
  std::optional<std::vector<uint8_t>> NextRequest6(int AMs);

private:
  friend class DnsHost;
  friend class RoutedPath;
  // One family's addresses on a link: ours, the peer's, the prefix length.
  struct TLinkEnds {
    std::string Ours;
    std::string Theirs;
    int Length = 0;
  };
  // A peer namespace qvt-<pid>-<ATag>, joined by the veth pair qvt<ATag>a
  // (ours, in the namespace AOurNamespace, or in this process's when it is
  // empty) and qvt<ATag>b (its), with A4's and A6's addresses, where
  // ACommand runs (a program and its arguments) and says "ready" when it
  // serves; with no ACommand the peer's kernel answers.
  PeerHost(const std::string& ATag, const std::string& AOurNamespace, const TLinkEnds& A4, const TLinkEnds& A6,
           const std::vector<std::string>& ACommand);
  // A line from the program's output within AMs; nothing on time-out or end.
  std::optional<std::string> ReadLine(int AMs);
  std::optional<std::vector<uint8_t>> NextRequestOf(bool AIPv6, int AMs);
  void Create(const std::string& ATag, const std::string& AOurNamespace, const TLinkEnds& A4, const TLinkEnds& A6);
  void StartProgram(const std::vector<std::string>& ACommand);
  void Destroy() noexcept;

  std::string FNamespace;
  std::string FAddress;
  std::string FLocalAddress;
  std::string FAddress6;
  std::string FLocalAddress6;
  std::string FLinkLocal6;
  pid_t FPeerPid = -1;
  int FPeerOutput = -1;
  std::string FPending;  // peer output read but not yet taken as lines
  // Requests reported but not yet taken, per family.
  std::deque<std::vector<uint8_t>> FRequests;
  std::deque<std::vector<uint8_t>> FRequests6;
};

// The quenvar-dns-peer program built with the suites.
const std::string& DnsPeerProgram();

// A record of the test DNS server: an A record for an IPv4 address text, an
// AAAA record for an IPv6 one. A name given twice, once with each family,
// has both.
struct DnsRecord {
  std::string Name;
  std::string Address;
};

// The DNS server of a process whose resolver is isolated: quenvar-dns-peer
// in a peer namespace at ServerAddress, answering ARecords (and NXDOMAIN
// for any other name), each answer after ADelayMs. It answers reverse
// look-ups too: d.c.b.a.in-addr.arpa, and the 32 nibbles of an IPv6 address
// under ip6.arpa, get the name of the first record with that address (so a
// record per router names a path's hops), NXDOMAIN when none has it. One at
// a time per process, since the resolver names that one address.
class DnsHost {
public:
  static constexpr const char* ServerAddress = "198.19.53.2";

  explicit DnsHost(const std::vector<DnsRecord>& ARecords, uint32_t ADelayMs = 0);
  DnsHost(const DnsHost&) = delete;
  DnsHost& operator=(const DnsHost&) = delete;

  const std::string& Namespace() const { return FHost.Namespace(); }

  // Queries that reached the server so far for AName (in any ASCII case), of
  // any type. Exact once the look-up that sent them has its answer: the
  // server reports each query before it answers.
  int Queries(const std::string& AName);
  // Of those, the queries of one type (1: A, 28: AAAA). A look-up of
  // either family asks for A once, and for AAAA beside it.
  int Queries(const std::string& AName, int AType);
  // Every query so far, "NAME TYPE RESULT" (see quenvar-dns-peer --help).
  const std::vector<std::string>& AllQueries();

private:
  // Held from before the peer namespace exists until after it is gone.
  struct TClaim {
    TClaim();
    ~TClaim();
    TClaim(const TClaim&) = delete;
    TClaim& operator=(const TClaim&) = delete;
    std::string Tag;
  };

  void TakeReports();

  TClaim FClaim;
  PeerHost FHost;
  std::vector<std::string> FQueries;
};

// How a RoutedPath is made. Routers count from 1, the one next to the client.
struct RoutedPathOptions {
  struct Loss {
    int Router = 0;
    int Tenths = 0;  // K: K of 10 datagrams for the host, at random, are dropped
  };
  int Routers = 3;  // 1 to RoutedPath::MaxRouters
  // The host: its own kernel answers (nothing here), or quenvar-icmp-peer
  // with these steps (see its usage text; empty: it never answers).
  std::optional<std::vector<std::string>> HostScript;
  bool ReportRequests = true;  // the peer's, see PeerHost
  // Routers whose time-exceeded messages, ICMP and ICMPv6, never leave (an
  // output rule drops them): a hop that does not answer expired probes but
  // forwards the rest.
  std::vector<int> SilentRouters;
  // Loss on a router's forward path, for datagrams to the host only: each
  // family loses its own share.
  std::vector<Loss> Losses;
  // Routers that refuse to pass on datagrams for the host and answer them
  // with a destination-unreachable instead (see RoutedPath::Reject).
  struct Refusal {
    int Router = 0;
    std::string IcmpType;  // nft's name: admin-prohibited, host-unreachable, net-unreachable, ...
    std::string Icmpv6Type = {};  // nft's ICMPv6 name; empty: IcmpType's counterpart
  };
  std::vector<Refusal> Rejects;
};

// A host behind a chain of routers, each in a namespace of its own (see the
// plan at the top): the client is this process's namespace, which reaches
// the path's block through router 1 only, and no namespace of the path has a
// route off the machine, in either family. Routers forward both families
// (net.ipv4.ip_forward=1, net.ipv6.conf.all.forwarding=1) and answer every
// expired datagram: no per-destination limit (net.ipv4.icmp_ratelimit=0,
// net.ipv6.icmp.ratelimit=0) and a namespace-wide allowance of ICMP errors
// (net.ipv4.icmp_msgs_per_sec and _burst, which count ICMPv6 too) far above
// what a test sends, where the kernel keeps it per namespace; the host the
// same. Silent routers, loss and refusals are nftables rules (inet tables,
// so both families) in the router's namespace. Only usable in an isolated process; several may exist at once.
// Failures to set up raise std::runtime_error and leave nothing behind;
// destroying it removes every namespace of the path and its links.
class RoutedPath {
public:
  static constexpr int MaxRouters = 63;  // the /30 links of one /24

  explicit RoutedPath(const RoutedPathOptions& AOptions = {});
  ~RoutedPath();
  RoutedPath(const RoutedPath&) = delete;
  RoutedPath& operator=(const RoutedPath&) = delete;

  // The host's address, 198.19.<k>.<4n+2>.
  const std::string& HostAddress() const { return FHost->Address(); }
  // Our end of the first link, 198.19.<k>.1: the source of our probes.
  const std::string& LocalAddress() const { return FLocalAddress; }
  // Each router's address on its link towards the client, in hop order
  // (router i: 198.19.<k>.<4i-2>): the source of its time-exceeded messages.
  const std::vector<std::string>& RouterAddresses() const { return FRouterAddresses; }
  // The same in IPv6: the host fd00:198:19:<k>:<n>::2, our end
  // fd00:198:19:<k>::1, router i fd00:198:19:<k>:<i-1>::2 (i-1 in
  // hexadecimal), each in the kernel's short text form.
  const std::string& HostAddress6() const { return FHost->Address6(); }
  const std::string& LocalAddress6() const { return FLocalAddress6; }
  const std::vector<std::string>& RouterAddresses6() const { return FRouterAddresses6; }
  // The router namespaces in hop order, and the host's.
  const std::vector<std::string>& RouterNamespaces() const { return FRouterNamespaces; }
  const std::string& HostNamespace() const { return FHost->Namespace(); }

  // See PeerHost::NextRequest and NextRequest6; always nothing for a kernel host.
  std::optional<std::vector<uint8_t>> NextRequest(int AMs) { return FHost->NextRequest(AMs); }
  std::optional<std::vector<uint8_t>> NextRequest6(int AMs) { return FHost->NextRequest6(AMs); }

  // From now on router ARouter (from 1) answers every datagram for the host
  // that it would pass on with the destination-unreachable AIcmpType (nft's
  // name, e.g. "admin-prohibited", "host-unreachable"), sent from its address
  // towards the client; an expired datagram still gets its time-exceeded
  // first. IPv6 datagrams get the ICMPv6 destination-unreachable AIcmpv6Type
  // (nft's name: no-route, admin-prohibited, addr-unreachable,
  // port-unreachable, policy-fail, reject-route), by default AIcmpType's
  // counterpart: net-unreachable no-route, host-unreachable
  // addr-unreachable, port-unreachable itself, and the three kinds of
  // prohibited admin-prohibited. Replaces what the router refused with
  // before. Raises std::runtime_error when nft fails, std::invalid_argument
  // for a router or type that is none, or an AIcmpType without counterpart
  // and no AIcmpv6Type.
  void Reject(int ARouter, const std::string& AIcmpType, const std::string& AIcmpv6Type = "");
  // The router passes datagrams for the host on again.
  void StopRejecting(int ARouter);

private:
  void Build(const RoutedPathOptions& AOptions, const std::string& ABlock);
  void Destroy() noexcept;

  std::string FLocalAddress;
  std::vector<std::string> FRouterAddresses;
  std::string FLocalAddress6;
  std::vector<std::string> FRouterAddresses6;
  std::vector<std::string> FRouterNamespaces;
  std::unique_ptr<PeerHost> FHost;
};

}  // namespace testnet
