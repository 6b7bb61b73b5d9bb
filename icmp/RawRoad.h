// The raw road: a raw ICMP socket of this process's own, which needs the
// right to it (CAP_NET_RAW). It sees every ICMP message of the machine;
// telling ours apart is EchoMatch's work.
#pragma once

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
