// Test helpers for what reaches standard error: redirecting descriptor 2
// into a file while alive, and counting a text's occurrences.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vela::test {

// Redirects file descriptor 2 into `file` (a temporary file of its own,
// removed at the end, when none is given) while alive.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/vela_stderr_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    path_ = path;
    owned_ = true;
    Redirect(fd);
  }
  explicit StderrCapture(const std::string& file) : path_(file) {
    Redirect(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  }
  ~StderrCapture() {
    Restore();
    if (owned_) unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  bool ok() const { return saved_ >= 0; }
  // Stops capturing and returns what reached stderr.
  std::string Finish() {
    Restore();
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void Redirect(int fd) {
    if (fd < 0) return;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  void Restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  bool owned_ = false;
  int saved_ = -1;
};

inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace vela::test
