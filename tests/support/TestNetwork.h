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
  void Create();
  void StartPeer(const std::vector<std::string>& AScript, bool AReportRequests);
  // A line from the peer's output within AMs; nothing on time-out or end.
  std::optional<std::string> ReadLine(int AMs);
  void Destroy() noexcept;

  int FIndex = 0;
  std::string FNamespace;
  std::string FAddress;
  std::string FLocalAddress;
  pid_t FPeerPid = -1;
  int FPeerOutput = -1;
  std::string FPending;  // peer output read but not yet taken as lines
};

}  // namespace testnet
