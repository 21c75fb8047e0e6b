// One connection over its life: keep-alive, pipelining, Expect, OPTIONS *,
// request bodies, client departure and the client address.
#include <sys/epoll.h>

#include <cstdio>
#include <fstream>

#include "component/front_harness.hpp"

namespace fronttest {
namespace {

struct BodyRead {
  std::string bytes;
  ug::Error err;
  bool ended = false;
};

awaitable<BodyRead> read_body(IncomingRequest& r, std::size_t max = 1 << 30) {
  BodyRead out;
  char buf[1000];
  while (out.bytes.size() < max) {
    auto res = co_await r.body->read(std::span<char>(buf, std::min(sizeof buf, max - out.bytes.size())));
    out.bytes.append(buf, res.n);
    if (res.err) {
      out.err = res.err;
      break;
    }
    if (res.end) {
      out.ended = true;
      break;
    }
  }
  co_return out;
}

// Answers with the path and whatever body it read.
awaitable<void> echo(ResponseWriter& w, IncomingRequest& r) {
  BodyRead b = co_await read_body(r);
  co_await put(w, r.target.path + ":" + b.bytes);
}

// Bytes a masked Date value stands for.
constexpr std::size_t kDateMasked = 28;

std::string answer(std::string_view body, bool close = false) {
  std::string s = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  if (close) s += "Connection: close\r\n";
  return s + "\r\n" + std::string(body);
}

TEST(FrontConnection, PipelinedRequestsAnsweredInOrder) {
  FrontServer srv;
  srv.handler.script = echo;
  Client cl = srv.connect();
  cl.send(
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz\r\n"  // stray CR LF after a POST
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n"
      "GET /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(mask_date(cl.read_all()),
            answer("/a:") + answer("/b:xyz") + answer("/c:abcde") + answer("/d:", true));
  EXPECT_TRUE(cl.closed());
}

// The events the process's epoll sets watch on descriptor `fd` (from
// /proc/self/fdinfo), or nullopt when no set has it.
std::optional<unsigned> epoll_events_of(int fd) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      unsigned tfd = 0, events = 0;
      if (std::sscanf(line.c_str(), "tfd: %u events: %x", &tfd, &events) == 2 && tfd == static_cast<unsigned>(fd))
        return events;
    }
  }
  return std::nullopt;
}

// A client connection reports no room to write while answers fit, until its
// second request: from then on the client's reading an answer is an event
// (the worker wakes ahead of the next request); a connection that asks
// once never gets it.
TEST(FrontConnection, WriteReadinessFromTheSecondRequestOn) {
  FrontServer srv;
  srv.handler.script = echo;
  Client cl = srv.connect();
  auto watched = [&] { return epoll_events_of(cl.server_fd()).value_or(0); };
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    cl.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(mask_date(cl.read_n(answer("/a:").size() + kDateMasked)), answer("/a:"));
    EXPECT_TRUE(eventually([&] { return (watched() & EPOLLIN) != 0; }));
    if (i == 1)
      EXPECT_EQ(watched() & EPOLLOUT, 0u);
    else
      EXPECT_TRUE(eventually([&] { return (watched() & EPOLLOUT) != 0; }));
  }
}

// Heads that come in parts, at every stage of a connection: the first
// request, the first bytes after an idle wait, the rest of a pipelined head,
// and a body behind a head.
// On a manual clock that never moves, so that the server can be let to
// finish with each part before the next is sent.
TEST(FrontConnection, HeadsInPartsAreServed) {
  TimedServer t;
  FrontServer& srv = t.srv;
  srv.handler.script = echo;
  Client cl = srv.connect();
  auto send_parts = [&](std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) {
      cl.send(p);
      ASSERT_TRUE(t.clock.settle());  // the server has read the part and waits for more
    }
  };
  send_parts({"GET /a HT", "TP/1.1\r\nHo", "st: h\r\n", "X-A: 1\r\n", "\r", "\n"});
  EXPECT_EQ(mask_date(cl.read_n(answer("/a:").size() + kDateMasked)), answer("/a:"));
  send_parts({"G", "ET", " /b HTTP/1.1\r\nHost: h\r\n\r\n"});
  EXPECT_EQ(mask_date(cl.read_n(answer("/b:").size() + kDateMasked)), answer("/b:"));
  send_parts({"GET /c HTTP/1.1\r\nHost: h\r\n\r\nGET /d HTTP/1.1\r\nHo"});
  EXPECT_EQ(mask_date(cl.read_n(answer("/c:").size() + kDateMasked)), answer("/c:"));
  send_parts({"st: h\r\n\r\nPOST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nx", "yz",
              "GET /f HTTP/1.1\r\nHost: h\r\nConnection: close\r\n", "\r\n"});
  EXPECT_EQ(mask_date(cl.read_all()), answer("/d:") + answer("/e:xyz") + answer("/f:", true));
  EXPECT_EQ(srv.handler.calls.load(), 6);
}

// A head in parts that is already wrong is answered at once, while the
// client still holds its connection open without sending the rest.
TEST(FrontConnection, HeadInPartsRefusedBeforeItsEnd) {
  FrontServer srv;
  srv.handler.script = echo;
  const std::string plain400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request";
  const char* inputs[] = {
      "BAD\r\n",                                  // a request line without blanks
      "GET /\x7f HTTP/1.1\r\n",                   // a control byte in the target
      "GET / HTTP/1.1\r\n Host: h\r\n",          // the block begins with a blank
      "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\nX",  // a field without a colon
      "GET / HTTP/1.1\r\n\r\r\n",               // a line of CRs
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    Client cl = srv.connect();
    // After a first request, so the idle wait has run before this head too.
    cl.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(mask_date(cl.read_n(answer("/ok:").size() + kDateMasked)), answer("/ok:"));
    cl.send(in);
    EXPECT_EQ(cl.read_all(1500ms), plain400);
    EXPECT_TRUE(cl.closed());
  }
}

TEST(FrontConnection, ChunkedBodyWithTrailers) {
  FrontServer srv;
  std::mutex mu;
  std::string seen;
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    std::string before = r.has_trailer ? "declared:" + std::to_string(r.trailer.size()) : "none";
    BodyRead b = co_await read_body(r);
    {
      std::lock_guard l(mu);
      seen = before + " " + std::string(r.trailer.get("X-T")) + " " + std::string(r.trailer.get("X-U")) + " " +
             std::to_string(r.content_length) + " " + (r.chunked ? "chunked" : "") + " " +
             (r.header.has("Content-Length") ? "cl" : "");
    }
    co_await put(w, b.bytes);
  };
  Client cl = srv.connect();
  cl.send(
      "POST / HTTP/1.1\r\nHost: h\r\nTrailer: x-t\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n"
      "Connection: close\r\n\r\n"
      "5\r\nhello\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n");
  EXPECT_EQ(mask_date(cl.read_all()), answer("hello", true));
  std::lock_guard l(mu);
  EXPECT_EQ(seen, "declared:1 1 2 -1 chunked ");
}

TEST(FrontConnection, ClientAddress) {
  FrontServer srv;
  std::mutex mu;
  std::vector<std::string> seen;
  srv.handler.script = [&](ResponseWriter&, IncomingRequest& r) -> awaitable<void> {
    std::lock_guard l(mu);
    seen.push_back(r.remote_addr);
    co_return;
  };
  std::string path = srv.dir() + "/c.sock";
  for (const std::string& bind : {std::string(), path, std::string("\0front-test-abstract", 20)}) {
    Client cl = srv.connect(bind);
    cl.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    cl.read_all();
  }
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"@", path, "@front-test-abstract"}));
}

TEST(FrontConnection, ExpectContinueSentAtFirstBodyRead) {
  TimedServer t;
  FrontServer& srv = t.srv;
  std::atomic<bool> reading{false};
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    co_await pause(50ms);
    reading = true;
    co_await echo(w, r);
  };
  Client cl = srv.connect();
  cl.send("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // While the handler has not read the body, nothing is sent.
  t.pass(49ms);
  pollfd p{cl.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  t.pass(1ms);
  EXPECT_EQ(cl.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(reading.load());
  cl.send("hello");
  EXPECT_EQ(mask_date(cl.read_n(answer("/up:hello").size() + kDateMasked)), answer("/up:hello"));
  cl.shutdown_send();
  EXPECT_TRUE(cl.sees_close());
}

// Once the final head is out, no interim answer may follow it.
TEST(FrontConnection, NoInterimAfterFinalHead) {
  FrontServer srv;
  srv.handler.script = [](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    w.write_header(200);
    EXPECT_FALSE(co_await w.flush());
    BodyRead b = co_await read_body(r);
    co_await put(w, b.bytes);
  };
  Client cl = srv.connect();
  cl.send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(mask_date(cl.read_until("\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
  cl.send("ok");
  EXPECT_EQ(cl.read_all(), "2\r\nok\r\n0\r\n\r\n");
}

TEST(FrontConnection, ExpectContinueUnreadClosesWithoutInterim) {
  TimedServer t;
  FrontServer& srv = t.srv;
  srv.handler.script = [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    w.write_header(403);
    co_return;
  };
  Client cl = srv.connect();
  cl.send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(mask_date(cl.read_until("\r\n\r\n")),
            "HTTP/1.1 403 Forbidden\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The body that never comes is waited for until the read time-out, on
  // the server's manual clock.
  t.pass(srv.server().settings().read_timeout - 1ms);
  EXPECT_FALSE(closed_now(cl));
  t.pass(1ms);
  EXPECT_TRUE(cl.sees_close());
}

TEST(FrontConnection, ExpectOnHttp10SendsNoInterim) {
  FrontServer srv;
  srv.handler.script = echo;
  Client cl = srv.connect();
  cl.send("POST /x HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(mask_date(cl.read_all()),
            "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n/x:ok");
}

TEST(FrontConnection, OtherExpectationFails) {
  FrontServer srv;
  Client cl = srv.connect();
  cl.send("GET / HTTP/1.1\r\nHost: h\r\nExpect: something\r\n\r\n");
  EXPECT_EQ(mask_date(cl.read_all()),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(cl.closed());
  EXPECT_EQ(srv.handler.calls.load(), 0);
}

TEST(FrontConnection, OptionsStarAnsweredByServer) {
  FrontServer srv;
  Client cl = srv.connect();
  cl.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
          "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'z'));
  EXPECT_EQ(mask_date(cl.read_all()),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n");
  EXPECT_TRUE(cl.closed());
  EXPECT_EQ(srv.handler.calls.load(), 0);
}

// A lingering close shuts the sending side first and keeps the socket a
// while, so the client can still send (and read the answer) before it goes.
TEST(FrontConnection, LingeringCloseAfterBodyLimit) {
  auto settings = fast_settings();
  settings.linger = 300ms;
  TimedServer t(settings);
  Client cl = t.srv.connect();
  cl.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'z'));
  EXPECT_EQ(mask_date(cl.read_all()), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n");
  ASSERT_TRUE(cl.closed());
  EXPECT_EQ(::send(cl.fd(), "x", 1, MSG_NOSIGNAL), 1);
  t.pass(299ms);
  EXPECT_EQ(::send(cl.fd(), "x", 1, MSG_NOSIGNAL), 1);  // still there
  t.pass(1ms);
  EXPECT_TRUE(eventually([&] { return ::send(cl.fd(), "x", 1, MSG_NOSIGNAL) < 0; }));
}

TEST(FrontConnection, HeadWithChunkedBodyLeavesBytesForNextRequest) {
  FrontServer srv;
  srv.handler.script = [](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    EXPECT_EQ(r.content_length, 0);
    w.write_header(204);
    co_return;
  };
  Client cl = srv.connect();
  cl.send("HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
          "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(mask_date(cl.read_all()),
            "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\nHTTP/1.1 204 No Content\r\nDate: D\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(srv.handler.calls.load(), 2);
}

// Unread request bodies: a small rest is drained so the connection carries
// on; a large one costs the connection, with a lingering close.
TEST(FrontConnection, UnreadBodyRules) {
  FrontServer srv;
  srv.handler.script = [](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    if (r.target.path == "/partial") {
      char buf[10];
      co_await r.body->read(std::span<char>(buf, sizeof buf));
      r.body->close();
      auto again = co_await r.body->read(std::span<char>(buf, sizeof buf));
      EXPECT_EQ(again.err.text, "http: invalid Read on closed Body");
    }
    co_await put(w, r.target.path);
  };
  {
    Client cl = srv.connect();
    cl.send("POST /unread HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b') +
            "POST /partial HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b') +
            "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(mask_date(cl.read_all()), answer("/unread") + answer("/partial") + answer("/last", true));
  }
  {
    Client cl = srv.connect();
    std::thread sender([&] {
      cl.send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'b'));
    });
    std::string got = mask_date(cl.read_all());
    sender.join();
    EXPECT_EQ(got, answer("/big", true));
    EXPECT_TRUE(cl.closed());
  }
}

// The client goes away while its request is handled: close, half-close and
// reset all cancel the request and fire the client-gone signal.
TEST(FrontConnection, ClientDepartureFiresCancellation) {
  FrontServer srv;
  std::atomic<int> gone{0}, canceled{0};
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    bool fired = co_await wait_for([&] { return w.client_gone().raised(); });
    if (fired) ++gone;
    if (r.cancel->raised()) ++canceled;
  };
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    int before = gone.load();
    Client cl = srv.connect();
    cl.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return srv.handler.calls.load() == how + 1; }));
    if (how == 0) cl.close();
    if (how == 1) cl.shutdown_send();
    if (how == 2) cl.reset();
    EXPECT_TRUE(eventually([&] { return gone.load() == before + 1; }));
  }
  EXPECT_EQ(canceled.load(), 3);
}

// A later request on a kept connection notices the departure too, whether it
// came after an idle wait or was already buffered behind the one before; and
// a kept connection whose client leaves while it waits idle ends.
TEST(FrontConnection, DepartureSeenOnLaterRequests) {
  FrontServer srv;
  std::atomic<int> gone{0};
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    if (r.target.path == "/wait") {
      if (co_await wait_for([&] { return w.client_gone().raised() && r.cancel->raised(); })) ++gone;
      co_return;
    }
    co_await put(w, r.target.path);
  };
  const std::string quick = "GET /quick HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    bool pipelined;
    int leave;  // 0 close, 1 half-close, 2 reset
  };
  const Case cases[] = {{"after idle, close", false, 0}, {"after idle, reset", false, 2},
                        {"pipelined, close", true, 0},   {"pipelined, half-close", true, 1},
                        {"pipelined, reset", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = gone.load();
    int calls = srv.handler.calls.load();
    Client cl = srv.connect();
    for (int i = 0; i < 2; ++i) {
      cl.send(quick);
      EXPECT_EQ(mask_date(cl.read_n(answer("/quick").size() + kDateMasked)), answer("/quick"));
    }
    if (c.pipelined) {
      cl.send(quick + wait);
      EXPECT_EQ(mask_date(cl.read_n(answer("/quick").size() + kDateMasked)), answer("/quick"));
    } else {
      cl.send(wait);
    }
    ASSERT_TRUE(eventually([&] { return srv.handler.calls.load() == calls + (c.pipelined ? 4 : 3); }));
    if (c.leave == 0) cl.close();
    if (c.leave == 1) cl.shutdown_send();
    if (c.leave == 2) cl.reset();
    EXPECT_TRUE(eventually([&] { return gone.load() == before + 1; }));
  }
  // Leaving while idle after a request: the connection ends.
  Client cl = srv.connect();
  cl.send(quick);
  EXPECT_EQ(mask_date(cl.read_n(answer("/quick").size() + kDateMasked)), answer("/quick"));
  cl.shutdown_send();
  EXPECT_EQ(cl.read_all(), "");
}

// An early next request is no departure: its first byte stays for it.
TEST(FrontConnection, EarlyNextRequestIsNoDeparture) {
  TimedServer t;
  FrontServer& srv = t.srv;
  std::atomic<bool> sent{false};
  std::atomic<int> gone{0};
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    if (r.target.path == "/first") {
      co_await wait_for([&] { return sent.load(); });
      co_await pause(30ms);
      if (w.client_gone().raised() || r.cancel->raised()) ++gone;
    }
    co_await put(w, r.target.path);
  };
  Client cl = srv.connect();
  cl.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return srv.handler.calls.load() == 1; }));
  cl.send("GET /second HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  sent = true;
  t.pass(1ms);   // the handler's poll of `sent`; the server has seen the bytes
  t.pass(30ms);  // the handler's pause
  t.pass(srv.server().settings().linger);
  EXPECT_EQ(mask_date(cl.read_all()), answer("/first") + answer("/second", true));
  EXPECT_EQ(gone.load(), 0);
}

// A body read that fails because the client left fires the signal too.
TEST(FrontConnection, BodyReadFailureFiresClientGone) {
  FrontServer srv;
  std::mutex mu;
  std::string err;
  std::atomic<bool> fired{false};
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    BodyRead b = co_await read_body(r);
    {
      std::lock_guard l(mu);
      err = b.err.text;
    }
    fired = w.client_gone().raised() && r.cancel->raised();
  };
  Client cl = srv.connect();
  cl.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_TRUE(eventually([&] { return srv.handler.calls.load() == 1; }));
  cl.shutdown_send();
  EXPECT_EQ(mask_date(cl.read_all()), "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(cl.closed());
  ASSERT_TRUE(eventually([&] { return fired.load(); }));
  std::lock_guard l(mu);
  EXPECT_EQ(err, "unexpected EOF");
}

// While the body is unread and nothing reads it (the handler waits for
// something else, as for an upstream that takes no more of an upload), a
// client that closes or resets its connection before its body is all there
// has gone all the same: the signal fires without a read. A half-close is
// no departure yet, nor a close right behind a whole body: the body is
// still there to be read to its end.
TEST(FrontConnection, DepartureWhileTheBodyIsUnread) {
  FrontServer srv;
  std::atomic<int> gone{0};
  std::mutex mu;
  std::string got;
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    const auto bound = r.target.path == "/" ? 3000ms : 300ms;
    if (co_await wait_for([&] { return w.client_gone().raised() && r.cancel->raised(); }, bound)) {
      ++gone;
      co_return;
    }
    BodyRead b = co_await read_body(r);
    std::lock_guard l(mu);
    got = b.bytes + (b.ended ? " (end)" : " (" + b.err.text + ")");
  };
  const char* const cut = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc";
  const char* const chunk_cut = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int how : {0, 1, 2}) {
    SCOPED_TRACE(how);
    const int before = gone.load(), calls = srv.handler.calls.load();
    Client cl = srv.connect();
    cl.send(how == 1 ? chunk_cut : cut);
    ASSERT_TRUE(eventually([&] { return srv.handler.calls.load() == calls + 1; }));
    if (how == 2)
      cl.reset();
    else
      cl.close();
    EXPECT_TRUE(eventually([&] { return gone.load() == before + 1; }, 2000ms));
  }
  const int before = gone.load();
  {
    Client cl = srv.connect();
    cl.send("POST /half HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    cl.shutdown_send();
    EXPECT_EQ(mask_date(cl.read_all()), "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
    std::lock_guard l(mu);
    EXPECT_EQ(got, "hello (end)");
    got.clear();
  }
  {
    Client cl = srv.connect();
    cl.send("POST /whole HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    cl.close();
    EXPECT_TRUE(eventually([&] {
      std::lock_guard l(mu);
      return got == "hello (end)";
    }));
  }
  EXPECT_EQ(gone.load(), before);
}

// A task of the handler still reading the body when the handler returns:
// its read fails at once, and the answer is finished after it.
TEST(FrontConnection, BodyReadInFlightWhenHandlerReturns) {
  FrontServer srv;
  std::atomic<int> orphan{0};  // 1 reading, 2 failed, 3 got bytes
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    ug::spawn_call(
        *ug::Loop::current(),
        [&orphan, body = r.body]() -> awaitable<void> {
          orphan = 1;
          char buf[16];
          auto res = co_await body->read(std::span<char>(buf, sizeof buf));
          orphan = res.err ? 2 : 3;
        });
    co_await wait_for([&] { return orphan.load() == 1; });
    w.write_header(202);
  };
  Client cl = srv.connect();
  cl.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(mask_date(cl.read_all()),
            "HTTP/1.1 202 Accepted\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(cl.closed());
  EXPECT_EQ(orphan.load(), 2);
}

TEST(FrontConnection, TakeoverHandsOverBufferedBytes) {
  TimedServer t;
  FrontServer& srv = t.srv;
  std::atomic<bool> go{false}, done{false};
  std::mutex mu;
  std::string buffered, raw_read, hijacked_err;
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    w.header().set("Upgrade", "x");
    w.header().set("Connection", "Upgrade");
    w.write_header(101);
    EXPECT_FALSE(co_await w.flush());
    co_await wait_for([&] { return go.load(); });
    auto t = co_await w.takeover();
    EXPECT_FALSE(t.err) << t.err.text;
    if (!t.socket) co_return;
    auto again = co_await w.takeover();
    auto wr = co_await w.write(std::span<const char>("x", 1));
    {
      std::lock_guard l(mu);
      buffered = t.buffered;
      hijacked_err = again.err.text + "|" + wr.err.text;
    }
    // No deadline of the server applies any more.
    co_await pause(srv.server().settings().read_timeout + 100ms);
    std::string got;
    while (got.size() < 5) {
      char buf[16];
      auto o = co_await t.socket->read_some(buf);
      if (o) break;
      got.append(buf, o.n);
    }
    {
      std::lock_guard l(mu);
      raw_read = got;
    }
    co_await t.socket->write_all(std::span<const char>("raw", 3));
    done = true;
  };
  Client cl = srv.connect();
  cl.send("GET / HTTP/1.1\r\nHost: h\r\n\r\nEXTRA");
  EXPECT_EQ(mask_date(cl.read_until("\r\n\r\n")),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\nDate: D\r\n\r\n");
  // The watch read sees this byte while the handler runs; it stays for the
  // one who takes the connection over, behind the bytes already buffered.
  cl.send("K");
  ASSERT_TRUE(t.clock.settle());
  go = true;
  t.pass(1ms);  // the handler's poll of `go`
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return !buffered.empty();
  }));
  cl.send("more");
  t.pass(srv.server().settings().read_timeout + 100ms);
  EXPECT_EQ(cl.read_n(3), "raw");
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  std::lock_guard l(mu);
  EXPECT_EQ(buffered, "EXTRA");
  EXPECT_EQ(raw_read, "Kmore");
  EXPECT_EQ(hijacked_err, "http: connection has been hijacked|http: connection has been hijacked");
}

}  // namespace
}  // namespace fronttest
