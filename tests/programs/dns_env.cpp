// quenvar-dns-env: runs a command in an isolated test network whose names
// resolve at the test DNS server only, and counts the queries the command
// made. It measures how often a run looks its host up:
//   quenvar-dns-env echo.quenvar.test -- quenvar-netcheck-e2e --ping echo.quenvar.test --count 6000 ...
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TestNetwork.h"

namespace {

constexpr const char* UsageText = R"(usage: quenvar-dns-env [--delay MS] NAME... -- COMMAND [ARG...]

Runs COMMAND in a network namespace of its own with no route off the machine
and a resolver that asks only the test DNS server (quenvar-dns-peer) in a
peer namespace. One test host, whose own kernel answers pings, is at
198.18.1.2 (also in QVT_PEER1); the server answers each NAME with that
address, and NXDOMAIN for any other name, after MS milliseconds (default 0).
When COMMAND ends, prints to standard error one line per name asked
  dns-queries NAME N
and then "dns-queries-total N", and exits with COMMAND's status. Needs root.
)";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  uint32_t delayMs = 0;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--delay") == 0 && i + 1 < argc) {
      delayMs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (argv[i][0] == '-') {
      std::fputs(UsageText, std::strcmp(argv[i], "--help") == 0 ? stdout : stderr);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    } else {
      names.push_back(argv[i]);
    }
  }
  if (i + 1 >= argc) {
    std::fputs(UsageText, stderr);
    return 2;
  }
  char** command = argv + i + 1;

  std::string reason;
  if (!testnet::EnterIsolatedNamespace(reason) || !testnet::EnterIsolatedResolver(reason)) {
    std::fprintf(stderr, "quenvar-dns-env: %s\n", reason.c_str());
    return 1;
  }
  try {
    testnet::PeerHost host(testnet::KernelEcho);
    std::vector<testnet::DnsRecord> records;
    for (const std::string& name : names) records.push_back({name, host.Address()});
    testnet::DnsHost dns(records, delayMs);
    setenv("QVT_PEER1", host.Address().c_str(), 1);

    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      execvp(command[0], command);
      std::fprintf(stderr, "quenvar-dns-env: cannot run %s: %s\n", command[0], std::strerror(errno));
      _exit(127);
    }
    int status = 0;
    // The server's reports are taken while the command runs, so that a
    // command that asks often never stalls it on a full pipe.
    while (waitpid(child, &status, WNOHANG) == 0) {
      dns.AllQueries();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::map<std::string, int> perName;
    for (const std::string& q : dns.AllQueries()) ++perName[q.substr(0, q.find(' '))];
    for (const auto& [name, count] : perName) std::fprintf(stderr, "dns-queries %s %d\n", name.c_str(), count);
    std::fprintf(stderr, "dns-queries-total %zu\n", dns.AllQueries().size());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenvar-dns-env: %s\n", e.what());
    return 1;
  }
}
