// The socket service on POSIX sockets.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "DatagramRoad.h"
#include "HelperRoad.h"
#include "RawRoad.h"
#include "ResolveCache.h"
#include "IdStack.h"

namespace {

[[noreturn]] void RaiseSocketError(int AError) { throw EIdSocketError::System(AError); }

[[noreturn]] void RaiseLastSocketError() { RaiseSocketError(errno); }

bool Refused(int AError) { return AError == EPERM || AError == EACCES; }

bool IsIPv4Text(const std::string& AHost) {
  in_addr a{};
  return inet_pton(AF_INET, AHost.c_str(), &a) == 1;
}

// An address as text: IPv4 dotted decimal; IPv6 in its short form (RFC
// 5952), with the interface of a scoped address behind a '%'.
std::string AddressText(const sockaddr* AAddress, socklen_t ALength) {
  if (AAddress->sa_family == AF_INET)
    return DottedDecimal(reinterpret_cast<const sockaddr_in*>(AAddress)->sin_addr.s_addr);
  char text[NI_MAXHOST] = {};
  if (getnameinfo(AAddress, ALength, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    throw EIdSocketError(Id_WSAHOST_NOT_FOUND, gai_strerror(EAI_NONAME));
  return text;
}

// Asks the system resolver for a name's addresses of AFamily (AF_INET,
// AF_INET6, or AF_UNSPEC for both) with AFlags: the first IPv4 address where
// there is one (a name that has one is pinged over IPv4), else the first
// IPv6 address.
std::string LookUp(const std::string& AHost, int AFamily, int AFlags) {
  addrinfo hints{};
  hints.ai_family = AFamily;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  hints.ai_flags = AFlags;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(AHost.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) RaiseLastSocketError();
    throw EIdSocketError(Id_WSAHOST_NOT_FOUND, gai_strerror(rc));
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* a = res; a && !chosen; a = a->ai_next)
    if (a->ai_family == AF_INET) chosen = a;
  for (const addrinfo* a = res; a && !chosen; a = a->ai_next)
    if (a->ai_family == AF_INET6) chosen = a;
  std::string text;
  try {
    if (!chosen) throw EIdSocketError(Id_WSAHOST_NOT_FOUND, gai_strerror(EAI_ADDRFAMILY));
    text = AddressText(chosen->ai_addr, chosen->ai_addrlen);
  } catch (...) {
    freeaddrinfo(res);
    throw;
  }
  freeaddrinfo(res);
  return text;
}

std::string LookUpName(const std::string& AHost) { return LookUp(AHost, AF_INET, 0); }
std::string LookUpName6(const std::string& AHost) { return LookUp(AHost, AF_INET6, 0); }
std::string LookUpNameOfAnyFamily(const std::string& AHost) { return LookUp(AHost, AF_UNSPEC, AI_ADDRCONFIG); }

// The IPv6 address that AHost writes, in short form: with or without
// brackets, with a zone ("%eth0") for a scoped one. Nothing for any other
// text; a link-local address without its zone raises (no name).
std::optional<std::string> IPv6Literal(const std::string& AHost) {
  std::string text = AHost;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.find(':') == std::string::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  // A link-local address names a host only together with its link: the
  // system would pick one of ours, and the helper refuses it.
  const auto* address = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
  if (IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr) && address->sin6_scope_id == 0) {
    freeaddrinfo(res);
    throw EIdSocketError(Id_WSAHOST_NOT_FOUND, "Link-local address without its interface");
  }
  std::optional<std::string> literal;
  try {
    literal = AddressText(res->ai_addr, res->ai_addrlen);
  } catch (const EIdSocketError&) {
  }
  freeaddrinfo(res);
  return literal;
}

// The keys under which the name cache keeps a name's answers of one family
// and of either: a NUL, which no name holds, sets them apart from the IPv4
// answer kept under the name itself.
std::string IPv6Key(const std::string& AHost) { return AHost + std::string("\0" "6", 2); }
std::string AnyFamilyKey(const std::string& AHost) { return AHost + std::string("\0" "*", 2); }

// One look-up on a thread of its own, which the asking thread may stop
// waiting for: the resolver cannot be interrupted, so a look-up given up
// finishes alone; ALookUp keeps its answer in the name cache, and the rest
// is dropped with the last reference. A failure crosses over as a copy, and
// the asking thread raises an exception object of its own: one shared
// between the threads would be freed by whichever let go of it last, which
// the thread checker cannot follow through the C++ runtime.
struct TLookUp {
  std::mutex Lock;
  bool Done = false;
  std::string Address;
  std::optional<EIdSocketError> SocketError;
  std::optional<std::string> OtherError;  // any other failure's message
  int DoneHandle = -1;
  ~TLookUp() {
    if (DoneHandle >= 0) ::close(DoneHandle);
  }
};

std::string LookUpNameWithin(const std::function<std::string()>& ALookUp, const TWaitLimit& ALimit) {
  auto lookUp = std::make_shared<TLookUp>();
  lookUp->DoneHandle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lookUp->DoneHandle < 0) RaiseLastSocketError();
  try {
    std::thread([lookUp, ALookUp] {
      std::string address;
      std::optional<EIdSocketError> socketError;
      std::optional<std::string> otherError;
      try {
        address = ALookUp();
      } catch (const EIdSocketError& e) {
        socketError.emplace(e);
      } catch (const std::exception& e) {
        otherError.emplace(e.what());
      } catch (...) {
        otherError.emplace("The name look-up failed.");
      }
      std::lock_guard<std::mutex> guard(lookUp->Lock);
      lookUp->Address = std::move(address);
      lookUp->SocketError = std::move(socketError);
      lookUp->OtherError = std::move(otherError);
      lookUp->Done = true;
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(lookUp->DoneHandle, &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    return ALookUp();  // no thread to spare: look it up here, unlimited
  }
  const uint64_t start = Ticks64();
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lookUp->Lock);
      if (lookUp->Done) {
        if (lookUp->SocketError) throw EIdSocketError(*lookUp->SocketError);
        if (lookUp->OtherError) throw EIdException(*lookUp->OtherError);
        return lookUp->Address;
      }
    }
    const int wait = ALimit.RemainingWait(start, -1);
    if (wait == 0) throw EWaitLimited();
    pollfd p[2] = {{lookUp->DoneHandle, POLLIN, 0}, {ALimit.WakeHandle(), POLLIN, 0}};
    if (::poll(p, 2, wait) < 0 && errno != EINTR) RaiseLastSocketError();
    if (p[1].revents & POLLIN) ALimit.Drain();
  }
}

class TIdStackPosix final : public TIdStack {
public:
  void WriteChecksum(TIdStackSocketHandle, TIdBytes& VBuffer, int32_t AOffset, const std::string&,
                     uint16_t, TIdIPVersion AIPVersion) override {
    // An ICMPv6 socket's checksum covers a pseudo-header of addresses that
    // only the kernel knows for sure (the source it picks): it writes it
    // into everything we send, and ours stays 0.
    if (AIPVersion == Id_IPv6) return;
    if (AIPVersion != Id_IPv4) throw EIdIPVersionUnsupported();
    if (AOffset < 0 || static_cast<size_t>(AOffset) + 2 > VBuffer.size())
      throw EIdException("Checksum offset outside the buffer.");
    const uint16_t sum = CalcCheckSum(VBuffer);
    VBuffer[static_cast<size_t>(AOffset)] = static_cast<uint8_t>(sum & 0xFF);
    VBuffer[static_cast<size_t>(AOffset) + 1] = static_cast<uint8_t>(sum >> 8);
  }

  std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion) override {
    return ResolveHost(AHost, AIPVersion, nullptr);
  }

  std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion, const TWaitLimit* ALimit) override {
    if (AIPVersion == Id_IPv6) return ResolveHost6(AHost, ALimit);
    if (AIPVersion != Id_IPv4) throw EIdIPVersionUnsupported();
    // Every ping asks: compared in place, without a copy of the name.
    if (IsLocalHost(AHost)) return "127.0.0.1";
    if (IsIPv4Text(AHost)) return AHost;
    if (IPv6Literal(AHost)) throw EIdSocketError(Id_WSAHOST_NOT_FOUND, gai_strerror(EAI_ADDRFAMILY));
    return Cached(AHost, AHost, LookUpName, ALimit);
  }

  std::string ResolveHostOfAnyFamily(const std::string& AHost, TIdIPVersion& VIPVersion,
                                     const TWaitLimit* ALimit) override {
    VIPVersion = Id_IPv4;
    if (IsLocalHost(AHost)) return "127.0.0.1";
    if (IsIPv4Text(AHost)) return AHost;
    std::string address;
    if (std::optional<std::string> literal = IPv6Literal(AHost))
      address = std::move(*literal);
    else
      address = Cached(AHost, AnyFamilyKey(AHost), LookUpNameOfAnyFamily, ALimit);
    if (address.find(':') != std::string::npos) VIPVersion = Id_IPv6;
    return address;
  }

  // The same choice in IPv6, for ICMPv6 sockets.
  static TIcmpSocket OpenSocket6(int ASocketType, int AProtocol, uint16_t AEchoId) {
    if (ASocketType != Id_SOCK_RAW || AProtocol != IPPROTO_ICMPV6) RaiseSocketError(EPROTONOSUPPORT);
    int refusal = 0;
    const int fd = TRawRoad6::Open(refusal);
    if (fd >= 0) return {&TRawRoad6::Road(), fd};
    if (!Refused(refusal)) RaiseSocketError(refusal);
    int error = 0;
    const int datagram = TDatagramRoad6::Open(AEchoId, error);
    if (datagram >= 0) return {&TDatagramRoad6::Road(), datagram};
    const int session = THelperRoad::Open(error, true);
    if (session >= 0) return {&THelperRoad::Road6(), session};
    // A helper that serves no IPv6 tells why: the machine has none.
    if (error == EAFNOSUPPORT) RaiseSocketError(error);
    RaiseSocketError(refusal);
  }

  static bool IsLocalHost(const std::string& AHost) {
    return AHost.size() == 9 && ::strncasecmp(AHost.data(), "localhost", 9) == 0;
  }

  std::string ResolveHost6(const std::string& AHost, const TWaitLimit* ALimit) {
    if (IsLocalHost(AHost)) return "::1";
    if (std::optional<std::string> literal = IPv6Literal(AHost)) return *literal;
    if (IsIPv4Text(AHost)) throw EIdSocketError(Id_WSAHOST_NOT_FOUND, gai_strerror(EAI_ADDRFAMILY));
    return Cached(AHost, IPv6Key(AHost), LookUpName6, ALimit);
  }

  // AHost's answer under AKey in the name cache, else a look-up by ALookUp
  // that the cache keeps, within ALimit.
  static std::string Cached(const std::string& AHost, const std::string& AKey,
                            std::string (*ALookUp)(const std::string&), const TWaitLimit* ALimit) {
    // An empty name, or one with a NUL or what only an address text holds
    // (an address text that did not parse), is no name: refuse it without
    // asking anyone.
    if (AHost.empty() || AHost.find_first_of(std::string_view("\0:[]%", 5)) != std::string::npos)
      throw EIdSocketError(Id_WSAHOST_NOT_FOUND, gai_strerror(EAI_NONAME));
    TResolveCache& cache = TResolveCache::Process();
    if (std::optional<std::string> known = cache.Known(AKey)) return *known;
    const std::function<std::string()> lookUp =
        cache.KeepingLookUp(AKey, [AHost, ALookUp](const std::string&) { return ALookUp(AHost); });
    return ALimit ? LookUpNameWithin(lookUp, *ALimit) : lookUp();
  }

  std::string ReverseName(const std::string& AAddress) override {
    // Kept under the address's own name in DNS (in-addr.arpa, ip6.arpa),
    // which no host name can be.
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string key;
    in_addr wire{};
    sockaddr_in6 wire6{};
    if (inet_pton(AF_INET, AAddress.c_str(), &wire) == 1) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&wire);
      key = std::to_string(b[3]) + '.' + std::to_string(b[2]) + '.' + std::to_string(b[1]) + '.' +
            std::to_string(b[0]) + ".in-addr.arpa";
      auto& in = reinterpret_cast<sockaddr_in&>(address);
      in.sin_family = AF_INET;
      in.sin_addr = wire;
      length = sizeof in;
    } else if (IPv6SocketAddress(AAddress, wire6)) {
      static const char digits[] = "0123456789abcdef";
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&wire6.sin6_addr);
      for (int i = 15; i >= 0; --i) {
        key += digits[b[i] & 0x0F];
        key += '.';
        key += digits[b[i] >> 4];
        key += '.';
      }
      key += "ip6.arpa";
      // A link-local address's name is its link's: the zone keeps them apart.
      if (wire6.sin6_scope_id != 0) key += "%" + std::to_string(wire6.sin6_scope_id);
      std::memcpy(&address, &wire6, sizeof wire6);
      length = sizeof wire6;
    } else {
      throw EIdSocketError(Id_WSAHOST_NOT_FOUND, gai_strerror(EAI_NONAME));
    }
    TResolveCache& cache = TResolveCache::Process();
    if (std::optional<std::string> known = cache.Known(key)) return *known;
    return cache.KeepingLookUp(key, [address, length](const std::string&) {
      char name[NI_MAXHOST] = {};
      const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, name, sizeof name, nullptr, 0,
                                 NI_NAMEREQD);
      if (rc != 0) throw EIdSocketError(Id_WSAHOST_NOT_FOUND, gai_strerror(rc));
      return std::string(name);
    })();
  }

  TIcmpSocket OpenSocket(int ASocketType, int AProtocol, TIdIPVersion AIPVersion, uint16_t AEchoId) override {
    if (AIPVersion == Id_IPv6) return OpenSocket6(ASocketType, AProtocol, AEchoId);
    if (AIPVersion != Id_IPv4) throw EIdIPVersionUnsupported();
    const int type = ASocketType == Id_SOCK_RAW ? SOCK_RAW : ASocketType;
    int refusal = 0;
    const int fd = TRawRoad::Open(type, AProtocol, refusal);
    if (fd >= 0) return {&TRawRoad::Road(), fd};
    if (type != SOCK_RAW || AProtocol != IPPROTO_ICMP || !Refused(refusal)) RaiseSocketError(refusal);
    // The system refuses us the raw socket. An ICMP datagram socket stands
    // in where the system allows them to our group, and needs no right at
    // all; else the helper that holds the right pings for us. With neither,
    // the refusal stands.
    int error = 0;
    const int datagram = TDatagramRoad::Open(AEchoId, error);
    if (datagram >= 0) return {&TDatagramRoad::Road(), datagram};
    const int session = THelperRoad::Open(error);
    if (session >= 0) return {&THelperRoad::Road(), session};
    RaiseSocketError(refusal);
  }
};

}  // namespace

std::unique_ptr<TIdStack> CreatePlatformStack() { return std::make_unique<TIdStackPosix>(); }
