// Echo requests with a time to live of their own each, several in flight at
// once on one socket: what a path test sends to one address, and what the
// monitor sends to many of one family (SendTo). A request that runs out of time
// to live on the way is answered by the router where it ended (ICMP time
// exceeded), one that arrives by the host's echo reply, one that cannot go on
// by a destination-unreachable. Built on the echo client's platform layer
// (the socket service and its roads) and judged by its matching rule
// (EchoMatch.h); the echo client itself keeps its one exchange at a time.
//
// A path test accepts a router's error that quotes only the 8 bytes RFC 792
// promises (routers that quote the minimum must keep their hop), so its
// numbers are what keeps a forger from planting a hop: the identifier is
// drawn at random for each test (on the helper road the helper draws it; on
// the ICMP datagram road the system binds one, which every local user can
// read in /proc/net/icmp), and every probe's sequence number is drawn at
// random too, never the last one plus one. Where an error quotes more, the
// probe's stamp and secret must be in it. The identifier is never the run's,
// so a path test and a ping run of this program never take each other's
// answers. A router's error quotes our request, so it is longer
// than an echo answer: the receive buffer holds the 576 bytes that every
// IPv4 host must take, which is as much as a router quotes.
//
// Not thread-safe: one thread sends, waits and takes answers.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "IdStack.h"

class TPathProbes : public TIdComponent {
public:
  static constexpr uint32_t ReceiveBufferSize = 576;
  // An ICMPv6 error quotes as much as fits in the 1280 bytes every IPv6
  // link carries.
  static constexpr uint32_t ReceiveBufferSize6 = 1280;
  // Bytes of a request: ICMP header, stamp, payload. 64 bytes with the IPv4 header.
  static constexpr uint32_t RequestSize = 44;

  // An answer to one of our probes.
  struct TAnswer {
    uint16_t Sequence = 0;
    uint8_t TimeToLive = 0;   // the probe's own
    std::string To;           // where the probe went
    std::string From;         // who answered, dotted decimal
    uint8_t Type = 0;         // 0 echo reply, 11 time exceeded, 3 unreachable, ...
    uint8_t Code = 0;         // (in IPv6, ICMPv6's: 129 echo reply, 3, 1, ...)
    bool IPv6 = false;
    // What the answer says in either family: the host's echo; the probe's
    // time ran out at a router; the destination cannot be reached from here.
    bool IsEchoReply() const { return Type == (IPv6 ? 129 : 0); }
    bool IsTimeExceeded() const { return Type == (IPv6 ? 3 : 11); }
    bool IsUnreachable() const { return Type == (IPv6 ? 1 : 3); }
    uint64_t SentUs = 0;      // when the probe went out (MicroTicks)
    uint64_t RoundTripUs = 0;
  };
  // A probe given up without an answer.
  struct TLost {
    uint16_t Sequence = 0;
    uint8_t TimeToLive = 0;
    uint64_t SentUs = 0;
    std::string To;
  };

  TPathProbes();
  ~TPathProbes() override;

  // Opens a socket on the road this process may use, for probes to
  // AAddress (an IPv4 or IPv6 address text), and to any other address of its
  // family. Raises the socket error of the open.
  void Open(const std::string& AAddress);
  void Close();
  bool IsOpen() const;
  const std::string& Address() const { return FAddress; }
  // The identifier our requests carry.
  uint16_t EchoId() const { return FEchoId; }
  // Whether the socket is a session with the helper, whose rate is bounded.
  bool ThroughHelper() const;

  // Sends one probe with ATimeToLive (1 to 255) and returns its sequence
  // number. Answers that were ready are taken first (TakeReady hands them
  // out): an ICMP datagram socket with an error waiting would fail the send
  // with it. Raises the socket error of the send (no route, ...).
  uint16_t Send(uint8_t ATimeToLive);
  // The same to AAddress, of the family the socket was opened for.
  uint16_t SendTo(const std::string& AAddress, uint8_t ATimeToLive);
  // True as soon as a datagram can be read, within AMs (negative: without
  // limit); ALimit can end the wait earlier.
  bool Wait(int32_t AMs, const TWaitLimit* ALimit = nullptr);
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
    std::string To;
    uint8_t WireTo[16] = {};       // To as the wire carries it
  };
  // AAddress as the wire carries it, of the socket's family; raises when it is none.
  void WireAddress(const std::string& AAddress, uint8_t* VWire) const;
  void TakeOne(std::vector<TAnswer>& VAnswers);

  TIdSocketHandle FBinding;
  std::string FAddress;
  TIdPacketInfo FArrival;  // of the last IPv6 answer
  uint16_t FEchoId = 0;
  // The time to live the socket has now; 0 when none was set on it yet.
  // A monitor sends every probe with the same one: set once, not per probe.
  uint8_t FTimeToLiveSet = 0;
  // The system's random source: identifiers, sequence numbers and the secret.
  std::random_device FRandom;
  uint8_t FSecret[8] = {};  // in every payload: answers echo or quote it
  std::map<uint16_t, TProbe> FOut;
  std::vector<TAnswer> FTaken;  // taken before a send, handed out by TakeReady
  TIdBytes FReceive;
};
