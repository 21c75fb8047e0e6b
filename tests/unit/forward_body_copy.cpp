// The body copy loop, its flush policy and the trailer routes, against a
// scripted body and a recording response writer.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "core/loop.hpp"

#include "support/stderr_capture.hpp"
#include "forward/body_relay.hpp"

namespace ug::forward {
namespace {

using namespace std::chrono_literals;

// Records every write (its size) and flush, in order: "W32768", "F".
class RecordingWriter : public front::ResponseWriter {
 public:
  std::vector<std::string> events;
  std::string body;
  int fail_write_at = -1;   // index of the write that fails
  int short_write_at = -1;  // index of the write that takes one byte less
  int writes = 0;
  std::chrono::milliseconds write_takes{0};  // a write that waits for room this long
  bool in_write = false;

  http::HeaderMap& header() override { return h_; }
  void write_header(int, front::CallSite) override {}
  awaitable<WriteResult> write_body(std::span<const char> b, front::CallSite) override {
    int i = writes++;
    events.push_back("W" + std::to_string(b.size()));
    if (write_takes.count() > 0) {
      in_write = true;
      co_await ug::sleep_for(write_takes);
      in_write = false;
    }
    if (i == fail_write_at) co_return WriteResult{0, Error::other("write unix: broken pipe")};
    std::size_t n = i == short_write_at ? b.size() - 1 : b.size();
    body.append(b.data(), n);
    co_return WriteResult{n, {}};
  }
  awaitable<Error> flush() override {
    // A flush in the middle of a write would frame bytes the write has not
    // finished with.
    events.push_back(in_write ? "F inside a write" : "F");
    co_return Error{};
  }
  Cancel& client_gone() override { return gone_; }
  awaitable<front::TakeoverResult> takeover() override { co_return front::TakeoverResult{}; }

 private:
  http::HeaderMap h_;
  Cancel gone_;
};

// Hands out scripted pieces; a piece longer than the caller's buffer is
// handed out over several reads. A piece may be preceded by a pause.
class ScriptedBody : public Reader {
 public:
  // The end mark and the error are delivered with the last bytes of the piece, not with earlier
  // parts of it.
  struct Piece {
    std::string bytes;
    bool end = false;
    Error err;
    std::chrono::milliseconds pause{0};
  };
  std::deque<Piece> pieces;
  // Left null, reads stay out of the event list and are only counted.
  std::vector<std::string>* events = nullptr;
  int reads = 0;

  awaitable<ReadResult> read(std::span<char> buf) override {
    ++reads;
    // One read too many returns an error instead of hanging, so a copy that ignores the end mark
    // fails its test.
    if (pieces.empty()) co_return ReadResult{0, false, Error::other("read past the script")};
    Piece& p = pieces.front();
    if (p.pause.count() > 0) {
      co_await ug::sleep_for(p.pause);
      // Cleared so that a piece handed out over several reads waits only before the first of them.
      p.pause = {};
    }
    // Logged after the pause, so "R" marks the moment bytes arrive, not the moment the read was
    // asked for.
    if (events) events->push_back("R");
    std::size_t n = std::min(buf.size(), p.bytes.size());
    std::copy_n(p.bytes.data(), n, buf.data());
    p.bytes.erase(0, n);
    if (!p.bytes.empty()) co_return ReadResult{n, false, {}};
    // The result is built before pop_front, because p refers to the element that call destroys.
    ReadResult r{n, p.end, p.err};
    pieces.pop_front();
    co_return r;
  }
};

Error run_copy(RecordingWriter& w, ScriptedBody& src, bool immediate,
               std::chrono::milliseconds flush_interval = {}) {
  // The pauses and the flush interval pass on a manual clock: no real wait.
  ug::ManualClock clock(ug::ManualClock::Mode::jumping);
  ug::Loop io(&clock);
  Error result;
  bool done = false;
  ug::spawn_call(io, [&]() -> awaitable<void> {
    result = co_await copy_body(w, src, immediate, flush_interval);
    done = true;
  });
  io.run_until([&] { return done; }, 5s);
  EXPECT_TRUE(done) << "copy did not end";
  return result;
}

// 100000 bytes are three full buffers of 32768 (98304) and a rest of 1696.
TEST(ForwardBodyCopy, LongBodyGoesInPiecesOfTheBufferSize) {
  RecordingWriter w;
  ScriptedBody src;
  std::string big(100000, 'x');
  // 32768 leaves 8 when divided by 26, so the three full pieces start at 'a', 'i' and 'q'; a piece
  // repeated or out of order changes the body.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  src.pieces.push_back({big, true, {}});
  EXPECT_FALSE(run_copy(w, src, false));
  EXPECT_EQ(w.events, (std::vector<std::string>{"W32768", "W32768", "W32768", "W1696"}));
  EXPECT_EQ(w.body, big);
}

TEST(ForwardBodyCopy, FlushIntervalFlushesWhatWaitedAndNeverInsideAWrite) {
  // Writes that wait for room, pieces far apart: each piece is flushed once
  // the interval has passed, after its write has finished; the last goes
  // with the end of the answer.
  RecordingWriter w;
  w.write_takes = 30ms;
  ScriptedBody src;
  src.pieces.push_back({"a", false, {}});
  src.pieces.push_back({"b", false, {}, 100ms});
  src.pieces.push_back({"c", true, {}, 100ms});
  EXPECT_FALSE(run_copy(w, src, false, 10ms));
  EXPECT_EQ(w.events, (std::vector<std::string>{"W1", "F", "W1", "F", "W1"}));
  EXPECT_EQ(w.body, "abc");
}

TEST(ForwardBodyCopy, FlushIntervalSendsTheHeadOfASilentAnswer) {
  RecordingWriter w;
  ScriptedBody src;
  src.pieces.push_back({"late", true, {}, 100ms});
  EXPECT_FALSE(run_copy(w, src, false, 10ms));
  EXPECT_EQ(w.events, (std::vector<std::string>{"F", "W4"}));
}

TEST(ForwardBodyCopy, Failures) {
  struct Case {
    const char* what;
    std::vector<ScriptedBody::Piece> script;
    int fail_write_at, short_write_at;
    std::string want_err;
    std::string want_body;
    std::string want_log;
    // Shows that the copy stops: after the failed first write, the second piece is never read.
    int want_reads;
  } cases[] = {
      {"read error with bytes: the bytes go out, the error is logged",
       {{"abc", false, {}}, {"de", false, Error::other("unexpected EOF")}}, -1, -1,
       "unexpected EOF", "abcde", "udsgate forward: read error during body copy: unexpected EOF\n", 2},
      {"cancellation is not logged",
       {{"abc", false, {}}, {"", false, Error::canceled()}}, -1, -1, "context canceled", "abc", "", 2},
      {"a failed write ends the copy at once",
       {{"abc", false, {}}, {"def", true, {}}}, 0, -1, "write unix: broken pipe", "", "", 1},
      {"a short write is an error", {{"abc", true, {}}}, -1, 0, "short write", "ab", "", 1},
      {"bytes together with the end", {{"abc", true, {}}}, -1, -1, "", "abc", "", 1},
      {"an empty body", {{"", true, {}}}, -1, -1, "", "", "", 1},
  };
  for (auto& c : cases) {
    testsupport::StderrCapture cap;
    RecordingWriter w;
    w.fail_write_at = c.fail_write_at;
    w.short_write_at = c.short_write_at;
    ScriptedBody src;
    for (auto& p : c.script) src.pieces.push_back(p);
    Error err = run_copy(w, src, false);
    // An empty text stands for success. In the short write row the writer gives no error, so the
    // text "short write" has to come from the copy.
    EXPECT_EQ(err.text, c.want_err) << c.what;
    EXPECT_EQ(w.body, c.want_body) << c.what;
    EXPECT_EQ(cap.messages(), c.want_log) << c.what;
    EXPECT_EQ(src.reads, c.want_reads) << c.what;
  }
}

TEST(ForwardBodyCopy, EventStreamFlushesHeadAtOnceAndEveryPiece) {
  RecordingWriter w;
  ScriptedBody src;
  src.events = &w.events;
  // the first event comes only after a pause: the head must not wait for it
  src.pieces.push_back({"data: 1\n\n", false, {}, 50ms});
  src.pieces.push_back({"data: 2\n\n", true, {}});
  EXPECT_FALSE(run_copy(w, src, true));
  // The leading "F" comes before any bytes have arrived, and the last piece is flushed too
  // although it carries the end mark.
  EXPECT_EQ(w.events, (std::vector<std::string>{"F", "R", "W9", "F", "R", "W9", "F"}));
}

TEST(ForwardBodyCopy, EventStreamFlushesAfterAFailedWriteToo) {
  RecordingWriter w;
  w.fail_write_at = 0;
  ScriptedBody src;
  src.pieces.push_back({"data: 1\n\n", false, {}, 20ms});
  EXPECT_TRUE(run_copy(w, src, true));
  // No "R" appears because src.events is not set here. The last "F" follows a write that took
  // nothing.
  EXPECT_EQ(w.events, (std::vector<std::string>{"F", "W9", "F"}));
}

TEST(ForwardBodyCopy, OnlyTheExactEventStreamTypeFlushes) {
  struct Case {
    const char* type;
    bool want;
  } cases[] = {
      {"text/event-stream", true},
      {"text/event-stream; charset=utf-8", false},
      {"Text/Event-Stream", false},
      {"", false},
  };
  for (auto& c : cases) {
    http::HeaderMap h;
    // The empty row adds no header at all, so it covers a missing Content-Type rather than an
    // empty one.
    if (*c.type) h.add("Content-Type", c.type);
    EXPECT_EQ(wants_immediate_flush(h), c.want) << c.type;
  }
}

// Names are counted, not values: X-T with two values and one announced name keeps its plain name.
// Once the count differs from the announced one, every name gets the "Trailer:" prefix, even X-T,
// which had been declared.
TEST(ForwardBodyCopy, TrailerRoutes) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Lines trailer;         // empty value: a declared name that got nothing
    std::size_t announced;
    Lines want;
  } cases[] = {
      {"declared and sent", {{"X-T", "v"}}, 1, {{"X-T", "v"}}},
      {"undeclared", {{"X-U", "u"}}, 0, {{"Trailer:X-U", "u"}}},
      {"declared one, sent two", {{"X-T", "v"}, {"X-U", "u"}}, 1, {{"Trailer:X-T", "v"}, {"Trailer:X-U", "u"}}},
      {"declared, never sent", {{"X-T", ""}}, 1, {}},
      {"several values in order", {{"X-T", "1"}, {"X-T", "2"}}, 1, {{"X-T", "1"}, {"X-T", "2"}}},
  };
  for (auto& c : cases) {
    http::HeaderMap trailer, client;
    for (auto& [n, v] : c.trailer) {
      // Declaring creates the name without a value, so it counts as a name but yields no line in
      // the result.
      if (v.empty())
        trailer.declare(n);
      else
        trailer.add(n, v);
    }
    pass_trailers(client, trailer, c.announced);
    Lines got;
    for (auto f : client)
      for (std::string_view v : f.values) got.emplace_back(std::string(f.name), std::string(v));
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace ug::forward
