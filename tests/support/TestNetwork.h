// The test network of the network suites and benchmarks.
//
// A process first moves itself into a network namespace of its own that has
// nothing but loopback (EnterIsolatedNamespace), so nothing it sends can leave
// the machine. Test hosts are PeerHosts: peer namespaces joined to it by a
// veth pair, addressed from 198.18.0.0/15, answered by quenvar-icmp-peer
// running a script, or by the peer namespace's own kernel.
//
//   test namespace                      peer namespace qvt-<pid>-<n>
//   qvt<n>a 198.18.<n>.1/30  <--veth-->  qvt<n>b 198.18.<n>.2/30
//                                        quenvar-icmp-peer --report -- STEP...
//
// A process that looks names up also gives itself a resolver of its own
// (EnterIsolatedResolver), which asks only the DnsHost, a peer namespace
// where quenvar-dns-peer answers the names a test gives it:
//
//   qvtdns<k>a 198.19.53.1/30  <--veth-->  qvtdns<k>b 198.19.53.2/30
//                                           quenvar-dns-peer NAME=ADDRESS...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testnet {

// Moves the calling process (which must have no other thread yet) into a
// fresh network namespace with only loopback up and no route off the
// machine. False, with the reason in VReason, when that is not possible (for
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
  // Name of the peer namespace, qvt-<pid>-<n>.
  const std::string& Namespace() const { return FNamespace; }

  // The ICMP message (without IPv4 header) of the next echo request that the
  // peer program received, in arrival order; nothing when none comes within
  // AMs milliseconds. Always nothing for a KernelEcho host.
  std::optional<std::vector<uint8_t>> NextRequest(int AMs);

private:
  friend class DnsHost;
  // A peer namespace qvt-<pid>-<ATag>, joined by the veth pair qvt<ATag>a
  // (ours, ALocalAddress/30) and qvt<ATag>b (its, AAddress/30), where
  // ACommand runs (a program and its arguments) and says "ready" when it serves.
  PeerHost(const std::string& ATag, const std::string& ALocalAddress, const std::string& AAddress,
           const std::vector<std::string>& ACommand);
  // A line from the program's output within AMs; nothing on time-out or end.
  std::optional<std::string> ReadLine(int AMs);
  void Create(const std::string& ATag, const std::string& ALocalAddress, const std::string& AAddress);
  void StartProgram(const std::vector<std::string>& ACommand);
  void Destroy() noexcept;

  std::string FNamespace;
  std::string FAddress;
  std::string FLocalAddress;
  pid_t FPeerPid = -1;
  int FPeerOutput = -1;
  std::string FPending;  // peer output read but not yet taken as lines
};

// The quenvar-dns-peer program built with the suites.
const std::string& DnsPeerProgram();

struct DnsRecord {
  std::string Name;
  std::string Address;  // IPv4 address text
};

// The DNS server of a process whose resolver is isolated: quenvar-dns-peer
// in a peer namespace at ServerAddress, answering ARecords (and NXDOMAIN
// for any other name), each answer after ADelayMs. One at a time per
// process, since the resolver names that one address.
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

}  // namespace testnet
