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
    if (FBinding->IPVersion() != Id_IPv4) throw EIdIPVersionUnsupported();  // IPv6 is not served
    FBinding->AllocateSocket(Id_SOCK_RAW, FProtocol);
    FBinding->SetTTL(FTTL);
  }
  return *FBinding;
}

void TIdRawBase::SetHost(const std::string& AValue) { FHost = AValue; }

int32_t TIdRawBase::ReceiveBuffer(TIdBytes& VBuffer, int32_t ATimeOut) {
  if (ATimeOut < 0) ATimeOut = FReceiveTimeout;
  if (VBuffer.empty()) return 0;
  TIdSocketHandle& binding = Binding();
  if (!binding.Readable(ATimeOut)) return 0;
  std::string ip;
  uint16_t port = 0;
  TIdIPVersion version = Id_IPv4;
  const int32_t count = binding.RecvFrom(VBuffer, ip, port, version);
  FPkt->Reset();
  FPkt->SourceIP = ip;
  FPkt->SourcePort = port;
  FPkt->SourceIPVersion = version;
  FPkt->DestIPVersion = version;
  return count;
}

void TIdRawBase::Send(const std::string& AData, const IIdTextEncoding* AByteEncoding) {
  const IIdTextEncoding& enc = AByteEncoding ? *AByteEncoding : IndyTextEncoding_ASCII();
  Send(enc.GetBytes(AData));
}

void TIdRawBase::Send(const TIdBytes& AData) { Send(FHost, FPort, AData); }

void TIdRawBase::Send(const std::string& AHost, uint16_t APort, const std::string& AData,
                      const IIdTextEncoding* AByteEncoding) {
  const IIdTextEncoding& enc = AByteEncoding ? *AByteEncoding : IndyTextEncoding_ASCII();
  Send(AHost, APort, enc.GetBytes(AData));
}

void TIdRawBase::Send(const std::string& AHost, uint16_t APort, const TIdBytes& ABuffer) {
  const std::string ip = TIdStack::Instance().ResolveHost(AHost, FBinding->IPVersion());
  TIdSocketHandle& binding = Binding();
  binding.SendTo(ip, APort, ABuffer, binding.IPVersion());
}
