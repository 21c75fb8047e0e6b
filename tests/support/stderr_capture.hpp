#pragma once
// Captures what the process writes to standard error (the log lines) while
// an instance lives, or until restore(), so tests can check exact log lines.
// Shared by every C++ test that reads log lines.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace testsupport {

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char tmpl[] = "/tmp/udsgate-stderr-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far (also after restore()).
  std::string text() const {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

  // The messages of the log lines, without their date and time prefix
  // ("2024/03/09 07:05:03 "), each ended by a line feed.
  std::string messages() const {
    std::string all = text(), out;
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t nl = all.find('\n', pos);
      if (nl == std::string::npos) nl = all.size();
      std::string line = all.substr(pos, nl - pos);
      if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') line.erase(0, 20);
      out.append(line).append("\n");
      pos = nl + 1;
    }
    return out;
  }

  // Puts the original standard error back; the capture stays readable.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace testsupport
