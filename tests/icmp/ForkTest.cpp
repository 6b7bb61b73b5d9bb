// A program forked while another of its threads makes and frees echo
// clients: the child must find the socket service and its own process id,
// whatever moment the fork caught.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "IdIcmpClient.h"

namespace {

TEST(Fork, ChildOfABusyProgramHasTheSocketServiceAndItsOwnId) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator may deadlock a child forked while another thread allocates";
#endif
  std::atomic<bool> stop{false};
  std::thread maker([&] {
    while (!stop) TIdIcmpClient client;  // the service is created and freed again each time
  });
  int faults = 0;
  for (int i = 0; i < 400; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        TIdIcmpClient client;
        (void)TIdStack::Instance();
        _exit(CurrentProcessId() == static_cast<uint32_t>(getpid()) ? 0 : 2);
      } catch (...) {
        _exit(1);
      }
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++faults;
  }
  stop = true;
  maker.join();
  EXPECT_EQ(faults, 0);
}

}  // namespace
