// Output of the test peers: their reports go to a pipe the test reads.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

// All of AText to AFd; false once the reader is gone.
inline bool WriteAll(int AFd, const std::string& AText) {
  size_t done = 0;
  while (done < AText.size()) {
    const ssize_t n = ::write(AFd, AText.data() + done, AText.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
