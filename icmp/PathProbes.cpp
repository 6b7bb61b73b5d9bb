#include "PathProbes.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <random>

#include "EchoMatch.h"
#include "HelperRoad.h"

namespace {
constexpr int32_t IcmpProtocol = 1;
constexpr int32_t Icmp6Protocol = 58;
// Datagrams taken in one go at most, so that a flood of foreign traffic
// cannot keep a caller from its next probe.
constexpr int MaxTakenAtOnce = 256;

void PutWord(uint8_t* AAt, uint16_t AValue) {
  AAt[0] = static_cast<uint8_t>(AValue & 0xFF);
  AAt[1] = static_cast<uint8_t>(AValue >> 8);
}
}  // namespace

TPathProbes::TPathProbes() { FBinding.SetIPVersion(Id_IPv4); }

TPathProbes::~TPathProbes() { Close(); }

uint64_t TPathProbes::MicroTicks() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void TPathProbes::WireAddress(const std::string& AAddress, uint8_t* VWire) const {
  std::memset(VWire, 0, 16);
  if (FBinding.IPVersion() == Id_IPv6) {
    const std::string address = AAddress.substr(0, AAddress.find('%'));
    if (inet_pton(AF_INET6, address.c_str(), VWire) != 1) throw EIdSocketError::System(EINVAL, "Not an IPv6 address.");
  } else if (inet_pton(AF_INET, AAddress.c_str(), VWire) != 1) {
    throw EIdSocketError::System(EINVAL, "Not an IPv4 address.");
  }
}

void TPathProbes::Open(const std::string& AAddress) {
  Close();
  const bool ipv6 = AAddress.find(':') != std::string::npos;
  FBinding.SetIPVersion(ipv6 ? Id_IPv6 : Id_IPv4);
  uint8_t wire[16];
  WireAddress(AAddress, wire);
  FAddress = AAddress;
  // Any identifier but the run's own, which the ping run's answers carry.
  const auto runId = static_cast<uint16_t>(CurrentProcessId() & 0xFFFF);
  uint16_t wanted = runId;
  while (wanted == runId) wanted = static_cast<uint16_t>(FRandom());
  FBinding.AllocateSocket(Id_SOCK_RAW, ipv6 ? Icmp6Protocol : IcmpProtocol, wanted);
  FEchoId = wanted;
  FBinding.EchoIdOf(FEchoId);
  for (uint8_t& b : FSecret) b = static_cast<uint8_t>(FRandom());
  FReceive.assign(ipv6 ? ReceiveBufferSize6 : ReceiveBufferSize, 0);
}

void TPathProbes::Close() {
  FBinding.CloseSocket();
  FTimeToLiveSet = 0;
  FOut.clear();
  FTaken.clear();
}

bool TPathProbes::IsOpen() const { return FBinding.HandleAllocated(); }

bool TPathProbes::ThroughHelper() const {
  const TIcmpRoad* road = FBinding.Road();
  return road == &THelperRoad::Road() || road == &THelperRoad::Road6();
}

uint16_t TPathProbes::Send(uint8_t ATimeToLive) { return SendTo(FAddress, ATimeToLive); }

uint16_t TPathProbes::SendTo(const std::string& AAddress, uint8_t ATimeToLive) {
  if (!IsOpen()) throw EIdSocketError::System(ENOTSOCK, "The probes' socket is not open.");
  if (ATimeToLive == 0) throw EIdSocketError::System(EINVAL, "A probe needs a time to live.");
  TProbe probe;
  WireAddress(AAddress, probe.WireTo);
  probe.To = AAddress;
  // What waits is taken first: on the ICMP datagram road an error in the
  // queue would fail this send with it.
  for (int n = 0; n < MaxTakenAtOnce && FBinding.Readable(0); ++n) TakeOne(FTaken);

  // A number no probe still out carries, drawn afresh: one that followed the
  // last would tell a forger which to aim at next.
  uint16_t sequence = 0;
  do sequence = static_cast<uint16_t>(FRandom());
  while (FOut.count(sequence) != 0);
  probe.TimeToLive = ATimeToLive;
  probe.Message.assign(RequestSize, 0);
  uint8_t* m = probe.Message.data();
  const bool ipv6 = FBinding.IPVersion() == Id_IPv6;
  m[0] = ipv6 ? TEchoMatch::Echo6RequestType : TEchoMatch::EchoRequestType;
  PutWord(m + 4, FEchoId);
  PutWord(m + 6, sequence);
  probe.SentUs = MicroTicks();
  for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<uint8_t>(probe.SentUs >> (8 * i));
  std::memcpy(m + 16, FSecret, sizeof FSecret);
  for (uint32_t i = 24; i < RequestSize; ++i) m[i] = static_cast<uint8_t>('0' + (i - 24) % 10);

  TIdStack& stack = TIdStack::Instance();
  TIdBytes wire(probe.Message.begin(), probe.Message.end());
  stack.WriteChecksum(FBinding.Handle(), wire, 2, AAddress, 0, FBinding.IPVersion());
  if (ATimeToLive != FTimeToLiveSet) {
    FBinding.SetTTL(ATimeToLive);
    FTimeToLiveSet = ATimeToLive;
  }
  try {
    FBinding.SendTo(AAddress, 0, wire, FBinding.IPVersion());
  } catch (const EIdSocketError&) {
    // An error that came between the look above and the send fails the
    // send once; the next send is free of it.
    for (int n = 0; n < MaxTakenAtOnce && FBinding.Readable(0); ++n) TakeOne(FTaken);
    FBinding.SendTo(AAddress, 0, wire, FBinding.IPVersion());
  }
  FOut.emplace(sequence, std::move(probe));
  return sequence;
}

bool TPathProbes::Wait(int32_t AMs, const TWaitLimit* ALimit) {
  if (!FTaken.empty()) return true;
  return FBinding.Readable(AMs, ALimit);
}

void TPathProbes::TakeReady(std::vector<TAnswer>& VAnswers) {
  VAnswers.insert(VAnswers.end(), FTaken.begin(), FTaken.end());
  FTaken.clear();
  for (int n = 0; n < MaxTakenAtOnce && FBinding.Readable(0); ++n) TakeOne(VAnswers);
}

void TPathProbes::TakeOne(std::vector<TAnswer>& VAnswers) {
  std::string from;
  uint16_t port = 0;
  TIdIPVersion version = Id_IPv4;
  int32_t length = 0;
  const bool ipv6 = FBinding.IPVersion() == Id_IPv6;
  try {
    if (ipv6) {
      length = FBinding.ReceiveMsg(FReceive, FArrival);
      from = FArrival.SourceIP;
    } else {
      length = FBinding.RecvFrom(FReceive, from, port, version);
    }
  } catch (const EIdSocketError&) {
    // Longer than any answer of ours, or a failure on our own side that
    // names no probe: the probe it concerns is given up in its time.
    return;
  }
  if (length <= 0) return;
  const auto n = static_cast<uint32_t>(length);
  const uint8_t* data = FReceive.data();
  uint16_t id = 0;
  uint16_t sequence = 0;
  const bool numbered =
      ipv6 ? TEchoMatch::EchoNumbers6(data, n, id, sequence) : TEchoMatch::EchoNumbers(data, n, id, sequence);
  if (!numbered || id != FEchoId) return;
  const auto probe = FOut.find(sequence);
  if (probe == FOut.end()) return;
  const TEchoMatch::TEchoRequest request{probe->second.Message.data(),
                                        static_cast<uint32_t>(probe->second.Message.size()), probe->second.WireTo,
                                        FEchoId, sequence};
  uint32_t stampAt = 0;
  const bool answers = ipv6 ? TEchoMatch::IsEchoAnswer6(data, n, FArrival.SourceWire.data(), request, stampAt)
                            : TEchoMatch::IsEchoAnswer(data, n, request, stampAt);
  if (!answers) return;
  // (An ICMPv6 socket hands up the message alone.)
  const uint32_t icmpAt = ipv6 ? 0 : TEchoMatch::HeaderLength(data[0]);
  TAnswer answer;
  answer.Sequence = sequence;
  answer.TimeToLive = probe->second.TimeToLive;
  answer.To = probe->second.To;
  answer.From = from;
  answer.Type = data[icmpAt];
  answer.Code = data[icmpAt + 1];
  answer.IPv6 = ipv6;
  answer.SentUs = probe->second.SentUs;
  answer.RoundTripUs = MicroTicks() - probe->second.SentUs;
  VAnswers.push_back(std::move(answer));
  FOut.erase(probe);
}

void TPathProbes::GiveUp(uint32_t AAfterMs, std::vector<TLost>& VLost) {
  const uint64_t now = MicroTicks();
  for (auto it = FOut.begin(); it != FOut.end();) {
    if (now - it->second.SentUs >= static_cast<uint64_t>(AAfterMs) * 1000) {
      VLost.push_back({it->first, it->second.TimeToLive, it->second.SentUs, it->second.To});
      it = FOut.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t TPathProbes::OldestSentUs() const {
  uint64_t oldest = 0;
  for (const auto& [sequence, probe] : FOut)
    if (oldest == 0 || probe.SentUs < oldest) oldest = probe.SentUs;
  return oldest;
}
