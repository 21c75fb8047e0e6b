// The socket source and the output on their own, over a socket pair, with a
// recording stand-in for the connection: what each tells of the client's
// socket, and the error texts they ask for.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/loop.hpp"
#include "core/socket.hpp"
#include "front/client_events.hpp"
#include "front/output.hpp"
#include "front/socket_source.hpp"

using namespace std::chrono_literals;
using namespace ug;
using namespace ug::front;

namespace {

struct Recorder final : ClientEvents {
  std::vector<RequestEnd> reads, writes;
  int body_ends = 0;
  void read_failed(RequestEnd why) override { reads.push_back(why); }
  void write_failed(RequestEnd why) override { writes.push_back(why); }
  void body_ended() override { ++body_ends; }
  std::string error_text(std::string_view op, std::string_view cause) override {
    return std::string(op) + " <names>: " + std::string(cause);
  }
};

// A stream on one end of a socket pair; the test holds the other end.
struct Side {
  Loop io;
  Stream s;
  int peer = -1;
  Recorder ev;
  Side() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_EQ(s.open(io, fds[0], false), 0);
    peer = fds[1];
  }
  ~Side() {
    if (peer >= 0) ::close(peer);
  }
  void close_peer() {
    ::close(peer);
    peer = -1;
  }
  template <class F>
  void run(F f) {
    bool done = false;
    spawn_call(io, [&]() -> awaitable<void> {
      co_await f();
      done = true;
    });
    io.run_until([&] { return done; }, 5s);
    ASSERT_TRUE(done);
  }
};

// How each way a read of the client ends is told, and what it returns.
TEST(SocketSourceEvents, ReadEnds) {
  enum class How { peer_closed, reset, deadline_passed, stalled };
  struct Case {
    How how;
    bool end, failed;
    std::string err;            // the read's error text ("" none)
    std::vector<RequestEnd> told;
  } cases[] = {
      {How::peer_closed, true, false, "", {RequestEnd::client_gone}},
      {How::reset, false, true, "read <names>: connection reset by peer", {RequestEnd::client_gone}},
      {How::deadline_passed, false, true, "read <names>: i/o timeout", {RequestEnd::read_timeout}},
      {How::stalled, false, true, "read <names>: i/o timeout", {RequestEnd::stall_timeout}},
  };
  for (const auto& c : cases) {
    for (bool now : {false, true}) {
      // read_now() never waits: it meets neither deadline nor stall.
      if (now && (c.how == How::deadline_passed || c.how == How::stalled)) continue;
      Side t;
      SocketSource src(t.s, t.ev);
      if (c.how == How::reset) {
        // Closing with bytes unread resets the connection.
        ASSERT_EQ(::send(t.s.fd(), "x", 1, MSG_NOSIGNAL), 1);
      }
      if (c.how == How::peer_closed || c.how == How::reset) t.close_peer();
      if (c.how == How::deadline_passed) t.s.set_read_deadline(t.io.now() - 1s);
      if (c.how == How::stalled) t.s.set_read_stall(1ms);
      ReadResult r;
      std::array<char, 16> buf;
      if (now)
        r = src.read_now(buf);
      else
        t.run([&]() -> awaitable<void> { r = co_await src.read(buf); });
      SCOPED_TRACE(static_cast<int>(c.how) * 2 + now);
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.end, c.end);
      EXPECT_EQ(r.err.text, c.err);
      EXPECT_EQ(src.failed(), c.failed);
      EXPECT_EQ(t.ev.reads, c.told);
      EXPECT_TRUE(t.ev.writes.empty());
    }
  }
}

// Bytes that come are no event; an empty socket is none for read_now.
TEST(SocketSourceEvents, BytesAndNothingAreNoFailure) {
  Side t;
  SocketSource src(t.s, t.ev);
  std::array<char, 16> buf;
  ReadResult r = src.read_now(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.end);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(::write(t.peer, "abc", 3), 3);
  t.run([&]() -> awaitable<void> { r = co_await src.read(buf); });
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(t.ev.reads.empty());
  EXPECT_FALSE(src.failed());
}

// The first write failure is told once, with its cause; every later write
// and flush returns it without telling again.
TEST(OutputEvents, FirstWriteFailureToldOnce) {
  struct Case {
    bool timed_out;
    std::string err;
    RequestEnd told;
  } cases[] = {
      {false, "write <names>: broken pipe", RequestEnd::client_gone},
      {true, "write <names>: i/o timeout", RequestEnd::write_timeout},
  };
  for (const auto& c : cases) {
    Side t;
    Output out(t.s, t.ev);
    auto buf = std::make_unique<OutputBuffer>();
    out.attach(*buf);
    out.start_answer();
    if (c.timed_out)
      t.s.set_write_deadline(t.io.now() - 1s);
    else
      t.close_peer();
    // More than the socket takes at once, so that the write has to wait.
    const std::string big(8 << 20, 'b');
    Error first, second, flushed;
    t.run([&]() -> awaitable<void> {
      first = co_await out.write(big, true);
      second = co_await out.write("x");
      flushed = co_await out.flush();
    });
    EXPECT_EQ(first.text, c.err);
    EXPECT_EQ(first.is_timeout(), c.timed_out);
    EXPECT_EQ(second.text, c.err);
    EXPECT_EQ(flushed.text, c.err);
    EXPECT_EQ(out.failure().text, c.err);
    EXPECT_EQ(t.ev.writes, std::vector<RequestEnd>{c.told});
    EXPECT_TRUE(t.ev.reads.empty());
  }
}

// Without an answer's memory attached the output holds nothing to flush and
// counts no body.
TEST(OutputEvents, DetachedHoldsNothing) {
  Side t;
  Output out(t.s, t.ev);
  auto buf = std::make_unique<OutputBuffer>();
  out.attach(*buf);
  out.start_answer();
  EXPECT_TRUE(out.buffer("body", true));
  EXPECT_EQ(buf->len, 4u);
  out.detach();
  EXPECT_EQ(out.body_delivered(), 0u);
  Error e;
  t.run([&]() -> awaitable<void> { e = co_await out.flush(); });
  EXPECT_FALSE(e);
  char got[8];
  EXPECT_LT(::recv(t.peer, got, sizeof got, MSG_DONTWAIT), 0);
  // Attached again, the buffer starts empty.
  out.attach(*buf);
  EXPECT_EQ(buf->len, 0u);
}

// The last bytes of an answer (a flush) leave after every task of the batch
// of ready tasks has run (the reads of a turn first, then its sends
// together), and still within the same turn: they reach the peer with no
// further event. A write too big for the buffer goes at once: its answer
// may still hold an upstream connection that other requests want.
TEST(OutputEvents, SendsOfABatchLeaveTogetherWithinTheTurn) {
  Loop io;
  Recorder ev;
  struct Client {
    Stream s;
    int peer = -1;
    std::unique_ptr<OutputBuffer> buf = std::make_unique<OutputBuffer>();
    ~Client() { ::close(peer); }
  } one, two;
  for (Client* c : {&one, &two}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(c->s.open(io, fds[0], false), 0);
    c->peer = fds[1];
  }
  Output out1(one.s, ev), out2(two.s, ev);
  out1.attach(*one.buf);
  out2.attach(*two.buf);
  auto waiting = [](int fd) {
    char b[1];
    return ::recv(fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT) > 0;
  };
  // A flush (head and body in the buffer) and a write too big for it.
  const std::string big(OutputBuffer::kSize + 100, 'b');
  std::vector<std::string> seen;
  spawn_call(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(out1.buffer("answer", true));
    EXPECT_FALSE(co_await out1.flush());
    seen.push_back("one sent");
  });
  spawn_call(io, [&]() -> awaitable<void> {
    EXPECT_FALSE(co_await out2.write(big, true));
    seen.push_back(std::string("two sent, out: ") + (waiting(two.peer) ? "yes" : "no"));
  });
  spawn_call(io, [&]() -> awaitable<void> {
    seen.push_back(std::string("last ran, one out: ") + (waiting(one.peer) ? "yes" : "no"));
    co_return;
  });
  io.turn(0ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"two sent, out: yes", "last ran, one out: no", "one sent"}));
  char got[2 * OutputBuffer::kSize];
  EXPECT_EQ(::recv(one.peer, got, sizeof got, MSG_DONTWAIT), 6);
  EXPECT_EQ(::recv(two.peer, got, sizeof got, MSG_DONTWAIT), static_cast<ssize_t>(big.size()));
  EXPECT_EQ(out1.body_delivered(), 6u);
  EXPECT_EQ(out2.body_delivered(), big.size());
  EXPECT_TRUE(ev.writes.empty());
}

}  // namespace
