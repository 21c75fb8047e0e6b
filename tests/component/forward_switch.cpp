// Protocol switches: the 101 answer the client gets, bytes both ways, and
// how the relay ends.
#include <filesystem>
#include <string>

#include "component/forward_harness.hpp"
#include "support/stderr_capture.hpp"

using testsupport::StderrCapture;

namespace ug::forward::testing {
namespace {

// Takes connections through a 101 answer and then uses them as plain byte streams in both
// directions. The client sends an upgrade request, the scripted upstream answers 101, and each end
// waits with need() for a known number of bytes before it goes on, which fixes the order of
// events. Both ends keep one buf per connection, because bytes behind a head may already be in it
// when read_head returns. The tests cover the relayed head, early bytes, the ways a relay ends,
// its independence from the front server's time-outs, and the release of descriptors.
const std::string kAsk =
    "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n";

struct Case {
  const char* what;
  std::string request;
  std::string answer;   // the upstream's 101 head
  std::string want;     // the 101 head the client receives
};

TEST(ForwardSwitch, AnswerHeadTable) {
  // Expected heads list the upstream's headers sorted by name, with repeated names in their
  // received order, as X-A: 1 before X-A: 2. Lines the proxy adds itself come ahead of these,
  // which is why "Connection: close" and "Content-Length: 0" stand first in their rows. The first
  // row also shows that "WebSocket" satisfies a request for "websocket" and reaches the client as
  // the upstream spelled it.
  const Case cases[] = {
      {"the upstream's headers in name order, hop-by-hop ones included", kAsk,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
       "Sec-Websocket-Accept: abc\r\nX-A: 1\r\nX-A: 2\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: abc\r\n"
       "Upgrade: WebSocket\r\nX-A: 1\r\nX-A: 2\r\n\r\n"},
      {"no reason phrase gives 101 as the reason", kAsk,
       "HTTP/1.1 101\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n",
       "HTTP/1.1 101 101\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n"},
      {"an own reason phrase is kept", kAsk,
       "HTTP/1.1 101 Go Ahead\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "HTTP/1.1 101 Go Ahead\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
      {"an HTTP/1.0 upstream: its version, and a close line since it closes", kAsk,
       "HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "HTTP/1.0 101 Switching Protocols\r\nConnection: close\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\n\r\n"},
      {"names that are no tokens never reach the client", kAsk,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX Y: 1\r\n"
       "\rContent-Length: 5\r\nX/Z: 3\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
      {"POST gets a zero length line",
       "POST /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 0\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
  };
  for (const auto& c : cases) {
    StderrCapture cap;
    Harness h;
    std::string got;
    std::string up_got;
    h.run(
        [&](tcp::socket& s, int) -> awaitable<void> {
          std::string buf;
          co_await read_head(s, buf);
          // Head and first bytes go out in one write, so the proxy may read "first" along with the
          // head and has to pass it on from there.
          co_await send(s, c.answer + "first");
          // Waits for the four bytes of "ping", so the echo cannot overtake the client's check of
          // "first".
          co_await need(s, buf, 4);
          up_got = buf;
          co_await send(s, "-echo:" + buf);
          co_await read_to_close(s, buf);
        },
        [&]() -> awaitable<void> {
          auto s = co_await h.connect();
          co_await send(s, c.request);
          std::string buf;
          got = co_await read_head(s, buf);
          // Returns at once if read_head already pulled in these five bytes.
          co_await need(s, buf, 5);
          EXPECT_EQ(buf, "first") << c.what;  // bytes right behind the 101 come first
          // need() counts what buf holds, so "first" must go before the 10 bytes of "-echo:ping"
          // are awaited.
          buf.clear();
          co_await send(s, "ping");
          co_await need(s, buf, 10);
          EXPECT_EQ(buf, "-echo:ping") << c.what;
        });
    // Compared without removing a date, so a Date line added to the 101 would fail the row.
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(up_got, "ping") << c.what;
    EXPECT_EQ(cap.messages(), "") << c.what;
  }
}

// Bytes the client sent in the same packet as its upgrade request are
// already buffered by the front server when it hands the connection over;
// they must reach the upstream first, before anything read later.
TEST(ForwardSwitch, ClientBytesBehindTheRequestGoFirst) {
  Harness h;
  std::string up_got;
  h.run(
      [&](tcp::socket& s, int) -> awaitable<void> {
        std::string buf;
        co_await read_head(s, buf);
        co_await send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
        // 11 is "early" plus "-later", 5 + 6. The comparison after the run then shows both their
        // order and that nothing was lost between them.
        co_await need(s, buf, 11);
        up_got = buf;
        co_await send(s, "ack");
        co_await read_to_close(s, buf);
      },
      [&]() -> awaitable<void> {
        auto s = co_await h.connect();
        co_await send(s, kAsk + "early");
        std::string buf;
        // The 101 is awaited before "-later" is sent, so those bytes arrive after the switch while
        // "early" was sent ahead of it.
        co_await read_head(s, buf);
        co_await send(s, "-later");
        co_await need(s, buf, 3);
        EXPECT_EQ(buf, "ack");
      });
  EXPECT_EQ(up_got, "early-later");
}

TEST(ForwardSwitch, EitherSideEndingClosesBoth) {
  enum class Ender { client_closes, client_shuts_down_sending, upstream_closes };
  for (Ender who : {Ender::client_closes, Ender::client_shuts_down_sending, Ender::upstream_closes}) {
    StderrCapture cap;
    Harness h;
    bool upstream_saw_end = false, client_saw_end = false;
    h.run(
        [&](tcp::socket& s, int) -> awaitable<void> {
          std::string buf;
          co_await read_head(s, buf);
          co_await send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
          if (who == Ender::upstream_closes) {
            // Waits for the client's "hi", so the relay has carried data before the upstream ends
            // it.
            co_await need(s, buf, 2);
            s.close();
            co_return;
          }
          co_await read_to_close(s, buf);
          // Not reached when the upstream is the one that closes, hence the condition around its
          // check after the run.
          upstream_saw_end = true;
        },
        [&]() -> awaitable<void> {
          auto s = co_await h.connect();
          co_await send(s, kAsk);
          std::string buf;
          co_await read_head(s, buf);
          co_await send(s, "hi");
          switch (who) {
            case Ender::client_closes:
              // With its socket closed the client cannot observe the proxy's close; this ending is
              // judged from the upstream and the server's connection count.
              s.close();
              {
                bool ok = co_await eventually([&] { return upstream_saw_end; });
                EXPECT_TRUE(ok);
              }
              break;
            case Ender::client_shuts_down_sending:
              // Ends only the sending direction. The client can still read, and so sees that the
              // end of one direction makes the proxy close the other as well.
              s.shutdown(local::socket::shutdown_send);
              co_await read_to_close(s, buf);  // the proxy closes the client side too
              client_saw_end = true;
              {
                bool ok = co_await eventually([&] { return upstream_saw_end; });
                EXPECT_TRUE(ok);
              }
              break;
            case Ender::upstream_closes:
              co_await read_to_close(s, buf);
              client_saw_end = true;
              break;
          }
          {
            // Both peers seeing an end is not enough: the front server must also have finished its
            // own handling of the connection.
            bool ok = co_await eventually([&] { return h.server().live_connections() == 0; });
            EXPECT_TRUE(ok);
          }
        });
    if (who != Ender::client_closes) {
      EXPECT_TRUE(client_saw_end);
    }
    if (who != Ender::upstream_closes) {
      EXPECT_TRUE(upstream_saw_end);
    }
    EXPECT_EQ(cap.messages(), "");
  }
}

TEST(ForwardSwitch, AnIdleRelayOutlivesTheFrontServerTimeOuts) {
  front::Settings fs = quick_front();
  fs.read_timeout = 50ms;
  fs.write_timeout = 50ms;
  fs.idle_timeout = 50ms;
  fs.header_timeout = 100ms;
  // The jumping clock stops at each timer on the way through the 400 ms pause. A 50 ms or 100 ms
  // time-out still armed after the switch would therefore fire before "ping" is sent, and the
  // expected "pong" would not come back.
  ManualClock clock(ManualClock::Mode::jumping);  // the pauses and time-outs in manual time
  Harness h(fs, {}, &clock);
  std::string got;
  h.run(
      [&](tcp::socket& s, int) -> awaitable<void> {
        std::string buf;
        co_await read_head(s, buf);
        co_await send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
        co_await need(s, buf, 4);
        co_await send(s, "pong");
        co_await read_to_close(s, buf);
      },
      [&]() -> awaitable<void> {
        auto s = co_await h.connect();
        co_await send(s, kAsk);
        std::string buf;
        co_await read_head(s, buf);
        co_await pause(400ms);  // many times every time-out of the front server
        co_await send(s, "ping");
        co_await need(s, buf, 4);
        got = buf;
      });
  EXPECT_EQ(got, "pong");
}

}  // namespace
}  // namespace ug::forward::testing

namespace ug::forward::testing {
namespace {

// Counts the entries of /proc/self/fd, so it works on Linux. The descriptor that the iterator
// opens for the directory is counted too, but equally in every call, so comparing two results
// stays valid.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Relays that end either way, refused switches and aborted bodies leave no
// descriptor behind once their connections are gone.
TEST(ForwardSwitch, NoDescriptorOutlivesItsRelay) {
  StderrCapture cap;
  Harness h;
  std::size_t before = 0, after = 0;
  h.run(
      [](tcp::socket& s, int idx) -> awaitable<void> {
        std::string buf;
        co_await read_head(s, buf);
        // Each of the nine client rounds opens a new upstream connection, since none of these
        // endings leaves one fit for reuse. The accept index therefore keeps step with the
        // client's i, and every kind of ending occurs three times.
        switch (idx % 3) {
          case 0:
            co_await send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
            break;
          case 1:
            // "other" is not the requested "websocket", so the switch is refused and no relay
            // starts.
            co_await send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n");
            break;
          case 2:
            // Promises 50000 bytes, sends 9000 and closes, which breaks off the body half way.
            co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + std::string(9000, 'x'));
            s.close();
            co_return;
        }
        co_await read_to_close(s, buf);
      },
      [&]() -> awaitable<void> {
        // Taken inside run, when the harness's listeners are already open, and before the first
        // connection, so the baseline holds only what is meant to stay.
        before = open_descriptors();
        for (int i = 0; i < 9; ++i) {
          auto s = co_await h.connect();
          co_await send(s, kAsk);
          std::string buf;
          // Only the head is read; in the rounds with a broken-off body the client closes with the
          // rest unread.
          co_await read_head(s, buf);
          if (i % 3 == 0) co_await send(s, "bye");
          s.close();
        }
        {
          // Connections wind down on the loop after the client has closed, so the count is polled
          // and not read once.
          bool settled = co_await eventually([&] {
            return h.server().live_connections() == 0 && open_descriptors() <= before;
          });
          EXPECT_TRUE(settled);
        }
        // Counted again after the wait, so if descriptors remain, the failed comparison prints how
        // many.
        after = open_descriptors();
      });
  EXPECT_LE(after, before);
}

}  // namespace
}  // namespace ug::forward::testing
