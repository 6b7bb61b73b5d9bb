// quenvar-netns-env from the outside, as the scripts use it: what a command
// sees in the test network, that its status comes back, and that the peer
// namespaces and whatever the command left running are gone afterwards,
// also when the tool is stopped by a signal. This process stays where it is
// and sends nothing; the commands run inside the tool's network. Needs root;
// otherwise every test skips and says why.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef QUENVAR_NETNS_ENV_PATH
#error "QUENVAR_NETNS_ENV_PATH must name the quenvar-netns-env program"
#endif
#ifndef QUENVAR_DNS_PEER_PATH
#error "QUENVAR_DNS_PEER_PATH must name the quenvar-dns-peer program"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// RunTool fills one of these for each run. Pid outlives the process it names: the tests still need
// it after the tool has been reaped, to look for namespaces carrying that number.
struct TRun {
  int Status = -1;  // the exit status, or 128 + the signal that ended the tool
  std::string Out;
  std::string Err;
  pid_t Pid = -1;
};

// The peer namespaces of the tool run APid: qvt-<pid>-<n>.
std::vector<std::string> NamespacesOf(pid_t APid) {
  std::vector<std::string> names;
  // The closing dash matters: without it, a search for process 12 would also take the namespaces
  // of process 123.
  const std::string prefix = "qvt-" + std::to_string(APid) + "-";
  // A folder that cannot be opened gives an empty list, the same answer as a folder without
  // matching names.
  if (DIR* dir = opendir("/var/run/netns")) {
    while (const dirent* e = readdir(dir))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
    closedir(dir);
  }
  return names;
}

// True while the process has a stat entry under /proc whose state is not Z. Once the process is
// reaped the file cannot be opened, the text stays empty and the search for the parenthesis fails,
// which gives false.
bool Alive(pid_t APid) {
  // A zombie is gone for our purpose: it holds nothing any more.
  std::ifstream stat("/proc/" + std::to_string(APid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is the reliable mark. The state letter comes two places after it: in "812 (sleep) S 1" the
  // mark is at index 10 and the S at 12.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// AOptions, then "--" and the shell command ACommand.
std::vector<std::string> WithCommand(std::vector<std::string> AOptions, const std::string& ACommand) {
  // ACommand stays a single argument, so that sh does the splitting, quoting and pipes. Options
  // "-p kernel" with "exit 7" become: -p, kernel, --, sh, -c, "exit 7".
  for (const char* a : {"--", "sh", "-c"}) AOptions.push_back(a);
  AOptions.push_back(ACommand);
  return AOptions;
}

// Runs the tool with AArgs. When the command prints "started" on a line,
// AOnStarted gets the tool's process id (once).
TRun RunTool(const std::vector<std::string>& AArgs, const std::function<void(pid_t)>& AOnStarted = {}) {
  std::vector<std::string> args = {QUENVAR_NETNS_ENV_PATH};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must neither change nor go away before
  // execv has used them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the tool. The copies dup2 makes on
  // descriptors 1 and 2 do not inherit the flag, so those two stay open across execv.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  TRun run;
  run.Pid = fork();
  if (run.Pid < 0) throw std::runtime_error("fork");
  if (run.Pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit leaves without running the test process's exit handlers
    // or flushing its copied buffers, and no case in the tables expects 126.
    _exit(126);
  }
  // While this process held a write end itself, read could never report end of file and the loop
  // would run to its deadline.
  close(out[1]);
  close(err[1]);
  bool started = false;
  // Both pipes are watched together, so the tool cannot block on a full error pipe while this side
  // waits for standard output.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&run.Out, &run.Err};
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Counts the pipes not yet at end of file. That point comes when the last holder of the write
  // end is gone, including background processes that inherited it, so a survivor keeps this loop
  // going after the tool itself has ended.
  int open = 2;
  while (open > 0 && Clock::now() < deadline) {
    // The 100 ms limit brings the loop back to its deadline check even when nothing is written.
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up sets revents although only POLLIN was asked for, so a closed pipe gets past this
      // test and read can see its end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the other pipe keeps its place in the
        // array; the clean-up after the loop relies on the same mark.
        fds[i].fd = -1;
        --open;
      }
    }
    // The search covers all the output so far, since one read may end in the middle of the word.
    if (!started && AOnStarted && run.Out.find("started\n") != std::string::npos) {
      started = true;
      // The tool has not been waited for yet, so its process id cannot have passed to another
      // process when the callback sends a signal.
      AOnStarted(run.Pid);
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  // Without the kill, waitpid could block for good. A tool ended this way yields 137 (128 + 9),
  // which no case expects; one that had already exited keeps its real status.
  if (open > 0) kill(run.Pid, SIGKILL);  // stuck: the assertions below say so
  int status = 0;
  waitpid(run.Pid, &status, 0);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// GoogleTest finds this through the namespace of TRun, so it has to stay beside the type for
// PrintToString to use it.
void PrintTo(const TRun& ARun, std::ostream* AOut) {
  *AOut << "status " << ARun.Status << ", out \"" << ARun.Out << "\", err \"" << ARun.Err << "\"";
}

class NetnsEnvTest : public ::testing::Test {
protected:
  // A skip raised in SetUp also keeps the test body from running.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the test network needs root (network namespaces)";
  }
};

struct TCase {
  const char* Name;
  // What follows the program's name. WithCommand builds most of them; the cases about a missing
  // command and one that cannot run spell theirs out, as they must not go through sh.
  std::vector<std::string> Args;
  int Status;
  std::string Out;          // all of standard output
  std::string ErrContains;  // a part of standard error, if not empty
};

// Where a look-up is meant to fail, the command prints $? itself, because the tool passes on only
// the status of the last command. getent's 2 for a name not found therefore appears in Out while
// Status is 0.
const TCase Cases[] = {
    {"hosts of each kind, numbered in order",
     WithCommand({"-p", "kernel", "-p", "wait:5 reply", "-p", "none"},
                 R"(echo "$QVT_PEER1|$QVT_PEER2|$QVT_PEER3|$QVT_PEERS")"),
     0, "198.18.1.2|198.18.2.2|198.18.3.2|198.18.1.2 198.18.2.2 198.18.3.2\n", ""},
    {"only loopback and a veth link per host",
     WithCommand({"-p", "kernel", "-p", "reply"}, "ls /sys/class/net | sort | tr '\\n' ' '"), 0, "lo qvt1a qvt2a ", ""},
    {"IPv4 routes only into the test range",
     WithCommand({"-p", "kernel", "-p", "reply"},
                 "ip -4 -o route show table all | grep -v '^local \\|^broadcast ' | cut -d' ' -f1"),
     0, "198.18.1.0/30\n198.18.2.0/30\n", ""},
    {"a routed path: its hops, then its host, answered by router 1 at time to live 1",
     WithCommand({"-r", "routers=2 silent=2 loss=1:5"},
                 R"(echo "$QVT_PATH_HOST|$QVT_PATH_HOPS"; ping -n -c 1 -t 1 -W 1 $QVT_PATH_HOST | grep -o 'From [0-9.]*')"),
     0, "198.19.128.10|198.19.128.2 198.19.128.6 198.19.128.10\nFrom 198.19.128.2\n", ""},
    {"a routed path's silent router that is not on it", WithCommand({"-r", "routers=2 silent=3"}, "true"), 2, "",
     "silent names router 3"},
    {"IPv6 hosts, numbered in order, answering ping -6 as their scripts say",
     WithCommand({"-p", "reply", "-p", "error:1:4"},
                 R"(echo "$QVT_PEER6_1|$QVT_PEER6_2|$QVT_PEERS6";)"
                 R"(ping -6 -n -c 1 -W 5 $QVT_PEER6_1 | grep -o 'bytes from [0-9a-f:]*: icmp_seq=1 ttl=64';)"
                 R"(ping -6 -n -c 1 -W 5 $QVT_PEER6_2 | grep -o 'From .*')"),
     0,
     "fd00:198:18:1::2|fd00:198:18:2::2|fd00:198:18:1::2 fd00:198:18:2::2\n"
     "bytes from fd00:198:18:1::2: icmp_seq=1 ttl=64\n"
     "From fd00:198:18:2::2 icmp_seq=1 Destination unreachable: Port unreachable\n",
     ""},
    {"a routed IPv6 path: time-exceeded from each router in hop order, the silent one never, then the host",
     WithCommand({"-r", "routers=3 silent=2"},
                 R"(echo "$QVT_PATH_HOST6|$QVT_PATH_HOPS6";)"
                 R"(for t in 1 2 3 4; do ping -6 -n -c 1 -t $t -W 1 $QVT_PATH_HOST6 |)"
                 R"( grep -o 'From [0-9a-f:]* icmp_seq=1 Time exceeded: Hop limit\|bytes from [0-9a-f:]*: ' || echo none; done)"),
     0,
     "fd00:198:19:128:3::2|fd00:198:19:128::2 fd00:198:19:128:1::2 fd00:198:19:128:2::2 fd00:198:19:128:3::2\n"
     "From fd00:198:19:128::2 icmp_seq=1 Time exceeded: Hop limit\n"
     "none\n"
     "From fd00:198:19:128:2::2 icmp_seq=1 Time exceeded: Hop limit\n"
     "bytes from fd00:198:19:128:3::2: \n",
     ""},
    {"the command's status is the tool's", WithCommand({"-p", "kernel"}, "exit 7"), 7, "", ""},
    {"a command that cannot run", {"-p", "kernel", "--", "/nonexistent/command"}, 127, "", "cannot run"},
    {"a sysctl of the test namespace",
     WithCommand({"-s", "net.ipv4.ping_group_range=1 0"}, "tr '\\t' ' ' </proc/sys/net/ipv4/ping_group_range"), 0,
     "1 0\n", ""},
    {"without a DNS server a look-up fails",
     WithCommand({"-p", "kernel"}, "getent ahostsv4 echo.quenvar.test; echo $?"), 0, "2\n", ""},
    {"names answered by the test DNS server and counted",
     WithCommand({"-n", "echo.quenvar.test", "-n", "two.quenvar.test=198.18.7.7"},
                 "getent ahostsv4 echo.quenvar.test | head -n 1 | cut -d' ' -f1;"
                 "getent ahostsv4 two.quenvar.test | head -n 1 | cut -d' ' -f1;"
                 "getent ahostsv4 other.quenvar.test; echo $?; echo $QVT_PEERS"),
     0, "198.18.1.2\n198.18.7.7\n2\n198.18.1.2\n", "dns-queries other.quenvar.test 1\n"},
    {"AAAA and ip6.arpa answers: a name with both families, with one, and a host's name",
     WithCommand({"-p", "kernel", "-n", "both.quenvar.test=198.18.7.7", "-n", "both.quenvar.test=fd00:198:18:7::7",
                  "-n", "six.quenvar.test=fd00:198:18:6::6", "-n", "host.quenvar.test"},
                 "getent ahostsv6 both.quenvar.test | head -n 1 | cut -d' ' -f1;"
                 "getent ahostsv4 both.quenvar.test | head -n 1 | cut -d' ' -f1;"
                 "getent ahostsv6 six.quenvar.test | head -n 1 | cut -d' ' -f1;"
                 "getent ahostsv4 six.quenvar.test; echo $?;"
                 "getent ahostsv6 host.quenvar.test | head -n 1 | cut -d' ' -f1;"
                 "getent hosts fd00:198:18:6::6; getent hosts $QVT_PEER6_1"),
     0,
     "fd00:198:18:7::7\n198.18.7.7\nfd00:198:18:6::6\n2\nfd00:198:18:1::2\n"
     "fd00:198:18:6::6 six.quenvar.test\nfd00:198:18:1::2 host.quenvar.test\n",
     "dns-queries 6.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.6.0.0.0.8.1.0.0.8.9.1.0.0.0.d.f.ip6.arpa 1\n"},
    {"an IPv6 name outside the test range is refused", WithCommand({"-n", "far.quenvar.test=2001:db8::1"}, "true"), 2,
     "", "fd00:198:18::/47"},
    {"no command", {"-p", "kernel", "--"}, 2, "", "no COMMAND"},
    {"a sysctl of the machine is refused", WithCommand({"-s", "kernel.hostname=quenvar-test"}, "true"), 2, "",
     "net.*"},
    {"a step the peer does not know", WithCommand({"-p", "wait:5 bogus"}, "true"), 1, "", "did not start"},
    {"-P names another program than the peer", WithCommand({"-P", QUENVAR_DNS_PEER_PATH, "-p", "reply"}, "true"), 1,
     "", "is not the peer program"},
};

// Runs the cases one after another, each with a network of its own. The EXPECT checks let the
// remaining cases run after a failure, and the trace tells which one failed.
TEST_F(NetnsEnvTest, CommandsSeeTheTestNetworkAndNothingStays) {
  for (const TCase& c : Cases) {
    SCOPED_TRACE(c.Name);
    const TRun run = RunTool(c.Args);
    EXPECT_EQ(run.Status, c.Status) << ::testing::PrintToString(run);
    EXPECT_EQ(run.Out, c.Out) << ::testing::PrintToString(run);
    if (!c.ErrContains.empty()) {
      EXPECT_NE(run.Err.find(c.ErrContains), std::string::npos) << run.Err;
    }
    // Holds for the refused and failed starts too: a run ending in 1 or 2 must leave as little
    // behind as a good one.
    EXPECT_TRUE(NamespacesOf(run.Pid).empty());
  }
}

// A stop signal for the tool alone: the command gets it passed on, and what
// it started in the background (which ignores SIGINT, as sh's background
// jobs do) ends with the test network.
struct TStopCase {
  const char* Name;
  int Signal;
  // Prints the background job's process id before "started", so the id is already in the output
  // when the signal goes out.
  std::string Command;
  int Status;
};

// The expected status is 128 plus the signal: 130 for SIGINT (2), 143 for SIGTERM (15), 129 for
// SIGHUP (1). In the last case sleep inherits the ignored SIGTERM from the shell that set the
// trap.
const TStopCase StopCases[] = {
    {"SIGINT", SIGINT, "sleep 300 & echo \"left $!\"; echo started; sleep 300", 130},
    {"SIGTERM", SIGTERM, "sleep 300 & echo \"left $!\"; echo started; sleep 300", 143},
    {"SIGHUP", SIGHUP, "sleep 300 & echo \"left $!\"; echo started; sleep 300", 129},
    {"SIGTERM to a command and a background process that ignore it: SIGKILL follows", SIGTERM,
     "trap '' TERM; sleep 300 & echo \"left $!\"; echo started; while :; do sleep 0.1; done", 143},
};

TEST_F(NetnsEnvTest, AStopSignalTakesTheCommandAndTheNetworkDown) {
  for (const TStopCase& c : StopCases) {
    SCOPED_TRACE(c.Name);
    // Stays 0 if "started" never arrives, so the comparison with 2 below also catches a signal
    // that was never sent.
    size_t during = 0;
    const auto start = Clock::now();
    const TRun run = RunTool(WithCommand({"-p", "kernel", "-p", "reply"}, c.Command), [&](pid_t ATool) {
      // Counted before the signal, as the tool may begin removing the namespaces as soon as it
      // gets it.
      during = NamespacesOf(ATool).size();
      kill(ATool, c.Signal);
    });
    EXPECT_EQ(run.Status, c.Status) << ::testing::PrintToString(run);
    EXPECT_EQ(during, 2u) << "the peer namespaces were not there while the command ran";
    EXPECT_TRUE(NamespacesOf(run.Pid).empty());
    const size_t left = run.Out.find("left ");
    // An ASSERT, since the parsing below needs a valid position; a failure here ends the whole
    // test, later cases included.
    ASSERT_NE(left, std::string::npos) << run.Out;
    // Skips the five characters of "left "; stol then stops at the line's end, so "left 4711"
    // followed by "started" gives 4711.
    const pid_t leftover = static_cast<pid_t>(std::stol(run.Out.substr(left + 5)));
    EXPECT_FALSE(Alive(leftover)) << "the command's background process " << leftover << " outlived the tool";
    // Far below the 300 seconds of the sleeps and RunTool's 60-second deadline, so neither a
    // command that simply finished nor a run cut off there can pass.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  }
}

}  // namespace
