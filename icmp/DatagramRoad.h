// The datagram road, for the socket service: where the system refuses this
// process a raw socket but allows it ICMP datagram sockets
// (net.ipv4.ping_group_range), one stands in for the raw socket. Above the
// socket service nothing tells the roads apart: a datagram socket's messages
// are handed up in the form a raw socket gives them, IPv4 header first. (The
// helper road is HelperRoad.h.)
#pragma once

#include <cstdint>
#include <string>

#include "IdGlobal.h"

namespace datagramroad {

// An ICMP datagram socket (socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP)), bound
// so that its requests carry AEchoId as identifier where that number is free;
// set up to tell time to live, destination and ICMP errors. -1 with VError
// when the system refuses it.
int OpenDatagramSocket(uint16_t AEchoId, int& VError);

// The identifier that the datagram socket's requests carry: the kernel writes
// its bound port into every request it sends.
uint16_t DatagramEchoId(int ASocket);

// One message of the datagram socket, as a raw socket would have delivered
// it: an echo reply (or anything the kernel passes us) behind an IPv4 header
// built from what the system told; or, when an ICMP error message for our
// request waits in the socket's error queue, that message rebuilt: IPv4
// header, ICMP error header, and the request it quotes behind an IPv4 header
// rebuilt from our own. Returns the message's full length, which may exceed
// ABuffer's size (only the first ABuffer.size() bytes are written then);
// -1 with errno when the receive fails.
int32_t ReceiveFromDatagramSocket(int ASocket, TIdBytes& ABuffer, std::string& VFromIP);

}  // namespace datagramroad
