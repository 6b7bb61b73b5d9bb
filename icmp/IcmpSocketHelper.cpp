// quenvar-netcheck-icmp: the one part of the program that may hold the right
// to open raw sockets (the file capability cap_net_raw), so that the window
// and the command line never do: they load plugins, themes and input methods
// named by the environment, and must not lend a capability to any of them.
//
// It is started by the program with one end of a socket pair as its standard
// input, and serves exactly one kind of request on it: the four bytes "ICMP"
// ask for a raw IPv4 ICMP socket, which it opens and hands over (SCM_RIGHTS),
// or answers with the system's error code when it cannot. Anything else ends
// it at once, as does the program going away. It reads no file, no
// environment variable and no argument, and starts nothing.
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace {

constexpr int Channel = 0;  // standard input: our end of the program's socket pair
constexpr char Request[4] = {'I', 'C', 'M', 'P'};

// The answer: 0 and a descriptor, or the errno of the failed socket call.
bool Answer(int32_t AError, int ASocket) {
  msghdr msg{};
  iovec iov{&AError, sizeof AError};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (ASocket >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &ASocket, sizeof(int));
  }
  ssize_t n;
  do {
    n = ::sendmsg(Channel, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof AError);
}

}  // namespace

int main() {
  // Nothing but the socket pair: no core dump of a process that held the
  // right, and an end when the program that started us ends.
  prctl(PR_SET_DUMPABLE, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 0;
  // No descriptor of the program's but our channel stays open here: one it
  // left open by mistake (a pipe, a file) would live on as long as we do.
  if (::close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);

  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(Channel, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return 2;

  for (;;) {
    char request[sizeof Request + 1];
    ssize_t n;
    do {
      n = ::recv(Channel, request, sizeof request, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return 0;  // the program went away
    if (n != static_cast<ssize_t>(sizeof Request) || std::memcmp(request, Request, sizeof Request) != 0) return 3;

    const int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    const bool sent = s >= 0 ? Answer(0, s) : Answer(errno, -1);
    if (s >= 0) ::close(s);
    if (!sent) return 4;
  }
}
