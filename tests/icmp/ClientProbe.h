// Opens the echo client's inner state to the suites, and builds datagrams
// as a raw IPv4 socket would deliver them (and ICMPv6 messages as a raw
// ICMPv6 socket does).
#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "IdIcmpClient.h"
#include "IdStack.h"

// The identifier that the crafted datagrams below carry for our requests.
inline constexpr uint16_t kProbeEchoId = 0x4242;
// The host a probe client has pinged: the source of the crafted answers.
inline constexpr std::array<uint8_t, 4> kProbePeer = {198, 18, 0, 2};
// The same in IPv6, fd00:198:18::2, and this machine's end, fd00:198:18::1.
inline constexpr std::array<uint8_t, 16> kProbePeer6 = {0xfd, 0, 0x01, 0x98, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
inline constexpr std::array<uint8_t, 16> kProbeSelf6 = {0xfd, 0, 0x01, 0x98, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

inline TIdBytes SeqWord(uint16_t ASeq, uint16_t AId = kProbeEchoId) {
  return {uint8_t(AId), uint8_t(AId >> 8), uint8_t(ASeq), uint8_t(ASeq >> 8)};
}

inline TIdBytes Stamp(uint64_t ATicks) {
  TIdBytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(ATicks >> (8 * i));
  return b;
}

inline TIdBytes Concat(std::initializer_list<TIdBytes> AParts) {
  TIdBytes out;
  for (const auto& p : AParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class TClientProbe : public TIdIcmpClient {
public:
  using TIdCustomIcmpClient::AnswersRequest;
  using TIdCustomIcmpClient::BuildRequest;
  using TIdCustomIcmpClient::ReadReply;
  using TIdCustomIcmpClient::TakeDatagram;

  // A clock that stands still at AClock: a round trip decoded here is the
  // stamp's or the wait's age as the test set it, never the time the machine
  // took to get there.
  TClientProbe() {
    FEchoId = kProbeEchoId;
    SetTickSource([this] { return FClock; });
  }

  // The state a ping leaves for its wait: a request with sequence number
  // ASeq, stamp AStamp and payload APayload went to APinged, and the receive
  // buffer is sized for its answer.
  void SetRequest(uint16_t ASeq, uint64_t AStamp, const TIdBytes& APayload,
                  std::array<uint8_t, 4> APinged = kProbePeer) {
    wSeqNo = ASeq;
    FBufIcmp = Concat({{8, 0, 0, 0}, SeqWord(ASeq), Stamp(AStamp), APayload});
    FBufReceive.assign(FBufIcmp.size() + 20, 0);
    std::array<uint8_t, 16> pinged{};
    std::copy(APinged.begin(), APinged.end(), pinged.begin());
    FPingedAddress = pinged;
  }
  // The same in IPv6: an echo request (type 128) to APinged, the receive
  // buffer sized as the client sizes it (the request and the room of the
  // IPv6 header that the system keeps).
  void SetRequest6(uint16_t ASeq, uint64_t AStamp, const TIdBytes& APayload,
                   std::array<uint8_t, 16> APinged = kProbePeer6) {
    SetIPVersion(Id_IPv6);
    wSeqNo = ASeq;
    FBufIcmp = Concat({{128, 0, 0, 0}, SeqWord(ASeq), Stamp(AStamp), APayload});
    FBufReceive.assign(FBufIcmp.size() + 40, 0);
    FPingedAddress = APinged;
  }
  // What the ICMPv6 socket told beside the message: its sender (as text and
  // as the wire carried it), where it went and its hop limit.
  void SetArrival6(const std::array<uint8_t, 16>& ASource, const std::string& ASourceText,
                   const std::string& ADestinationText, uint8_t AHopLimit) {
    FPkt->Reset();
    FPkt->SourceIPVersion = FPkt->DestIPVersion = Id_IPv6;
    std::copy(ASource.begin(), ASource.end(), FPkt->SourceWire.begin());
    FPkt->SourceIP = ASourceText;
    FPkt->DestIP = ADestinationText;
    FPkt->TTL = AHopLimit;
  }
  // The receive buffer as a wait leaves it: ADatagram at its start, zeros behind.
  void Receive(const TIdBytes& ADatagram, size_t ABufferLength) {
    FBufReceive.assign(ABufferLength, 0);
    std::copy_n(ADatagram.begin(), std::min(ADatagram.size(), ABufferLength), FBufReceive.begin());
  }
  void StartWaitAgo(uint32_t AMs) { FStartTime = FClock - AMs; }
  uint64_t Clock() const { return FClock; }
  void SetClock(uint64_t AValue) { FClock = AValue; }
  uint16_t SeqNo() const { return wSeqNo; }
  void SetSeqNo(uint16_t AValue) { wSeqNo = AValue; }
  void SetEchoId(uint16_t AValue) { FEchoId = AValue; }
  const TIdBytes& Request() const { return FBufIcmp; }
  const TIdBytes& ReceiveBufferBytes() const { return FBufReceive; }

private:
  uint64_t FClock = 1000000;
};

// A datagram: IPv4 header of AHeaderLen bytes (options filled with NOP),
// 198.18.0.2 -> 198.18.0.1, ttl 64, then an ICMP header and ABody.
inline TIdBytes MakeDatagram(uint8_t AType, uint8_t ACode, const TIdBytes& AWord2, const TIdBytes& ABody,
                             uint8_t AHeaderLen = 20, uint8_t ATtl = 64) {
  TIdBytes d = {uint8_t(0x40 | (AHeaderLen / 4)), 0, 0, 0, 0, 0, 0, 0, ATtl, 1, 0, 0, 198, 18, 0, 2, 198, 18, 0, 1};
  d.resize(AHeaderLen, 0x01);
  d.insert(d.end(), {AType, ACode, 0, 0});
  d.insert(d.end(), AWord2.begin(), AWord2.end());
  d.insert(d.end(), ABody.begin(), ABody.end());
  const size_t total = d.size();
  d[2] = static_cast<uint8_t>(total >> 8);
  d[3] = static_cast<uint8_t>(total);
  return d;
}

// ABytes with AAt onwards overwritten by APatch: a field made another's.
inline TIdBytes Poke(TIdBytes ABytes, size_t AAt, const TIdBytes& APatch) {
  for (size_t i = 0; i < APatch.size(); ++i) ABytes.at(AAt + i) = APatch[i];
  return ABytes;
}

// An ICMPv6 message as a raw ICMPv6 socket hands it up: no IPv6 header.
inline TIdBytes MakeMessage6(uint8_t AType, uint8_t ACode, const TIdBytes& AWord2, const TIdBytes& ABody) {
  return Concat({{AType, ACode, 0, 0}, AWord2, ABody});
}

// The IPv6 header of one of our requests (APayloadLength bytes of ICMPv6
// from fd00:198:18::1 to ADestination), as an ICMPv6 error quotes it.
inline TIdBytes Ip6Header(size_t APayloadLength, const std::array<uint8_t, 16>& ADestination = kProbePeer6,
                          uint8_t ANextHeader = 58) {
  TIdBytes h = {0x60, 0, 0, 0, uint8_t(APayloadLength >> 8), uint8_t(APayloadLength), ANextHeader, 64};
  h.insert(h.end(), kProbeSelf6.begin(), kProbeSelf6.end());
  h.insert(h.end(), ADestination.begin(), ADestination.end());
  return h;
}
