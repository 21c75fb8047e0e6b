/*
 * Drives BufferedReader with a scripted source that hands out its input whole, byte by byte or in
 * chosen pieces, and that can end or fail at a chosen point. run carries each awaitable through to
 * its result, so the tests read as plain sequential code. Besides the bytes returned, they check
 * how often the source was read and how much room it was offered, which shows whether data went
 * through the buffer or past it. The source is declared before its reader in each test, because
 * the reader goes back to it for more.
 */
#include "core/buffered_reader.hpp"

#include <gtest/gtest.h>

#include "http_test_source.hpp"

using ug::BufferedReader;
using ug::Error;
using ugtest::run;
using ugtest::ScriptSource;

namespace {

struct LineOut {
  std::vector<std::string> lines;
  Error err;  // the error that ended the reading
};

// Reads until the first error. The end of input is reported as an error as well, so that is the
// normal way out, and text belonging to the failed call is not added to lines.
ug::awaitable<LineOut> all_lines(BufferedReader& br, std::size_t limit) {
  LineOut out;
  while (true) {
    auto l = co_await br.read_line(limit);
    if (l.err) {
      out.err = l.err;
      co_return out;
    }
    out.lines.emplace_back(l.text);
  }
}

// Only the LF is removed; a CR stays in the line. Input that ends between lines gives "EOF", but
// leftover bytes without an LF give "unexpected EOF" and are not returned as a line. The length
// with its LF must stay below the limit: 4094 + 1 passes at 4096, while 4095 + 1 is refused.
TEST(BufferedReaderLines, Table) {
  const std::string big(10000, 'x');
  struct Case {
    std::string name;
    std::string input;
    std::size_t limit;
    std::vector<std::string> lines;
    std::string err;  // text of the error after the lines
  } cases[] = {
      {"crlf kept cr", "abc\r\ndef\n", BufferedReader::kUnlimited, {"abc\r", "def"}, "EOF"},
      {"empty lines", "\n\r\n", BufferedReader::kUnlimited, {"", "\r"}, "EOF"},
      {"eof inside line", "abc\nde", BufferedReader::kUnlimited, {"abc"}, "unexpected EOF"},
      {"nothing", "", BufferedReader::kUnlimited, {}, "EOF"},
      {"longer than buffer", big + "\nnext\n", BufferedReader::kUnlimited, {big, "next"}, "EOF"},
      {"longer than buffer at eof", big, BufferedReader::kUnlimited, {}, "unexpected EOF"},
      // The limit counts the line with its LF.
      {"limit fits", std::string(4094, 'a') + "\n", 4096, {std::string(4094, 'a')}, "EOF"},
      {"limit reached with lf", std::string(4095, 'a') + "\n", 4096, {}, "header line too long"},
      {"limit reached without lf", std::string(5000, 'a') + "\n", 4096, {}, "header line too long"},
      {"small limit", "12345\n", 6, {}, "header line too long"},
  };
  for (const auto& c : cases) {
    // The result may not depend on how the bytes arrive. One byte per read makes each line span
    // several fills, which the whole input does not do for short lines.
    for (bool bytewise : {false, true}) {
      ScriptSource src = bytewise ? ScriptSource::bytewise(c.input) : ScriptSource::whole(c.input);
      BufferedReader br(src);
      LineOut got = run(all_lines(br, c.limit));
      EXPECT_EQ(got.lines, c.lines) << c.name << " bytewise=" << bytewise;
      EXPECT_EQ(got.err.text, c.err) << c.name << " bytewise=" << bytewise;
      if (c.err == "EOF") {
        EXPECT_TRUE(got.err.is_eof()) << c.name;
      }
    }
  }
}

// The piece delivers "par" together with a timeout. The caller must see that error unchanged
// rather than an "unexpected EOF" for the unfinished line.
TEST(BufferedReaderLines, SourceErrorPassesThrough) {
  ScriptSource src(std::vector<ScriptSource::Piece>{{"par", Error::timeout("read unix @: i/o timeout")}});
  BufferedReader br(src);
  auto l = run(br.read_line());
  EXPECT_TRUE(l.err.is_timeout());
  EXPECT_EQ(l.err.text, "read unix @: i/o timeout");
}

// Here four bytes take several source reads. Peeking consumes nothing, so discard(2) drops "GE"
// and the line read afterwards begins at "T".
TEST(BufferedReaderPeek, WaitsForBytesAndKeepsThem) {
  ScriptSource src = ScriptSource::bytewise("GET / HTTP/1.1\r\n");
  BufferedReader br(src);
  auto p = run(br.peek(4));
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.bytes, "GET ");
  br.discard(2);
  EXPECT_EQ(br.buffered_bytes(), "T ");
  auto l = run(br.read_line());
  EXPECT_EQ(l.text, "T / HTTP/1.1\r");
  auto end = run(br.peek(4));
  EXPECT_TRUE(end.err.is_eof());
  EXPECT_TRUE(end.bytes.empty());
}

TEST(BufferedReaderPeek, ShortAtEndReturnsWhatCame) {
  ScriptSource src = ScriptSource::whole("ab");
  BufferedReader br(src);
  auto p = run(br.peek(4));
  EXPECT_TRUE(p.err.is_eof());
  EXPECT_EQ(p.bytes, "ab");
  EXPECT_EQ(br.buffered(), 2u);
}

// The first peek buffers far more than the 100 bytes asked for, and dropping 3000 leaves a gap at
// the front. A peek of the full size can succeed only if the remaining bytes are moved down into
// that gap. After it there is no free room, so fill reports an error.
TEST(BufferedReaderPeek, WholeBufferAfterCompaction) {
  std::string data(10000, 'z');
  ScriptSource src = ScriptSource::whole(data);
  BufferedReader br(src);
  run(br.peek(100));
  br.discard(3000);
  auto p = run(br.peek(BufferedReader::kSize));
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.bytes.size(), BufferedReader::kSize);
  EXPECT_EQ(run(br.fill()).text, "buffer full");
}

TEST(BufferedReaderRead, BufferedBytesFirstThenSource) {
  ScriptSource src(std::vector<ScriptSource::Piece>{{"line\nbody", {}}, {std::string(8000, 'b'), {}}},
                   /*end_with_last=*/true);
  BufferedReader br(src);
  EXPECT_EQ(run(br.read_line()).text, "line");
  std::vector<char> buf(10000);
  // Returns the four bytes at hand and does not go to the source to fill the rest of buf.
  auto r = run(br.read(buf));
  EXPECT_EQ(std::string(buf.data(), r.n), "body");
  EXPECT_FALSE(r.end);
  // Empty buffer and a large read: straight from the source into buf.
  int before = src.reads;
  r = run(br.read(buf));
  EXPECT_EQ(r.n, 8000u);
  EXPECT_TRUE(r.end);  // the source said end with its last bytes
  EXPECT_EQ(src.reads, before + 1);
  // The source was offered all of buf, so the bytes did not pass through the reader's own buffer.
  EXPECT_EQ(src.sizes.back(), buf.size());
  r = run(br.read(buf));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.end);
}

// The caller's four bytes are less than a block, so a single source read brings all six into the
// buffer. The source has ended by then, but end is reported only with "ef", when nothing is left
// to deliver.
TEST(BufferedReaderRead, SmallReadsGoThroughTheBufferAndReportEnd) {
  ScriptSource src = ScriptSource::whole("abcdef", /*end_with_last=*/true);
  BufferedReader br(src);
  char b[4];
  auto r = run(br.read(b));
  EXPECT_EQ(std::string(b, r.n), "abcd");
  EXPECT_FALSE(r.end);
  EXPECT_EQ(src.reads, 1);
  r = run(br.read(b));
  EXPECT_EQ(std::string(b, r.n), "ef");
  EXPECT_TRUE(r.end);  // nothing left and the source has ended
  EXPECT_EQ(src.reads, 1);
}

TEST(BufferedReaderHandOver, TakeAndUnread) {
  ScriptSource src = ScriptSource::whole("head\nrest of bytes");
  BufferedReader br(src);
  run(br.read_line());
  EXPECT_TRUE(br.unread("k"));
  EXPECT_EQ(br.buffered_bytes(), "krest of bytes");
  EXPECT_EQ(br.take_buffered(), "krest of bytes");
  EXPECT_EQ(br.buffered(), 0u);
  EXPECT_TRUE(br.unread("xy"));
  EXPECT_EQ(br.buffered_bytes(), "xy");
}

// unread puts bytes in front of the buffered ones and refuses when there is no room, leaving the
// buffer as it was. Discarding one byte makes room for exactly one.
TEST(BufferedReaderHandOver, UnreadRefusedWhenFull) {
  ScriptSource src = ScriptSource::whole(std::string(5000, 'f'));
  BufferedReader br(src);
  auto p = run(br.peek(BufferedReader::kSize));
  ASSERT_EQ(p.bytes.size(), BufferedReader::kSize);
  EXPECT_FALSE(br.unread("k"));
  EXPECT_EQ(br.buffered(), BufferedReader::kSize);
  br.discard(1);
  EXPECT_TRUE(br.unread("k"));
  EXPECT_EQ(br.buffered_bytes().substr(0, 2), "kf");
}

// The allowance bounds what is taken from the source: 10 of the 17 bytes here, too few to reach
// the LF. The reader then reports an end, and allowance_used_up together with source_ended tells
// this from a real one. The bytes stay buffered, so the same line completes once the allowance is
// cleared.
TEST(BufferedReaderAllowance, HoldsBackTheSource) {
  ScriptSource src = ScriptSource::whole("0123456789abcdef\n");
  BufferedReader br(src);
  br.set_allowance(10);
  auto l = run(br.read_line());
  EXPECT_EQ(l.err.text, "unexpected EOF");
  EXPECT_TRUE(br.allowance_used_up());
  EXPECT_FALSE(br.source_ended());
  EXPECT_EQ(br.buffered_bytes(), "0123456789");
  br.clear_allowance();
  EXPECT_FALSE(br.allowance_used_up());
  l = run(br.read_line());
  EXPECT_EQ(l.text, "0123456789abcdef");
}

// "ab\n" is exactly 3 bytes, so the line is still complete. A used-up allowance therefore does not
// by itself mean that something was cut off.
TEST(BufferedReaderAllowance, ExactFitIsNotExceeded) {
  ScriptSource src = ScriptSource::whole("ab\ncd");
  BufferedReader br(src);
  br.set_allowance(3);
  EXPECT_EQ(run(br.read_line()).text, "ab");
  EXPECT_TRUE(br.allowance_used_up());
  char b[8];
  auto r = run(br.read(b));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.end);  // held back reads as an end
}

TEST(BufferedReaderStorage, ShrinkKeepsTheBytesAndReadsStillGetAFullBlock) {
  ScriptSource src({{"GET / HTTP/1.1\r\nHo", {}}, {"st: h\r\n", {}}, {"\r\n", {}}});
  BufferedReader br(src);
  EXPECT_EQ(br.capacity(), 0u);  // nothing taken before the first read
  EXPECT_EQ(run(br.read_line()).text, "GET / HTTP/1.1\r");
  EXPECT_EQ(br.capacity(), BufferedReader::kSize);
  br.shrink();
  EXPECT_EQ(br.buffered_bytes(), "Ho");
  EXPECT_LT(br.capacity(), 128u);
  br.shrink();  // again: nothing changes
  EXPECT_EQ(br.buffered_bytes(), "Ho");
  // The next read goes into the room a full block leaves after the bytes.
  EXPECT_EQ(run(br.read_line()).text, "Host: h\r");
  EXPECT_EQ(br.capacity(), BufferedReader::kSize);
  // "Ho" takes two bytes of the new block, and the rest is offered to the source.
  EXPECT_EQ(src.sizes.back(), BufferedReader::kSize - 2);
  // Nothing buffered: no storage at all; handing back bytes takes a block.
  br.shrink();
  EXPECT_EQ(br.capacity(), 0u);
  EXPECT_TRUE(br.unread("ab"));
  EXPECT_EQ(br.buffered_bytes(), "ab");
  EXPECT_EQ(br.take_buffered(), "ab");
  EXPECT_EQ(run(br.read_line()).text, "\r");
  EXPECT_TRUE(run(br.read_line()).err.is_eof());
}

// fill_now calls the given function instead of the source, at most once per call. Reading 4 of the
// 6 allowed bytes leaves room for 2; the empty read costs nothing, so 2 are offered again. It
// returns true even when no byte came, and false with err set on an end or a failure.
TEST(BufferedReaderStorage, FillNowTakesOneReadOfTheCaller) {
  ScriptSource unused;
  BufferedReader br(unused);
  br.set_allowance(6);
  std::vector<ug::ReadResult> script;
  script.push_back({4, false, {}});
  script.push_back({0, false, {}});  // nothing there yet
  script.push_back({2, false, {}});
  std::size_t next = 0;
  std::vector<std::size_t> rooms;
  auto read = [&](std::span<char> room) {
    rooms.push_back(room.size());
    ug::ReadResult r = script[next++];
    std::fill_n(room.data(), r.n, 'x');
    return r;
  };
  Error err;
  EXPECT_TRUE(br.fill_now(read, err));
  EXPECT_TRUE(br.fill_now(read, err));
  EXPECT_TRUE(br.fill_now(read, err));
  EXPECT_FALSE(err);
  EXPECT_EQ(br.buffered_bytes(), "xxxxxx");
  EXPECT_EQ(rooms, (std::vector<std::size_t>{6, 2, 2}));  // bounded by the allowance
  // The allowance is used up: no read is made, and it reads as an end.
  EXPECT_FALSE(br.fill_now(read, err));
  EXPECT_TRUE(err.is_eof());
  EXPECT_EQ(next, 3u);
  // An end or a failure of the read ends the filling too.
  br.clear_allowance();
  script.push_back({1, false, Error::other("reset")});
  EXPECT_FALSE(br.fill_now(read, err));
  EXPECT_EQ(err.text, "reset");
  // The byte that came along with the failure is kept: 6 + 1 = 7.
  EXPECT_EQ(br.buffered(), 7u);
  script.push_back({0, true, {}});
  EXPECT_FALSE(br.fill_now(read, err));
  EXPECT_TRUE(err.is_eof());
  EXPECT_TRUE(br.source_ended());
}

}  // namespace
