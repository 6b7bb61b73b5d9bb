// The check every test peer program makes before it serves: that it runs in
// one of our peer namespaces, not in the machine's own.
#pragma once

// glibc's net/if.h first: the kernel headers then leave out what it defines.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace testnet {

// Our peer namespaces hold loopback and veth links and no default route, in
// either family. The machine's own namespace has a real interface or a way
// out; we keep off it.
inline bool InTestNamespace(std::string& VWhy) {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // heading
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    fields >> iface >> destination;
    if (destination == "00000000") {
      VWhy = "it has a default route (via " + iface + ")";
      return false;
    }
  }
  std::ifstream routes6("/proc/net/ipv6_route");
  while (std::getline(routes6, line)) {
    std::istringstream fields(line);
    std::string destination, length, source, sourceLength, next, metric, refs, use, flags, iface;
    if (!(fields >> destination >> length >> source >> sourceLength >> next >> metric >> refs >> use >> flags >> iface))
      continue;
    // Every namespace keeps an unreachable ::/0 on loopback: a reject route, no way out.
    constexpr unsigned long Reject = 0x0200;
    if (length == "00" && (std::stoul(flags, nullptr, 16) & Reject) == 0) {
      VWhy = "it has an IPv6 default route (via " + iface + ")";
      return false;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    VWhy = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  std::ifstream dev("/proc/net/dev");
  bool ok = true;
  while (ok && std::getline(dev, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    std::istringstream nameField(line.substr(0, colon));
    std::string name;
    nameField >> name;
    if (name == "lo") continue;
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    req.ifr_data = reinterpret_cast<char*>(&info);
    if (ioctl(fd, SIOCETHTOOL, &req) != 0 || std::strcmp(info.driver, "veth") != 0) {
      VWhy = "its interface " + name + " is not a veth link";
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace testnet
