// quenvar-dns-peer: the DNS server of the network suites.
//
// It runs inside a peer namespace and answers the queries that reach UDP port
// 53 there: an A or AAAA record for each name given on its command line, a
// PTR record for the reverse name of each address, in-addr.arpa or ip6.arpa
// (so a path's hops get names), NXDOMAIN for any other name. Its own
// transport is IPv4: the suites' resolver names an IPv4 server. The suites' resolver names this server and
// nothing else (testnet::EnterIsolatedResolver), so a test can count exactly
// how often a name was looked up, and no name a test uses can reach a real
// resolver.
//
// It only ever answers to the source of a query it received, and it refuses
// to run where it could be the machine's own network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PeerNamespaceCheck.h"
#include "PeerOutput.h"

namespace {

constexpr const char* UsageText = R"(usage: quenvar-dns-peer [--delay MS] [--] [NAME=ADDRESS...]

Answers every DNS query that reaches UDP port 53 (IPv4) in this network
namespace, one at a time, in arrival order. ADDRESS is an IPv4 address
(A.B.C.D, an A record) or an IPv6 address (an AAAA record); a NAME given
with one of each has both, and given twice in one family the last counts.
  - for a NAME given here (any ASCII case; a final dot is ignored): its
    IPv4 address as an A record when the query asks for A, its IPv6 address
    as an AAAA record when it asks for AAAA, both for ANY; no record for
    other types, or for a family the name has no address in;
  - for D.C.B.A.in-addr.arpa, the reverse name of an address A.B.C.D given
    here, and for the 32 nibbles of an IPv6 address given here, least
    significant first, under ip6.arpa: the NAME of its first record (in the
    order given) as a PTR record when the query asks for PTR (or ANY), no
    record for other types;
  - for any other name: NXDOMAIN.
Refuses to run in a namespace that has a default route or an interface other
than loopback and veth links. Prints "ready" on standard output once it
listens, then for every query, before its answer goes out:
  query N NAME TYPE RESULT
N counting from 1, NAME as asked, TYPE a number (1 is A, 12 PTR, 28 AAAA), RESULT one of
answer, nodata, nxdomain, formerr.

  --delay MS   wait MS milliseconds before each answer (a slow server)
)";

constexpr uint16_t TypeA = 1;
constexpr uint16_t TypePtr = 12;
constexpr uint16_t TypeAaaa = 28;
constexpr uint16_t TypeAny = 255;
constexpr uint16_t ClassIn = 1;
constexpr uint8_t RcodeFormErr = 1;
constexpr uint8_t RcodeNxDomain = 3;

std::string Lower(std::string AText) {
  for (char& c : AText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return AText;
}

uint16_t Get16(const std::vector<uint8_t>& AData, size_t AAt) {
  return static_cast<uint16_t>(AData[AAt] << 8 | AData[AAt + 1]);
}

void Put16(std::vector<uint8_t>& VData, uint16_t AValue) {
  VData.push_back(static_cast<uint8_t>(AValue >> 8));
  VData.push_back(static_cast<uint8_t>(AValue));
}

// The question of a query (RFC 1035 4.1.2): its name as text, its type, and
// where it ends in the message. Nothing for anything but one plain question.
struct TQuestion {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
  size_t End = 0;
};

std::optional<TQuestion> ReadQuestion(const std::vector<uint8_t>& AQuery) {
  //  0  1  2  3  4  5  6  7  8  9 10 11
  // +-----+-----+-----+-----+-----+-----+
  // | ID  |flags|QDCNT|ANCNT|NSCNT|ARCNT|
  // +-----+-----+-----+-----+-----+-----+
  if (AQuery.size() < 12 || (AQuery[2] & 0x80) != 0 || (AQuery[2] & 0x78) != 0) return std::nullopt;
  if (Get16(AQuery, 4) != 1) return std::nullopt;
  TQuestion q;
  size_t at = 12;
  for (;;) {
    if (at >= AQuery.size()) return std::nullopt;
    const uint8_t length = AQuery[at++];
    if (length == 0) break;
    // A question's name is never compressed; longer labels are pointers.
    if (length > 63 || at + length > AQuery.size() || q.Name.size() + length > 253) return std::nullopt;
    if (!q.Name.empty()) q.Name += '.';
    for (size_t i = 0; i < length; ++i) {
      const uint8_t c = AQuery[at + i];
      q.Name += c > ' ' && c < 0x7F ? static_cast<char>(c) : '?';
    }
    at += length;
  }
  if (at + 4 > AQuery.size()) return std::nullopt;
  q.Type = Get16(AQuery, at);
  q.Class = Get16(AQuery, at + 2);
  q.End = at + 4;
  return q;
}

// A name as DNS labels, for a PTR record's data; nothing for a name that
// has none or is too long.
std::optional<std::vector<uint8_t>> Labels(const std::string& AName) {
  std::vector<uint8_t> wire;
  size_t start = 0;
  while (start < AName.size()) {
    size_t end = AName.find('.', start);
    if (end == std::string::npos) end = AName.size();
    const size_t length = end - start;
    if (length == 0 || length > 63) return std::nullopt;
    wire.push_back(static_cast<uint8_t>(length));
    wire.insert(wire.end(), AName.begin() + static_cast<long>(start), AName.begin() + static_cast<long>(end));
    start = end + 1;
  }
  if (wire.empty() || wire.size() > 254) return std::nullopt;
  wire.push_back(0);
  return wire;
}

// An address of either family: 4 or 16 bytes in network order.
using TAddress = std::vector<uint8_t>;

std::optional<TAddress> ParseAddress(const std::string& AText) {
  in_addr a{};
  if (inet_pton(AF_INET, AText.c_str(), &a) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
    return TAddress(b, b + 4);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, AText.c_str(), &a6) == 1) return TAddress(a6.s6_addr, a6.s6_addr + 16);
  return std::nullopt;
}

// The address of a reverse name under ip6.arpa, 32 nibbles least significant
// first ("2.0.0.0....0.0.d.f.ip6.arpa", lower case); nothing for any other
// name.
std::optional<TAddress> ReverseAddress6(const std::string& AName) {
  static const std::string zone = ".ip6.arpa";
  if (AName.size() != 64 + zone.size() - 1 || AName.compare(64 - 1, zone.size(), zone) != 0) return std::nullopt;
  TAddress address(16);
  for (int i = 0; i < 32; ++i) {
    const char c = AName[static_cast<size_t>(2 * i)];
    if (i > 0 && AName[static_cast<size_t>(2 * i - 1)] != '.') return std::nullopt;
    int v = 0;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return std::nullopt;
    // Nibble i counts from the least significant end.
    const int nibble = 31 - i;
    address[static_cast<size_t>(nibble / 2)] |= static_cast<uint8_t>(nibble % 2 ? v : v << 4);
  }
  return address;
}

// The address of a reverse name, "d.c.b.a.in-addr.arpa" (lower case) for
// a.b.c.d; nothing for any other name.
std::optional<in_addr> ReverseAddress(const std::string& AName) {
  static const std::string zone = ".in-addr.arpa";
  if (AName.size() <= zone.size() || AName.compare(AName.size() - zone.size(), zone.size(), zone) != 0)
    return std::nullopt;
  std::string parts[4];
  size_t at = 0;
  const std::string octets = AName.substr(0, AName.size() - zone.size());
  for (int i = 0; i < 4; ++i) {
    const size_t end = i < 3 ? octets.find('.', at) : octets.size();
    if (end == std::string::npos) return std::nullopt;
    parts[i] = octets.substr(at, end - at);
    at = end + 1;
  }
  // inet_pton takes only plain decimal octets, as a reverse name has them.
  in_addr address{};
  const std::string text = parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0];
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return address;
}

// The answer's header: the query's ID and RD bit, QR and AA set, RA set.
std::vector<uint8_t> Header(const std::vector<uint8_t>& AQuery, uint8_t ARcode, uint16_t AQuestions,
                            uint16_t AAnswers) {
  std::vector<uint8_t> m = {AQuery[0], AQuery[1], static_cast<uint8_t>(0x84 | (AQuery[2] & 0x01)),
                            static_cast<uint8_t>(0x80 | ARcode)};
  Put16(m, AQuestions);
  Put16(m, AAnswers);
  Put16(m, 0);
  Put16(m, 0);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive whoever started us, so a crashed test leaves no server behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);

  uint32_t delayMs = 0;
  // Per name its addresses, 4 bytes for the A record, 16 for the AAAA one.
  std::map<std::string, std::map<size_t, TAddress>> records;
  // The records in the order given, names as given, for reverse look-ups.
  std::vector<std::pair<std::string, TAddress>> byAddress;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options && arg == "--") { options = false; continue; }
    if (options && (arg == "--help" || arg == "-h")) {
      std::fputs(UsageText, stdout);
      return 0;
    }
    if (options && arg == "--delay" && i + 1 < argc) {
      const std::string value = argv[++i];
      if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos) {
        std::fprintf(stderr, "quenvar-dns-peer: bad delay \"%s\"\n", value.c_str());
        return 2;
      }
      delayMs = static_cast<uint32_t>(std::stoul(value));
      continue;
    }
    const size_t eq = arg.find('=');
    const std::optional<TAddress> address = eq == std::string::npos ? std::nullopt : ParseAddress(arg.substr(eq + 1));
    if (eq == std::string::npos || eq == 0 || !address) {
      std::fprintf(stderr, "quenvar-dns-peer: bad record \"%s\"\n\n%s", arg.c_str(), UsageText);
      return 2;
    }
    std::string name = arg.substr(0, eq);
    if (name.back() == '.') name.pop_back();
    if (!Labels(name)) {
      std::fprintf(stderr, "quenvar-dns-peer: bad name in \"%s\"\n\n%s", arg.c_str(), UsageText);
      return 2;
    }
    records[Lower(name)][address->size()] = *address;
    byAddress.emplace_back(name, *address);
  }

  std::string why;
  if (!testnet::InTestNamespace(why)) {
    std::fprintf(stderr, "quenvar-dns-peer: refusing to run in this network namespace: %s\n", why.c_str());
    return 3;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(53);
  self.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    std::fprintf(stderr, "quenvar-dns-peer: cannot listen on UDP port 53: %s\n", std::strerror(errno));
    return 3;
  }
  if (!WriteAll(STDOUT_FILENO, "ready\n")) return 3;

  uint64_t count = 0;
  std::vector<uint8_t> query(65536);
  for (;;) {
    query.resize(65536);
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "quenvar-dns-peer: recvfrom: %s\n", std::strerror(errno));
      return 3;
    }
    query.resize(static_cast<size_t>(n));
    if (query.size() < 12 || (query[2] & 0x80) != 0) continue;  // too short to answer, or an answer itself

    std::vector<uint8_t> answer;
    std::string report = "query " + std::to_string(++count) + " ";
    const std::optional<TQuestion> q = ReadQuestion(query);
    if (!q) {
      answer = Header(query, RcodeFormErr, 0, 0);
      report += "? 0 formerr";
    } else {
      const std::string name = Lower(q->Name);
      const auto record = records.find(name);
      // A reverse name answers only when no record has it as its own name.
      const std::string* pointed = nullptr;
      if (record == records.end()) {
        std::optional<TAddress> address = ReverseAddress6(name);
        if (const std::optional<in_addr> v4 = ReverseAddress(name)) {
          const auto* b = reinterpret_cast<const uint8_t*>(&v4->s_addr);
          address = TAddress(b, b + 4);
        }
        if (address) {
          for (const auto& [recordName, recordAddress] : byAddress) {
            if (recordAddress == *address) {
              pointed = &recordName;
              break;
            }
          }
        }
      }
      const bool found = record != records.end() || pointed;
      // The records that answer: (type, data) in the order A, AAAA.
      std::vector<std::pair<uint16_t, std::vector<uint8_t>>> data;
      if (found && q->Class == ClassIn) {
        const auto wanted = [&](uint16_t AType) { return q->Type == AType || q->Type == TypeAny; };
        if (pointed && wanted(TypePtr)) data.emplace_back(TypePtr, *Labels(*pointed));
        if (!pointed) {
          for (const auto& [length, address] : record->second) {
            const uint16_t type = length == 4 ? TypeA : TypeAaaa;
            if (wanted(type)) data.emplace_back(type, address);
          }
        }
      }
      const uint8_t rcode = found ? 0 : RcodeNxDomain;
      const auto answers = static_cast<uint16_t>(data.size());
      answer = Header(query, rcode, 1, answers);
      answer.insert(answer.end(), query.begin() + 12, query.begin() + static_cast<long>(q->End));
      for (const auto& [type, bytes] : data) {
        // The record's data: the address bytes, or the name as labels.
        Put16(answer, 0xC00C);  // the name: a pointer to the question's
        Put16(answer, type);
        Put16(answer, ClassIn);
        Put16(answer, 0);
        Put16(answer, 60);  // TTL 60 s
        Put16(answer, static_cast<uint16_t>(bytes.size()));
        answer.insert(answer.end(), bytes.begin(), bytes.end());
      }
      report += q->Name + " " + std::to_string(q->Type) + " " +
                (rcode ? "nxdomain" : answers ? "answer" : "nodata");
    }
    // Reported before the answer leaves: once a look-up has its answer, the
    // test that made it can count its query.
    if (!WriteAll(STDOUT_FILENO, report + "\n")) return 0;
    if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLen) < 0)
      std::fprintf(stderr, "quenvar-dns-peer: sendto: %s\n", std::strerror(errno));
  }
}
