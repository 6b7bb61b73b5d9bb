// The socket service: one process-wide TIdStack, taken and given back by the
// components through use counting, and the socket handle it serves.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "IcmpRoad.h"
#include "IdGlobal.h"

using TIdStackSocketHandle = uintptr_t;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = ~static_cast<TIdStackSocketHandle>(0);
inline constexpr int Id_SOCK_RAW = 3;

#include "WaitLimit.h"

class TIdStack {
public:
  virtual ~TIdStack() = default;

  // Use counting: the first IncUsage creates the service, the last DecUsage frees it.
  static void IncUsage();
  static void DecUsage();
  static TIdStack& Instance();  // only valid while someone holds a use
  static int UsageCount();

  // Internet checksum (RFC 1071) over the whole of AData.
  virtual uint16_t CalcCheckSum(const TIdBytes& AData);
  // Writes the checksum of all of VBuffer at AOffset (low byte first). s, AIP
  // and APort matter only for the IPv6 pseudo-header, which is not served.
  virtual void WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, int32_t AOffset,
                             const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion) = 0;

  // Id_IPv4: "LOCALHOST" in any case gives 127.0.0.1, an IPv4 address text
  // gives itself, any other name goes to the system resolver, through the
  // process's name cache (ResolveCache.h). Id_IPv6: "LOCALHOST" gives ::1,
  // an IPv6 address text (brackets and a zone allowed) its short form, a
  // name its first IPv6 address. Failure: EIdSocketError.
  virtual std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion) = 0;
  // The same, within ALimit: a look-up still under way when the limit passes
  // is left to finish on its own (the name cache still keeps its answer)
  // and EWaitLimited is raised. Without a
  // limit (nullptr) it is ResolveHost above.
  virtual std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion, const TWaitLimit* ALimit) = 0;
  // AHost's address in whichever family it has, that family in VIPVersion:
  // an IPv4 address text gives itself, an IPv6 one (with or without
  // brackets, with a zone where it is scoped) its short form (RFC 5952);
  // "LOCALHOST" 127.0.0.1; a name its first IPv4 address where it has one,
  // else its first IPv6 address. Within ALimit, as ResolveHost.
  virtual std::string ResolveHostOfAnyFamily(const std::string& AHost, TIdIPVersion& VIPVersion,
                                             const TWaitLimit* ALimit) = 0;
  // The name that AAddress (an IPv4 address text) has in reverse look-up
  // (PTR), through the process's name cache like every look-up. Failure,
  // also for an address without a name: EIdSocketError.
  virtual std::string ReverseName(const std::string& AAddress) = 0;
  // Drops what the name cache holds for AHost, so that its next use looks it
  // up afresh. Any thread; no use of the service needed.
  static void ForgetHost(const std::string& AHost);

  static uint32_t NetworkToHost(uint32_t AValue);
  static uint16_t NetworkToHost(uint16_t AValue);

  // Opens the socket a handle asks for and chooses its road, the one place
  // that does (IcmpRoad.h): a raw socket where the system grants one; where
  // it refuses a raw ICMP socket, an ICMP datagram socket where our group
  // may have one, else a session with the helper. AEchoId: the identifier
  // the socket's echo requests are to carry, for a road that writes its own
  // (the datagram socket takes it where it is free).
  virtual TIcmpSocket OpenSocket(int ASocketType, int AProtocol, TIdIPVersion AIPVersion, uint16_t AEchoId) = 0;

protected:
  TIdStack() = default;
};

// Made by the platform file (IdStackPosix.cpp).
std::unique_ptr<TIdStack> CreatePlatformStack();

// Details of the last received datagram.
class TIdPacketInfo {
public:
  void Reset();

  std::string SourceIP;
  uint16_t SourcePort = 0;
  TIdIPVersion SourceIPVersion = Id_IPv4;
  std::string DestIP;
  uint16_t DestPort = 0;
  TIdIPVersion DestIPVersion = Id_IPv4;
  uint32_t DestIF = 0;
  uint8_t TTL = 0;
  // The sender's address as the wire carried it (IPv6: 16 bytes), for the
  // rule that tells our answers.
  std::array<uint8_t, 16> SourceWire{};
};

// One OS socket, opened on demand and closed on request or destruction: a
// road and its channel on it, through which every operation goes.
class TIdSocketHandle {
public:
  TIdSocketHandle();
  ~TIdSocketHandle();
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

  // The channel (a descriptor, or a helper session's number).
  TIdStackSocketHandle Handle() const {
    return FSocket.IsOpen() ? static_cast<TIdStackSocketHandle>(FSocket.Channel) : Id_INVALID_SOCKET;
  }
  bool HandleAllocated() const { return FSocket.IsOpen(); }
  const TIcmpRoad* Road() const { return FSocket.Road; }

  TIdIPVersion IPVersion() const { return FIPVersion; }
  // Refused with EIdCannotSetIPVersionWhenConnected while a socket is open,
  // unless the value is the current one.
  void SetIPVersion(TIdIPVersion AValue);

  // For echo requests with the run's identifier, or with AEchoId.
  void AllocateSocket(int ASocketType, int AProtocol);
  void AllocateSocket(int ASocketType, int AProtocol, uint16_t AEchoId);
  // Where the socket decides the echo identifier itself: true, with that
  // identifier in VId, which holds the one the caller wants on the way in.
  // An ICMP datagram socket writes its own into every request; a helper
  // session keeps the wanted one when it serves it, else gives its own.
  bool EchoIdOf(uint16_t& VId) const;
  void SetTTL(int AValue);
  bool Readable(int32_t AMSec, const TWaitLimit* ALimit = nullptr);
  int32_t RecvFrom(TIdBytes& ABuffer, std::string& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion);
  // IPv6: one ICMPv6 message, with its sender, destination and hop limit.
  int32_t ReceiveMsg(TIdBytes& ABuffer, TIdPacketInfo& VInfo);
  void SendTo(const std::string& AIP, uint16_t APort, const TIdBytes& ABuffer, TIdIPVersion AIPVersion);
  void CloseSocket();

private:
  // The socket, open or not: every operation but opening needs it open.
  const TIcmpSocket& Open() const;

  TIcmpSocket FSocket;
  TIdIPVersion FIPVersion = Id_IPv4;
};

// Component base: holds one use of the socket service for its lifetime.
class TIdComponent {
public:
  TIdComponent() { TIdStack::IncUsage(); }
  virtual ~TIdComponent() { TIdStack::DecUsage(); }
  TIdComponent(const TIdComponent&) = delete;
  TIdComponent& operator=(const TIdComponent&) = delete;
};
