// The roads to an ICMP socket on Linux, for the socket service: where the
// system refuses this process a raw socket, the helper that holds the right
// hands us one, or an ICMP datagram socket stands in for it. Above the socket
// service nothing tells the roads apart: a datagram socket's messages are
// handed up in the form a raw socket gives them, IPv4 header first.
#pragma once

#include <cstdint>
#include <string>

#include "IdGlobal.h"

namespace icmproads {

// The helper executable that hands out raw ICMP sockets: set by the caller
// (tests), else found beside the program or in its libexec folder. Empty when
// there is none.
std::string HelperPath();
void SetHelperPath(const std::string& APath);

// A raw IPv4 ICMP socket from the helper, started on first use and kept for
// the process's life. -1 when there is no helper or it cannot give one, with
// the reason in VError (an errno value).
int RawSocketFromHelper(int& VError);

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

}  // namespace icmproads
