// Echo requests to one address with a time to live of their own each, several
// in flight at once: what a path test sends. A request that runs out of time
// to live on the way is answered by the router where it ended (ICMP time
// exceeded), one that arrives by the host's echo reply, one that cannot go on
// by a destination-unreachable. Built on the echo client's platform layer
// (the socket service and its roads) and judged by its matching rule
// (IdEchoMatch.h); the echo client itself keeps its one exchange at a time.
//
// The requests carry the run's identifier XOR 0x8000, so that a path test and
// a ping run of this program never take each other's answers; on the ICMP
// datagram road the system may give the socket another identifier, which is
// then the one used. A router's error quotes our request, so it is longer
// than an echo answer: the receive buffer holds the 576 bytes that every
// IPv4 host must take, which is as much as a router quotes.
//
// Not thread-safe: one thread sends, waits and takes answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "IdStack.h"

class TIdPathProbes : public TIdComponent {
public:
  static constexpr uint32_t ReceiveBufferSize = 576;
  static constexpr uint16_t PathIdBit = 0x8000;
  // Bytes of a request: ICMP header, stamp, payload. 64 bytes with the IPv4 header.
  static constexpr uint32_t RequestSize = 44;

  // An answer to one of our probes.
  struct TAnswer {
    uint16_t Sequence = 0;
    uint8_t TimeToLive = 0;   // the probe's own
    std::string From;         // who answered, dotted decimal
    uint8_t Type = 0;         // 0 echo reply, 11 time exceeded, 3 unreachable, ...
    uint8_t Code = 0;
    uint64_t SentUs = 0;      // when the probe went out (MicroTicks)
    uint64_t RoundTripUs = 0;
  };
  // A probe given up without an answer.
  struct TLost {
    uint16_t Sequence = 0;
    uint8_t TimeToLive = 0;
    uint64_t SentUs = 0;
  };

  TIdPathProbes();
  ~TIdPathProbes() override;

  // Opens a socket on the road this process may use, for probes to
  // AAddress (an IPv4 address text). Raises the socket error of the open.
  void Open(const std::string& AAddress);
  void Close();
  bool IsOpen() const;
  const std::string& Address() const { return FAddress; }
  // The identifier our requests carry.
  uint16_t EchoId() const { return FEchoId; }

  // Sends one probe with ATimeToLive (1 to 255) and returns its sequence
  // number. Answers that were ready are taken first (TakeReady hands them
  // out): an ICMP datagram socket with an error waiting would fail the send
  // with it. Raises the socket error of the send (no route, ...).
  uint16_t Send(uint8_t ATimeToLive);
  // True as soon as a datagram can be read, within AMs (negative: without
  // limit); ALimit can end the wait earlier.
  bool Wait(int32_t AMs, const TIdWaitLimit* ALimit = nullptr);
  // Takes every datagram that is ready, without waiting; those that answer
  // a probe still out are appended to VAnswers (each probe answers once).
  void TakeReady(std::vector<TAnswer>& VAnswers);
  // Gives up the probes out for AAfterMs or longer: appended to VLost; a
  // late answer to them is passed over.
  void GiveUp(uint32_t AAfterMs, std::vector<TLost>& VLost);
  size_t Outstanding() const { return FOut.size(); }
  // When the oldest probe still out was sent, 0 with none out.
  uint64_t OldestSentUs() const;

  // A monotonic clock in microseconds.
  static uint64_t MicroTicks();

private:
  struct TProbe {
    uint8_t TimeToLive = 0;
    uint64_t SentUs = 0;
    std::vector<uint8_t> Message;  // as it went out
  };
  void TakeOne(std::vector<TAnswer>& VAnswers);

  TIdSocketHandle FBinding;
  std::string FAddress;
  uint8_t FWireAddress[4] = {0, 0, 0, 0};
  uint16_t FEchoId = 0;
  uint16_t FSequence = 0;
  uint8_t FSecret[8] = {};  // in every payload: answers echo or quote it
  std::map<uint16_t, TProbe> FOut;
  std::vector<TAnswer> FTaken;  // taken before a send, handed out by TakeReady
  TIdBytes FReceive;
};
