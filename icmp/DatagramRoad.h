// The datagram road: where the system refuses this process a raw socket but
// allows it ICMP datagram sockets (net.ipv4.ping_group_range), one stands in
// for the raw socket. Its descriptor is waited on, sent on and closed as the
// raw road's; what differs is who writes the identifier and what a receive
// sees, and the receive hands the messages up in the form a raw socket gives
// them, IPv4 header first. (The helper road is HelperRoad.h.)
#pragma once

#include <cstdint>
#include <string>

#include "RawRoad.h"

class TDatagramRoad final : public TRawRoad {
public:
  static const TDatagramRoad& Road();

  // An ICMP datagram socket (socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP)),
  // bound so that its requests carry AEchoId as identifier where that number
  // is free; set up to tell time to live, destination and ICMP errors. -1
  // with VError when the system refuses it.
  static int Open(uint16_t AEchoId, int& VError);

  // The identifier that the socket's requests carry: the kernel writes its
  // bound port into every request it sends.
  bool EchoIdOf(int AChannel, uint16_t& VId) const override;

  // One message, as a raw socket would have delivered it: an echo reply (or
  // anything the kernel passes us) behind an IPv4 header built from what the
  // system told; or, when an ICMP error message for our request waits in the
  // socket's error queue, that message rebuilt: IPv4 header, ICMP error
  // header, and the request it quotes behind an IPv4 header rebuilt from our
  // own. A message longer than ABuffer is the socket error 10040.
  int32_t RecvFrom(int AChannel, TIdBytes& ABuffer, std::string& VIP) const override;

private:
  TDatagramRoad() = default;
};

// The datagram road in IPv6: an ICMPv6 datagram socket (the same
// ping_group_range allows it). Its answers come as the raw ICMPv6 road
// hands them up: the message alone, its sender, destination and hop limit
// beside it; an ICMP error about our request, which waits in the socket's
// error queue, rebuilt as the router sent it: ICMPv6 error header, then the
// IPv6 header of our request and the request itself.
class TDatagramRoad6 final : public TRawRoad6 {
public:
  static const TDatagramRoad6& Road();
  static int Open(uint16_t AEchoId, int& VError);

  bool EchoIdOf(int AChannel, uint16_t& VId) const override;
  int32_t ReceiveMsg(int AChannel, TIdBytes& ABuffer, TIdPacketInfo& VInfo) const override;

private:
  TDatagramRoad6() = default;
};
