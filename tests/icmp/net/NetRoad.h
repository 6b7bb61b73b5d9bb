// The road by which a network suite's ICMP socket comes, chosen per run of
// the suite (--road=raw|helper|datagram), and the isolated network that every
// test of the run shares: the same tests run over each road.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "HelperCopy.h"
#include "HelperRoad.h"
#include "TestNetwork.h"

namespace netroad {

inline std::string GIsolationFailure;

// The road by which the client gets its ICMP socket in this run of the
// suite (--road=...): the same tables run over each.
//   raw       this process opens raw sockets itself (it holds CAP_NET_RAW)
//   helper    it holds no CAP_NET_RAW and datagram sockets are closed to
//             it; the helper that holds the right pings for it
//   datagram  it holds no CAP_NET_RAW and no helper is there; the namespace
//             allows ICMP datagram sockets (net.ipv4.ping_group_range)
enum class TRoad { Raw, Helper, Datagram };
inline TRoad GRoad = TRoad::Raw;

// Drops CAP_NET_RAW from the calling process's effective and permitted sets.
// Programs it starts as root get it back from the bounding set: the test
// peers and the helper keep their right.
inline bool DropNetRaw() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_NET_RAW)].effective &= ~CAP_TO_MASK(CAP_NET_RAW);
  data[CAP_TO_INDEX(CAP_NET_RAW)].permitted &= ~CAP_TO_MASK(CAP_NET_RAW);
  return syscall(SYS_capset, &header, data) == 0;
}

inline bool WriteFile(const char* APath, const std::string& AText) {
  FILE* f = std::fopen(APath, "w");
  if (!f) return false;
  const bool written = std::fputs(AText.c_str(), f) >= 0;
  return std::fclose(f) == 0 && written;
}

inline std::unique_ptr<THelperCopy> GHelper;

class IsolatedNetwork : public testing::Environment {
public:
  // Before any test and only when tests run (not when they are listed).
  void SetUp() override {
    if (!testnet::EnterIsolatedNamespace(GIsolationFailure)) return;
    // Only this run's road may answer: no helper but in the helper run, and
    // there a copy where the program agrees to run it, whatever folder the
    // build tree is in.
    if (GRoad == TRoad::Helper) {
      GHelper = std::make_unique<THelperCopy>(QUENVAR_ICMP_HELPER_PATH, false);
      if (!GHelper->Ready()) GIsolationFailure = GHelper->Why();
    }
    THelperRoad::SetHelperPath(GRoad == TRoad::Helper ? GHelper->Path() : "");
    if (GRoad == TRoad::Datagram &&
        !WriteFile("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"))
      GIsolationFailure = "cannot allow ICMP datagram sockets in the test namespace";
    if (GRoad != TRoad::Raw && !DropNetRaw()) GIsolationFailure = "cannot drop CAP_NET_RAW";
  }
};

// Takes --road=... from the arguments (before GoogleTest reads them).
inline void TakeRoadArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--road=helper") GRoad = TRoad::Helper;
    if (arg == "--road=datagram") GRoad = TRoad::Datagram;
  }
}

}  // namespace netroad
