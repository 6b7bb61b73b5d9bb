// The raw endpoint with the settings the window configures.
#pragma once

#include "IdRawBase.h"

// Protocol numbers are read when Binding opens the socket, so later changes wait for the next
// opening; the port applies from the next send that uses FPort.
class TIdRawClient : public TIdRawBase {
public:
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t AValue) { FPort = AValue; }
  int32_t Protocol() const { return FProtocol; }
  void SetProtocol(int32_t AValue) { FProtocol = AValue; }
  int32_t ProtocolIPv6() const { return FProtocolIPv6; }
  void SetProtocolIPv6(int32_t AValue) { FProtocolIPv6 = AValue; }
  TIdIPVersion IPVersion() const { return FBinding->IPVersion(); }
  // Throws if a socket is open and the version differs.
  void SetIPVersion(TIdIPVersion AValue) { FBinding->SetIPVersion(AValue); }
};
