// The roads an echo request takes to the wire, told apart by value.
//
// A raw ICMP socket where the system grants this process one; an ICMP
// datagram socket standing in for it where the system allows those to our
// group; a session with the helper that holds the right, where neither is
// ours. Each road is one object with the operations its sockets need (a
// table of functions), and an open socket is the road together with its
// channel: a descriptor, or a helper session's number. Which road a socket
// takes is decided once, where the socket service opens it
// (TIdStack::OpenSocket); nothing above the socket handle tells them apart,
// since every road hands its answers up as a raw socket delivers them, IPv4
// header first.
#pragma once

#include <cstdint>
#include <string>

#include "IdGlobal.h"

class TWaitLimit;
class TIdPacketInfo;

class TIcmpRoad {
public:
  virtual ~TIcmpRoad() = default;

  // Where the road decides the echo identifier itself: true, with it in VId,
  // which holds the one the caller wants on the way in.
  virtual bool EchoIdOf(int AChannel, uint16_t& VId) const;
  virtual void SetTTL(int AChannel, int AValue) const = 0;
  // True as soon as a datagram can be read; negative waits without limit.
  // ALimit (if any) can end the wait earlier: false then, as on a time-out.
  virtual bool Readable(int AChannel, int32_t AMSec, const TWaitLimit* ALimit) const = 0;
  // One datagram into ABuffer, whose length is the most it may take: socket
  // error 10040 when the datagram is longer.
  virtual int32_t RecvFrom(int AChannel, TIdBytes& ABuffer, std::string& VIP) const = 0;
  // IPv6: one ICMPv6 message into ABuffer (the system hands up no IPv6
  // header), its sender, destination and hop limit into VInfo; socket
  // error 10040 when the message is longer than ABuffer. An IPv4 road
  // refuses it.
  virtual int32_t ReceiveMsg(int AChannel, TIdBytes& ABuffer, TIdPacketInfo& VInfo) const;
  virtual void SendTo(int AChannel, const TIdBytes& ABuffer, const std::string& AIP, uint16_t APort) const = 0;
  virtual void Close(int AChannel) const = 0;

protected:
  TIcmpRoad() = default;
  TIcmpRoad(const TIcmpRoad&) = delete;
  TIcmpRoad& operator=(const TIcmpRoad&) = delete;
};

// One open socket of the service: its road and its channel on that road.
struct TIcmpSocket {
  const TIcmpRoad* Road = nullptr;
  int Channel = -1;
  bool IsOpen() const { return Road != nullptr; }
};
