#include "StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

// The signals are the process's, and so is what their handler reaches.
int GWakePipe[2] = {-1, -1};
std::atomic<TStopSignals::TAskToStop> GAsk{nullptr};
static_assert(std::atomic<TStopSignals::TAskToStop>::is_always_lock_free, "read in a signal handler");
void* GContext = nullptr;  // set before the handlers go in, not changed while they are in
struct sigaction GOldInt {};
struct sigaction GOldTerm {};
bool GTookInt = false;
bool GTookTerm = false;

extern "C" void StopOnSignal(int) {
  const int saved = errno;
  if (const TStopSignals::TAskToStop ask = GAsk.load(std::memory_order_acquire)) ask(GContext);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(GWakePipe[1], &byte, 1);  // full: a wake is pending anyway
  errno = saved;
}

}  // namespace

bool TStopSignals::Watch(TAskToStop AAsk, void* AContext) {
  if (::pipe2(GWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    GWakePipe[0] = GWakePipe[1] = -1;
    return false;
  }
  FWatching = true;
  GContext = AContext;
  GAsk.store(AAsk, std::memory_order_release);
  struct sigaction action {};
  action.sa_handler = StopOnSignal;
  sigemptyset(&action.sa_mask);
  // A read or write that a stop interrupts goes on; the waits that must
  // end early (poll, ppoll) are never restarted.
  action.sa_flags = SA_RESTART;
  GTookInt = sigaction(SIGINT, &action, &GOldInt) == 0;
  GTookTerm = sigaction(SIGTERM, &action, &GOldTerm) == 0;
  return GTookInt && GTookTerm;
}

TStopSignals::~TStopSignals() {
  if (!FWatching) return;
  // The handlers go first: none may then write into a closed pipe.
  if (GTookInt) sigaction(SIGINT, &GOldInt, nullptr);
  if (GTookTerm) sigaction(SIGTERM, &GOldTerm, nullptr);
  GTookInt = GTookTerm = false;
  GAsk.store(nullptr, std::memory_order_release);
  for (int& fd : GWakePipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int TStopSignals::WakeFd() const { return FWatching ? GWakePipe[0] : -1; }

void TStopSignals::Drain() {
  if (!FWatching) return;
  char bytes[16];
  while (::read(GWakePipe[0], bytes, sizeof bytes) > 0) {
  }
}

bool TStopSignals::Wait(int AMs) {
  if (!FWatching) {
    ::poll(nullptr, 0, AMs);
    return false;
  }
  pollfd wake{GWakePipe[0], POLLIN, 0};
  ::poll(&wake, 1, AMs);  // a stop during the wait: EINTR, its byte already in the pipe
  char bytes[16];
  bool stopped = false;
  while (::read(GWakePipe[0], bytes, sizeof bytes) > 0) stopped = true;
  return stopped;
}

void TStopSignals::ForgetAsk() {
  if (FWatching) GAsk.store(nullptr, std::memory_order_release);
}
