// The helper road: where the system refuses this process a raw socket and
// ICMP datagram sockets are closed to it, the helper quenvar-netcheck-icmp,
// which alone carries the right, sends our echo requests and passes back the
// answers to them (icmp/helper/ProbeProtocol.h). Its socket never comes to
// us: a "socket" of this road is a session with one helper process.
//
// Sessions are kept for the process's life. Opening a socket takes an idle
// session (or starts a helper) and drops whatever it still holds, so no
// stale answer reaches the next ping; closing gives the session back. Two
// echo clients pinging at once hold a session each. A session serves both
// families; the road of an IPv6 socket (Road6) sends IPv6 requests on it and
// hands up its ICMPv6 answers as the raw ICMPv6 road does.
#pragma once

#include <cstdint>
#include <string>

#include "IcmpRoad.h"

class THelperRoad final : public TIcmpRoad {
public:
  static const THelperRoad& Road();
  static const THelperRoad& Road6();

  // The helper this program may run, by the rule of ProgramFiles.h: an
  // installed program only the installed helper, any other copy only the
  // one beside itself. Empty when there is no such file. Tests may name
  // another with SetHelperPath; every start checks the file first
  // (OpenSafely).
  static std::string HelperPath();
  static void SetHelperPath(const std::string& APath);
  // True when this is the installed program and its helper is the
  // installed, root-owned one: the only helper an administrator should be
  // told to give the right to.
  static bool InstalledHelperInPlace();

  // A session for one socket of this road: its number (0 or more), or -1
  // with the reason in VError (an errno value: ENOENT without a helper,
  // EPERM when the helper holds no right, ...). A helper that could not
  // start or serve is tried again only after a few seconds: a run pings 100
  // times a second. AIPv6: a session for IPv6, which a helper on a machine
  // without IPv6 cannot give (VError: why its ICMPv6 socket failed).
  static int Open(int& VError, bool AIPv6 = false);
  // Gives the session back for the next socket of this road.
  void Close(int ASession) const override;

  // The run's own identifier when VId is it, else the one the helper drew
  // at random for the path test: a session never picks one of its own.
  bool EchoIdOf(int ASession, uint16_t& VId) const override;
  void SetTTL(int ASession, int AValue) const override;
  // Sends one ICMP message through the helper; raises the socket error that
  // a raw socket's send would have given, or the helper's refusal.
  void SendTo(int ASession, const TIdBytes& AMessage, const std::string& AIP, uint16_t APort) const override;
  // True as soon as a forwarded datagram can be taken.
  bool Readable(int ASession, int32_t AMSec, const TWaitLimit* ALimit) const override;
  // The next forwarded datagram, IPv4 header first (IPv6: the ICMPv6 message).
  int32_t RecvFrom(int ASession, TIdBytes& ABuffer, std::string& VFromIP) const override;
  // IPv6: the next forwarded ICMPv6 message, with its sender, destination
  // and hop limit as the helper's socket told them.
  int32_t ReceiveMsg(int ASession, TIdBytes& ABuffer, TIdPacketInfo& VInfo) const override;

private:
  explicit THelperRoad(uint8_t AFamily) : FFamily(AFamily) {}
  static int OpenSession(int& VError);

  uint8_t FFamily;  // probeprotocol::FamilyIPv4 or FamilyIPv6
};
