// Reading a helper program's replies one line at a time from the pipe of its
// standard output, with a deadline so a child that hangs fails the test
// instead of stalling it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vela::testing {

// Takes the next line (without its '\n') out of `*buffer`, first reading from
// `fd` into it until a line is whole. False when `timeout_ms` passes first or
// the child closed its end.
inline bool ReadChildLine(int fd, std::string* buffer, std::string* line, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    size_t nl = buffer->find('\n');
    if (nl != std::string::npos) {
      *line = buffer->substr(0, nl);
      buffer->erase(0, nl + 1);
      return true;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0)
      continue;
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0)
      return false;
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace vela::testing
