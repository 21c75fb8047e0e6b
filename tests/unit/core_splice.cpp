// Moving bytes socket -> pipe -> socket without the signal a gone peer raises.
#include <signal.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/splice.hpp"

namespace {

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

TEST(Splice, BytesGoSocketToPipeToSocketUnchanged) {
  SocketPair in, out;
  ug::SplicePipe p;
  ASSERT_TRUE(p.ok());
  std::string msg = "0123456789abcdef";
  ASSERT_EQ(::write(in.b, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  std::error_code ec;
  EXPECT_EQ(ug::splice_in(in.a, p, 10, ec), 10);
  EXPECT_EQ(p.held, 10u);
  EXPECT_EQ(ug::splice_out(p, out.a, 10, ec), 10);
  EXPECT_EQ(p.held, 0u);
  char buf[32];
  ASSERT_EQ(::read(out.b, buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf, 10), msg.substr(0, 10));
  // Nothing more on the source: the next move would wait.
  EXPECT_EQ(ug::splice_in(in.a, p, 10, ec), 6);
  EXPECT_EQ(ug::splice_in(in.a, p, 10, ec), -1);
  EXPECT_EQ(ec.value(), EAGAIN);
  // End of stream reads as 0.
  ::close(in.b);
  in.b = -1;
  EXPECT_EQ(ug::splice_in(in.a, p, 10, ec), 0);
}

// Both ways a process can stand towards the signal: the default (the move
// holds it back) and ignored for good (the move skips that).
TEST(Splice, PeerGoneIsAnErrorAndNoSignalIsLeft) {
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
    auto old = std::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
    ug::set_sigpipe_ignored(ignored);
    SocketPair out;
    ug::SplicePipe p;
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(::write(p.write_end(), "hello", 5), 5);
    p.held = 5;
    ::close(out.b);
    out.b = -1;
    std::error_code ec;
    // A SIGPIPE here would end the test program.
    EXPECT_EQ(ug::splice_out(p, out.a, 5, ec), -1);
    EXPECT_EQ(ec, std::error_code(EPIPE, std::system_category()));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_EQ(p.held, 5u);
    ug::set_sigpipe_ignored(false);
    std::signal(SIGPIPE, old);
  }
}

}  // namespace
