// Pings one host as fast as the exchange allows, with no timer in between,
// and prints pings per second and CPU time per ping.
//   ping_loop HOST COUNT
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "IdIcmpClient.h"

namespace {
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ping_loop HOST COUNT\n");
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  TIdIcmpClient client;
  client.SetHost(argv[1]);
  client.SetReceiveTimeout(1000);
  long replies = 0;
  client.OnReply = [&](TIdCustomIcmpClient*, TReplyStatus& r) { replies += r.ReplyStatusType() == rsEcho; };
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  long errors = 0;
  for (long i = 0; i < count; ++i) {
    try {
      client.Ping("0123456789");
    } catch (const EIdException&) {
      ++errors;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::printf("pings %ld replies %ld errors %ld wall_s %.3f pings_per_s %.0f cpu_us_per_ping %.1f\n", count, replies,
              errors, wall, static_cast<double>(count) / wall, cpu * 1e6 / static_cast<double>(count));
  return replies == count ? 0 : 1;
}
