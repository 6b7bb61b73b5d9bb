// The raw road: a raw ICMP socket of this process's own, which needs the
// right to it (CAP_NET_RAW). It sees every ICMP message of the machine;
// telling ours apart is EchoMatch's work.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include "IcmpRoad.h"

class TRawRoad : public TIcmpRoad {
public:
  static const TRawRoad& Road();

  // A socket of ASocketType (raw, for the echo client) and AProtocol: its
  // descriptor, or -1 with VError (errno).
  static int Open(int ASocketType, int AProtocol, int& VError);

  void SetTTL(int AChannel, int AValue) const override;
  bool Readable(int AChannel, int32_t AMSec, const TWaitLimit* ALimit) const override;
  int32_t RecvFrom(int AChannel, TIdBytes& ABuffer, std::string& VIP) const override;
  void SendTo(int AChannel, const TIdBytes& ABuffer, const std::string& AIP, uint16_t APort) const override;
  void Close(int AChannel) const override;

protected:
  TRawRoad() = default;
};

// The raw road in IPv6: a raw ICMPv6 socket, filtered to what may answer
// an echo request (without the filter our own request would come back
// first on loopback), telling the hop limit and destination of what
// arrives. The kernel writes the checksum of what goes out.
class TRawRoad6 : public TRawRoad {
public:
  static const TRawRoad6& Road();
  static int Open(int& VError);

  void SetTTL(int AChannel, int AValue) const override;
  int32_t RecvFrom(int AChannel, TIdBytes& ABuffer, std::string& VIP) const override;
  int32_t ReceiveMsg(int AChannel, TIdBytes& ABuffer, TIdPacketInfo& VInfo) const override;
  void SendTo(int AChannel, const TIdBytes& ABuffer, const std::string& AIP, uint16_t APort) const override;

protected:
  TRawRoad6() = default;
};

// What the IPv6 roads share: an address text, with a zone where it is
// scoped, as a socket address; false when it is no IPv6 address.
bool IPv6SocketAddress(const std::string& AIP, struct sockaddr_in6& VAddress);
// The options that make an ICMPv6 socket tell each message's hop limit and
// destination: 0, or the errno.
int AskForHopLimitAndDestination(int ASocket);
// What every road's receive shares: one datagram of ASocket (with AFlags)
// into AData, its sender into AFrom and its ancillary data into AControl,
// tried again after a signal. VMsg keeps the header (which points at AData)
// for the reading of the ancillary data. The datagram's length (its whole
// length with MSG_TRUNC), or -1 with errno.
ssize_t ReceiveMessage(int ASocket, struct iovec& AData, void* AFrom, socklen_t AFromLength, void* AControl,
                       size_t AControlLength, int AFlags, struct msghdr& VMsg);
// One datagram to ATo, whole, tried again after a signal:
// EIdPackageSizeTooBig when it is too long for the path, EIdNotAllBytesSent
// when it went out cut short, EIdSocketError for any other failure.
void SendWhole(int ASocket, const TIdBytes& ABuffer, const struct sockaddr* ATo, socklen_t ALength);
// One ICMPv6 message of ASocket (with AFlags) into ABuffer, its sender,
// destination and hop limit into VInfo: its whole length, or -1 with errno.
int32_t ReceiveIcmp6(int ASocket, TIdBytes& ABuffer, TIdPacketInfo& VInfo, int AFlags);
