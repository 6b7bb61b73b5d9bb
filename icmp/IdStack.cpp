#include "IdStack.h"

#include <arpa/inet.h>
#include <cerrno>
#include <pthread.h>

#include <mutex>

namespace {
std::unique_ptr<TIdStack> GStack;
int GStackUsage = 0;
// Guards the count and the service it creates and frees. Held across a fork,
// so that a child never starts with a count that its service does not match
// yet (a component made on another thread at that moment).
std::mutex GStackLock;
void LockStackForFork() { GStackLock.lock(); }
void UnlockStackAfterFork() { GStackLock.unlock(); }
[[maybe_unused]] const bool GStackForkSafe =
    pthread_atfork(LockStackForFork, UnlockStackAfterFork, UnlockStackAfterFork) == 0;
}  // namespace

void TIdStack::IncUsage() {
  std::lock_guard<std::mutex> guard(GStackLock);
  if (GStackUsage == 0) GStack = CreatePlatformStack();
  ++GStackUsage;  // only once the service exists
}

void TIdStack::DecUsage() {
  std::lock_guard<std::mutex> guard(GStackLock);
  if (GStackUsage > 0 && --GStackUsage == 0) GStack.reset();
}

TIdStack& TIdStack::Instance() {
  if (!GStack) throw EIdException("The socket service is not in use.");
  return *GStack;
}

int TIdStack::UsageCount() {
  std::lock_guard<std::mutex> guard(GStackLock);
  return GStackUsage;
}

uint16_t TIdStack::CalcCheckSum(const TIdBytes& AData) {
  // Words are summed in host order; stored back in host order they give the
  // RFC 1071 checksum in network order.
  uint32_t sum = 0;
  size_t n = AData.size();
  size_t i = 0;
  // A 32-bit sum cannot overflow before 2^16 words; fold as we go for longer buffers.
  while (n > 1) {
    sum += static_cast<uint32_t>(AData[i]) | (static_cast<uint32_t>(AData[i + 1]) << 8);
    if (sum & 0x80000000u) sum = (sum & 0xFFFFu) + (sum >> 16);
    i += 2;
    n -= 2;
  }
  if (n == 1) sum += AData[i];
  sum = (sum >> 16) + (sum & 0xFFFFu);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum & 0xFFFFu);
}

uint32_t TIdStack::NetworkToHost(uint32_t AValue) { return ntohl(AValue); }
uint16_t TIdStack::NetworkToHost(uint16_t AValue) { return ntohs(AValue); }

void TIdPacketInfo::Reset() { *this = TIdPacketInfo(); }

TIdSocketHandle::TIdSocketHandle() = default;

TIdSocketHandle::~TIdSocketHandle() {
  try {
    CloseSocket();
  } catch (...) {
  }
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion AValue) {
  if (AValue == FIPVersion) return;
  if (HandleAllocated()) throw EIdCannotSetIPVersionWhenConnected();
  FIPVersion = AValue;
}

void TIdSocketHandle::AllocateSocket(int ASocketType, int AProtocol) {
  AllocateSocket(ASocketType, AProtocol, static_cast<uint16_t>(CurrentProcessId() & 0xFFFF));
}

void TIdSocketHandle::AllocateSocket(int ASocketType, int AProtocol, uint16_t AEchoId) {
  CloseSocket();
  FSocket = TIdStack::Instance().OpenSocket(ASocketType, AProtocol, FIPVersion, AEchoId);
}

const TIcmpSocket& TIdSocketHandle::Open() const {
  if (!FSocket.IsOpen()) throw EIdSocketError::System(EBADF);
  return FSocket;
}

bool TIdSocketHandle::EchoIdOf(uint16_t& VId) const { return Open().Road->EchoIdOf(FSocket.Channel, VId); }

void TIdSocketHandle::SetTTL(int AValue) { Open().Road->SetTTL(FSocket.Channel, AValue); }

bool TIdSocketHandle::Readable(int32_t AMSec, const TWaitLimit* ALimit) {
  return Open().Road->Readable(FSocket.Channel, AMSec, ALimit);
}

int32_t TIdSocketHandle::RecvFrom(TIdBytes& ABuffer, std::string& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) {
  const int32_t length = Open().Road->RecvFrom(FSocket.Channel, ABuffer, VIP);
  VPort = 0;  // ICMP has no ports
  VIPVersion = FIPVersion;
  return length;
}

int32_t TIdSocketHandle::ReceiveMsg(TIdBytes& ABuffer, TIdPacketInfo& VInfo) {
  return Open().Road->ReceiveMsg(FSocket.Channel, ABuffer, VInfo);
}

void TIdSocketHandle::SendTo(const std::string& AIP, uint16_t APort, const TIdBytes& ABuffer,
                             TIdIPVersion AIPVersion) {
  if (AIPVersion != FIPVersion) throw EIdIPVersionUnsupported();
  Open().Road->SendTo(FSocket.Channel, ABuffer, AIP, APort);
}

void TIdSocketHandle::CloseSocket() {
  if (!FSocket.IsOpen()) return;
  const TIcmpSocket socket = FSocket;
  FSocket = TIcmpSocket();
  socket.Road->Close(socket.Channel);
}
