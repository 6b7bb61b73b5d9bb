// The routed path of the test network, seen from its client with the
// system's ping: which hop answers an expired probe, from which address, and
// that the host answers past the last router; the reverse names of the test
// DNS server; and that a path leaves no namespace behind, also when it could
// not be made. The process isolates its network and its resolver first;
// without root every test skips and says why.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestNetwork.h"
#include "TestNetworkGuard.h"

namespace {

using testnet::RoutedPath;
using testnet::RoutedPathOptions;

class IsolatedResolver : public testing::Environment {
public:
  // Before any test and only when tests run (not when they are listed).
  void SetUp() override { testnet::IsolateThisProcess(true); }
};

class RoutedPathNet : public testing::Test {
protected:
  void SetUp() override { REQUIRE_ISOLATION("network and resolver"); }
};

// The options of a path of ARouters routers; the tests set the rest.
RoutedPathOptions Routers(int ARouters) {
  RoutedPathOptions options;
  options.Routers = ARouters;
  return options;
}

// What one probe got back.
struct TAnswer {
  enum class TKind { None, Expired, Echo } Kind = TKind::None;
  std::string From;
};

// ping's output of one run of AArgs (its standard output and error).
std::string RunPing(std::vector<std::string> AArgs) {
  AArgs.insert(AArgs.begin(), "ping");
  std::vector<char*> argv;
  for (auto& a : AArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string output;
  char buf[1024];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) throw std::runtime_error("cannot run ping (iputils-ping)");
  return output;
}

// One echo request with time to live ATtl, up to ATries times until
// something answers: the routers' answers are sure, the host's may be lost.
// An IPv6 host text is pinged over IPv6, ATtl then the hop limit.
TAnswer Probe(const std::string& AHost, int ATtl, int ATries) {
  const bool six = AHost.find(':') != std::string::npos;
  for (int i = 0; i < ATries; ++i) {
    const std::string out =
        RunPing({six ? "-6" : "-4", "-n", "-c", "1", "-t", std::to_string(ATtl), "-W", "1", AHost});
    // "From A.B.C.D icmp_seq=1 Time to live exceeded", "From fd00::2 icmp_seq=1 Time exceeded: Hop limit";
    // "64 bytes from A.B.C.D: icmp_seq=1 ..."
    const size_t from = out.find("\nFrom ");
    if (from != std::string::npos &&
        out.find(six ? "Time exceeded: Hop limit" : "Time to live exceeded", from) != std::string::npos)
      return {TAnswer::TKind::Expired, out.substr(from + 6, out.find(' ', from + 6) - from - 6)};
    const size_t echo = out.find(" bytes from ");
    if (echo != std::string::npos)
      return {TAnswer::TKind::Echo, out.substr(echo + 12, out.find(": ", echo + 12) - echo - 12)};
  }
  return {};
}

// The namespaces of this process's routed paths that exist now.
std::vector<std::string> PathNamespaces() {
  std::vector<std::string> names;
  const std::string prefix = "qvt-" + std::to_string(getpid()) + "-p";
  if (DIR* dir = opendir("/var/run/netns")) {
    while (const dirent* e = readdir(dir))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
    closedir(dir);
  }
  return names;
}

TEST_F(RoutedPathNet, EachHopAnswersAsBuilt) {
  RoutedPathOptions options = Routers(3);
  options.SilentRouters = {2};
  options.Losses = {{3, 3}};
  RoutedPath path(options);
  const std::string block = path.LocalAddress().substr(0, path.LocalAddress().rfind('.') + 1);
  ASSERT_EQ(path.LocalAddress(), block + "1");
  ASSERT_EQ(path.RouterAddresses(), (std::vector<std::string>{block + "2", block + "6", block + "10"}));
  ASSERT_EQ(path.HostAddress(), block + "14");
  ASSERT_EQ(path.RouterNamespaces().size(), 3u);
  const std::string& host = path.HostAddress();

  const TAnswer first = Probe(host, 1, 1);
  EXPECT_EQ(first.Kind, TAnswer::TKind::Expired);
  EXPECT_EQ(first.From, path.RouterAddresses()[0]);
  EXPECT_EQ(Probe(host, 2, 2).Kind, TAnswer::TKind::None) << "router 2 answered, silent as it is";
  const TAnswer third = Probe(host, 3, 1);
  EXPECT_EQ(third.Kind, TAnswer::TKind::Expired);
  EXPECT_EQ(third.From, path.RouterAddresses()[2]);
  for (const int ttl : {4, 64}) {
    const TAnswer echo = Probe(host, ttl, 10);
    EXPECT_EQ(echo.Kind, TAnswer::TKind::Echo) << "time to live " << ttl;
    EXPECT_EQ(echo.From, host);
  }

  // 3 of 10 lost on router 3: of 100, 70 come back on average; 45 to 90 is
  // more than four standard deviations either side.
  const std::string summary = RunPing({"-n", "-q", "-c", "100", "-i", "0.005", "-W", "1", host});
  const size_t received = summary.find(" received");
  ASSERT_NE(received, std::string::npos) << summary;
  const int replies = std::stoi(summary.substr(summary.rfind(' ', received - 1) + 1));
  EXPECT_GE(replies, 45) << summary;
  EXPECT_LE(replies, 90) << summary;
}

// The same path in IPv6: each router answers an expired probe with ICMPv6
// time-exceeded from its address towards us, in hop order, the silent one
// never; the host answers past the last router; loss takes its share.
TEST_F(RoutedPathNet, EachHopAnswersAsBuiltInIPv6) {
  RoutedPathOptions options = Routers(3);
  options.SilentRouters = {2};
  options.Losses = {{3, 3}};
  RoutedPath path(options);
  const std::string k = path.LocalAddress().substr(7, path.LocalAddress().rfind('.') - 7);  // 198.19.<k>.1
  const std::string block = "fd00:198:19:" + k + ":";
  ASSERT_EQ(path.LocalAddress6(), block + ":1");
  ASSERT_EQ(path.RouterAddresses6(), (std::vector<std::string>{block + ":2", block + "1::2", block + "2::2"}));
  ASSERT_EQ(path.HostAddress6(), block + "3::2");
  const std::string& host = path.HostAddress6();

  const TAnswer first = Probe(host, 1, 1);
  EXPECT_EQ(first.Kind, TAnswer::TKind::Expired);
  EXPECT_EQ(first.From, path.RouterAddresses6()[0]);
  EXPECT_EQ(Probe(host, 2, 2).Kind, TAnswer::TKind::None) << "router 2 answered, silent as it is";
  const TAnswer third = Probe(host, 3, 1);
  EXPECT_EQ(third.Kind, TAnswer::TKind::Expired);
  EXPECT_EQ(third.From, path.RouterAddresses6()[2]);
  for (const int ttl : {4, 64}) {
    const TAnswer echo = Probe(host, ttl, 10);
    EXPECT_EQ(echo.Kind, TAnswer::TKind::Echo) << "hop limit " << ttl;
    EXPECT_EQ(echo.From, host);
  }

  // As for IPv4: of 100, 45 to 90 come back through router 3's 3 in 10.
  const std::string summary = RunPing({"-6", "-n", "-q", "-c", "100", "-i", "0.005", "-W", "1", host});
  const size_t received = summary.find(" received");
  ASSERT_NE(received, std::string::npos) << summary;
  const int replies = std::stoi(summary.substr(summary.rfind(' ', received - 1) + 1));
  EXPECT_GE(replies, 45) << summary;
  EXPECT_LE(replies, 90) << summary;
}

TEST_F(RoutedPathNet, TwoPathsAtOnceAndAPeerAsHost) {
  RoutedPath kernel;
  RoutedPathOptions withPeer = Routers(1);
  withPeer.HostScript = {"reply"};
  RoutedPath peer(withPeer);
  EXPECT_NE(kernel.LocalAddress(), peer.LocalAddress());
  const TAnswer first = Probe(peer.HostAddress(), 1, 1);
  EXPECT_EQ(first.Kind, TAnswer::TKind::Expired);
  EXPECT_EQ(first.From, peer.RouterAddresses()[0]);
  const TAnswer echo = Probe(peer.HostAddress(), 2, 1);
  EXPECT_EQ(echo.Kind, TAnswer::TKind::Echo);
  EXPECT_EQ(echo.From, peer.HostAddress());
  EXPECT_TRUE(peer.NextRequest(1000).has_value()) << "the peer program did not see the request";
  EXPECT_EQ(Probe(kernel.HostAddress(), 64, 1).Kind, TAnswer::TKind::Echo);
  EXPECT_FALSE(kernel.NextRequest(0).has_value());
}

// The ICMP test peer answers IPv6 echo requests with its script's steps in
// ICMPv6, as the system's ping -6 reads them; a step that belongs to IPv4
// alone is passed over and the rest of the script answers.
TEST_F(RoutedPathNet, APeerAnswersIPv6AsItsScriptSays) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Script;
    std::string Expected;  // in ping's output, "{peer}" standing for the peer's address; "" no answer
  } cases[] = {
      {"reply", {"reply"}, "bytes from {peer}: icmp_seq=1 ttl=64 "},
      {"an error the way the script says: destination unreachable, port", {"error:1:4"},
       "From {peer} icmp_seq=1 Destination unreachable: Port unreachable"},
      {"packet too big with its MTU", {"error:2:0:mtu=1400"}, "From {peer} icmp_seq=1 Packet too big: mtu=1400"},
      {"time exceeded", {"error:3:0"}, "From {peer} icmp_seq=1 Time exceeded: Hop limit"},
      {"parameter problem with its pointer", {"error:4:0:ptr=6"}, "From {peer} icmp_seq=1 Parameter problem: "},
      {"an error from an address off the path", {"error:1:0:src=[fd00:198:18:99::99]"},
       "From fd00:198:18:99::99 icmp_seq=1 Destination unreachable: No route"},
      // ping's data behind its 16-byte time stamp counts up from 0x10.
      {"another stamp and payload", {"borrowed"}, "wrong data byte #16 should be 0x10 but was 0xef"},
      {"IPv4's steps passed over", {"options-reply", "error:11:0:src=198.18.99.99", "forged:198.18.77.77", "reply"},
       "bytes from {peer}: icmp_seq=1 ttl=64 "},
      {"no answer", {"none"}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    testnet::PeerHost peer(c.Script);
    const std::string out = RunPing({"-6", "-n", "-c", "1", "-W", "2", peer.Address6()});
    std::string expected = c.Expected;
    if (const size_t at = expected.find("{peer}"); at != std::string::npos) expected.replace(at, 6, peer.Address6());
    if (expected.empty())
      EXPECT_NE(out.find(" 0 received"), std::string::npos) << out;
    else
      EXPECT_NE(out.find(expected), std::string::npos) << out;
    // The peer saw the ICMPv6 echo request (type 128), and no IPv4 one.
    const std::optional<std::vector<uint8_t>> request = peer.NextRequest6(1000);
    ASSERT_TRUE(request.has_value());
    ASSERT_GE(request->size(), 8u);
    EXPECT_EQ((*request)[0], 128);
    EXPECT_FALSE(peer.NextRequest(0).has_value());
  }
}

TEST_F(RoutedPathNet, NothingStaysAfterwardsNorAfterAFailure) {
  RoutedPathOptions options = Routers(2);
  options.SilentRouters = {1};
  {
    RoutedPath path(options);
    EXPECT_EQ(PathNamespaces().size(), 3u);
  }
  EXPECT_EQ(PathNamespaces(), std::vector<std::string>{});
  // The peer program refuses the step after the routers were made.
  options.HostScript = {"no-such-step"};
  EXPECT_THROW(RoutedPath{options}, std::runtime_error);
  EXPECT_EQ(PathNamespaces(), std::vector<std::string>{});
  options.SilentRouters = {3};
  EXPECT_THROW(RoutedPath{options}, std::invalid_argument);
}

// The name that AAddress has, looked up backwards; nothing without one.
std::optional<std::string> ReverseName(const std::string& AAddress) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, AAddress.c_str(), &a.sin_addr) != 1) return std::nullopt;
  char name[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
    return std::nullopt;
  return std::string(name);
}

TEST_F(RoutedPathNet, TheDnsServerNamesTheHopsBackwards) {
  RoutedPath path;
  const std::vector<std::string>& hops = path.RouterAddresses();
  testnet::DnsHost dns({{"r1.quenvar.test", hops[0]},
                        {"Host.Quenvar.test.", path.HostAddress()},
                        {"again.quenvar.test", path.HostAddress()}});
  EXPECT_EQ(ReverseName(hops[0]), "r1.quenvar.test");
  EXPECT_EQ(ReverseName(path.HostAddress()), "Host.Quenvar.test") << "the first record of the address";
  EXPECT_EQ(ReverseName(hops[1]), std::nullopt);

  in_addr first{};
  ASSERT_EQ(inet_pton(AF_INET, hops[0].c_str(), &first), 1);
  const auto* b = reinterpret_cast<const uint8_t*>(&first.s_addr);
  std::string name;
  for (int i = 3; i >= 0; --i) name += std::to_string(b[i]) + ".";
  name += "in-addr.arpa";
  bool answered = false;
  for (const std::string& q : dns.AllQueries()) answered |= q == name + " 12 answer";
  EXPECT_TRUE(answered) << ::testing::PrintToString(dns.AllQueries());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new IsolatedResolver);  // gtest takes ownership
  return RUN_ALL_TESTS();
}
