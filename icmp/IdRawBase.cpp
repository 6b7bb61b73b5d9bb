/*
 * Sends and receives single datagrams over a socket that Binding opens on first use. The Send
 * overloads funnel into the one taking host, port and bytes, while both receive methods end in
 * ReceiveInto, which also records the sender in FPkt.
 */
#include "IdRawBase.h"

TIdRawBase::TIdRawBase()
    : FBinding(std::make_unique<TIdSocketHandle>()), FPkt(std::make_unique<TIdPacketInfo>()) {
  FBinding->SetIPVersion(Id_IPv4);
}

TIdRawBase::~TIdRawBase() {
  // The handle closes its socket; the inherited part then gives back the stack.
  FBinding.reset();
  FPkt.reset();
}

TIdSocketHandle& TIdRawBase::Binding() {
  if (!FBinding->HandleAllocated()) {
    // (The IPv6 roads ask for the packet information and hop limit of
    // what they receive themselves.)
    FBinding->AllocateSocket(Id_SOCK_RAW, FBinding->IPVersion() == Id_IPv6 ? FProtocolIPv6 : FProtocol);
    // The handle throws without an open socket, so the time to live can only follow
    // AllocateSocket.
    FBinding->SetTTL(FTTL);
  }
  return *FBinding;
}

void TIdRawBase::SetHost(const std::string& AValue) { FHost = AValue; }

int32_t TIdRawBase::ReceiveBuffer(TIdBytes& VBuffer, int32_t ATimeOut) {
  if (ATimeOut < 0) ATimeOut = FReceiveTimeout;
  // Returns before Binding, so an empty buffer opens no socket.
  if (VBuffer.empty()) return 0;
  return ReceiveInto(VBuffer, ATimeOut);
}

int32_t TIdRawBase::ReceiveDatagram(TIdBytes& VDatagram, int32_t ATimeOut) {
  if (ATimeOut < 0) ATimeOut = FReceiveTimeout;
  // One byte more than the longest datagram, so that the platform never
  // finds one too long for it.
  if (VDatagram.size() <= MaxIPv4Datagram) VDatagram.resize(MaxIPv4Datagram + 1);
  return ReceiveInto(VDatagram, ATimeOut);
}

// A time-out returns 0 and leaves FPkt describing the previous datagram.
int32_t TIdRawBase::ReceiveInto(TIdBytes& VBuffer, int32_t ATimeOut) {
  TIdSocketHandle& binding = Binding();
  if (!binding.Readable(ATimeOut, FWaitLimit)) return 0;
  if (binding.IPVersion() == Id_IPv6) return binding.ReceiveMsg(VBuffer, *FPkt);
  std::string ip;
  uint16_t port = 0;
  TIdIPVersion version = Id_IPv4;
  const int32_t count = binding.RecvFrom(VBuffer, ip, port, version);
  // Reset comes after RecvFrom, so a throwing receive keeps the old details; on this IPv4 path
  // DestIP and TTL stay at their defaults.
  FPkt->Reset();
  FPkt->SourceIP = ip;
  FPkt->SourcePort = port;
  FPkt->SourceIPVersion = version;
  FPkt->DestIPVersion = version;
  return count;
}

void TIdRawBase::Send(const std::string& AData, const IIdTextEncoding* AByteEncoding) {
  const IIdTextEncoding& enc = AByteEncoding ? *AByteEncoding : AsciiEncoding();
  Send(enc.GetBytes(AData));
}

void TIdRawBase::Send(const TIdBytes& AData) { Send(FHost, FPort, AData); }

void TIdRawBase::Send(const std::string& AHost, uint16_t APort, const std::string& AData,
                      const IIdTextEncoding* AByteEncoding) {
  const IIdTextEncoding& enc = AByteEncoding ? *AByteEncoding : AsciiEncoding();
  Send(AHost, APort, enc.GetBytes(AData));
}

void TIdRawBase::Send(const std::string& AHost, uint16_t APort, const TIdBytes& ABuffer) {
  // Resolving first means a failed look-up throws before any socket is opened. FWaitLimit does not
  // bound this look-up.
  const std::string ip = TIdStack::Instance().ResolveHost(AHost, FBinding->IPVersion());
  TIdSocketHandle& binding = Binding();
  binding.SendTo(ip, APort, ABuffer, binding.IPVersion());
}
