// Raw socket endpoint: owns one socket handle, opens a raw IP socket on first
// use, sends byte buffers as single datagrams and receives single datagrams
// within a time-out. It knows nothing of ICMP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IdStack.h"

class TIdRawBase : public TIdComponent {
public:
  TIdRawBase();
  ~TIdRawBase() override;

  // Opens the socket (raw, Protocol, time to live 128) when none is open.
  TIdSocketHandle& Binding();

  const std::string& Host() const { return FHost; }
  virtual void SetHost(const std::string& AValue);
  int32_t ReceiveTimeout() const { return FReceiveTimeout; }
  void SetReceiveTimeout(int32_t AValue) { FReceiveTimeout = AValue; }
  const TIdPacketInfo& PacketInfo() const { return *FPkt; }

  // Receives one datagram into VBuffer (its length is the most one datagram
  // may have). ATimeOut < 0 means ReceiveTimeout. Returns the byte count, 0
  // when nothing arrived in time or VBuffer is empty.
  int32_t ReceiveBuffer(TIdBytes& VBuffer, int32_t ATimeOut = -1);

  // Receives one datagram whole, whatever its length: VDatagram is made
  // large enough for any IPv4 datagram, and the datagram's own length is
  // returned (0 when nothing arrived in time). ATimeOut as ReceiveBuffer.
  int32_t ReceiveDatagram(TIdBytes& VDatagram, int32_t ATimeOut = -1);

  // A limit that another thread may put on this endpoint's waits (see
  // TWaitLimit); nullptr for none. Not owned.
  const TWaitLimit* WaitLimit() const { return FWaitLimit; }
  void SetWaitLimit(const TWaitLimit* AValue) { FWaitLimit = AValue; }

  virtual void Send(const std::string& AData, const IIdTextEncoding* AByteEncoding = nullptr);
  virtual void Send(const TIdBytes& AData);
  virtual void Send(const std::string& AHost, uint16_t APort, const std::string& AData,
                    const IIdTextEncoding* AByteEncoding = nullptr);
  virtual void Send(const std::string& AHost, uint16_t APort, const TIdBytes& ABuffer);

protected:
  std::unique_ptr<TIdSocketHandle> FBinding;
  std::string FHost;
  uint16_t FPort = 0;
  int32_t FReceiveTimeout = 0;
  int32_t FProtocol = 255;  // raw IP
  int32_t FProtocolIPv6 = 0;
  int32_t FTTL = 128;
  std::unique_ptr<TIdPacketInfo> FPkt;
  const TWaitLimit* FWaitLimit = nullptr;

private:
  int32_t ReceiveInto(TIdBytes& VBuffer, int32_t ATimeOut);
};

// The longest IPv4 datagram: 65535 bytes with its header.
inline constexpr size_t MaxIPv4Datagram = 65535;
