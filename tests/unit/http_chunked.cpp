/*
 * Runs chunked bodies from scripted connections through a BufferedReader and a ChunkedReader, and
 * compares the data, the end or error, the trailer fields and the bytes left behind. A table fixes
 * the outcome of single inputs, and each row is repeated with several read sizes and both whole
 * and bytewise arrival. Further tests cover when a read returns, source errors, closing, large
 * chunks, and the functions that parse and write size lines. The last test builds random inputs
 * and requires the same outcome however they are split. The body and the leftover check share one
 * BufferedReader, so the body must be drained first.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "http_test_source.hpp"

using ug::BufferedReader;
using ug::Error;
using ug::http::ChunkedReader;
using ug::http::HeaderMap;
using ugtest::run;
using ugtest::ScriptSource;

namespace {

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One input and its full outcome. The trailer and rest are compared only when err is empty, so the
// empty values in error rows state nothing about the map or the connection.
struct Case {
  std::string name;
  std::string input;
  std::string body;  // data delivered (before the error, if any)
  std::string err;   // "" when the body ends
  Fields trailer;    // the trailer map afterwards (starts with X-T declared)
  std::string rest;  // bytes after the body, left on the connection
};

const std::string kPad(4091, 'e');  // "5;" + pad + CR LF: 4095 bytes

// The digit limit counts leading zeros: sixteen digits ending in 5 give a chunk of five bytes,
// while seventeen are refused although the value is the same. A bad seventeenth byte is reported
// as an invalid byte, not as a length that is too large. A size line with no digits is malformed
// and must not pass for the zero that ends the body.
const Case kCases[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\nNEXT", "hello", "", {{"X-T", {}}}, "NEXT"},
    {"several chunks", "3\r\nabc\r\n4\r\ndefg\r\n1\r\nh\r\n0\r\n\r\n", "abcdefgh", "", {{"X-T", {}}}, ""},
    {"upper and lower hex", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n", "0123456789abcdefghijk", "",
     {{"X-T", {}}}, ""},
    {"extension ignored", "5;ext=1\r\nhello\r\n0;x=\"y\"\r\n\r\n", "hello", "", {{"X-T", {}}}, ""},
    {"trailing blanks removed", "5 \t\r\nhello\r\n0\t \r \r\n\r\n", "hello", "", {{"X-T", {}}}, ""},
    {"bare lf size line", "5\nhello\r\n0\n\r\n", "hello", "", {{"X-T", {}}}, ""},
    {"empty size line is malformed, not the last chunk", "\r\n\r\nrest", "", "malformed chunked encoding", {}, ""},
    {"blanks only", "3\r\nabc\r\n \t\r\n\r\n", "abc", "malformed chunked encoding", {}, ""},
    {"extension only", ";x\r\n\r\n", "", "malformed chunked encoding", {}, ""},
    {"zero with extension is the last chunk", "0;x\r\n\r\nrest", "", "", {{"X-T", {}}}, "rest"},
    {"sixteen digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", "hello", "", {{"X-T", {}}}, ""},
    {"longest size line", "5;" + kPad + "\r\nhello\r\n0\r\n\r\n", "hello", "", {{"X-T", {}}}, ""},
    {"trailer fields merged", "5\r\nhello\r\n0\r\nx-t: a\r\nX-U: b\r\nX-U: c\r\n\r\nNEXT", "hello", "",
     {{"X-T", {"a"}}, {"X-U", {"b", "c"}}}, "NEXT"},
    {"trailer replaces earlier values", "0\r\nX-Old: new\r\n\r\n", "", "", {{"X-T", {}}, {"X-Old", {"new"}}}, ""},

    {"data not followed by crlf", "5\r\nhelloXY", "hello", "malformed chunked encoding", {}, ""},
    {"data followed by lf only", "5\r\nhello\n0\r\n\r\n", "hello", "malformed chunked encoding", {}, ""},
    {"size line too long", "5;" + kPad + "e\r\nhello\r\n0\r\n\r\n", "", "header line too long", {}, ""},
    {"size line without end", std::string(5000, '0'), "", "header line too long", {}, ""},
    {"bad hex", "g\r\n", "", "invalid byte in chunk length", {}, ""},
    {"blank inside size", "5 5\r\n", "", "invalid byte in chunk length", {}, ""},
    {"negative size", "-5\r\n", "", "invalid byte in chunk length", {}, ""},
    {"seventeen digits", "00000000000000005\r\n", "", "http chunk length too large", {}, ""},
    {"bad seventeenth byte", "0000000000000000x\r\n", "", "invalid byte in chunk length", {}, ""},
    {"bad byte after data", "3\r\nabc\r\nz\r\n", "abc", "invalid byte in chunk length", {}, ""},
    {"eof before anything", "", "", "unexpected EOF", {}, ""},
    {"eof inside size line", "5", "", "unexpected EOF", {}, ""},
    {"eof where a size line is expected", "5\r\nhello\r\n", "hello", "unexpected EOF", {}, ""},
    {"eof inside data", "5\r\nhel", "hel", "http: unexpected EOF reading trailer", {}, ""},
    {"eof right after data", "5\r\nhello", "hello", "http: unexpected EOF reading trailer", {}, ""},
    {"eof after the cr behind data", "5\r\nhello\r", "hello", "unexpected EOF", {}, ""},
    {"eof after last chunk", "0\r\n", "", "http: unexpected EOF reading trailer", {}, ""},
    {"one byte after last chunk", "0\r\n\r", "", "http: unexpected EOF reading trailer", {}, ""},
    {"eof inside trailer", "0\r\nX-T: a\r\n", "", "http: suspiciously long trailer after chunked body", {}, ""},
    {"trailer larger than the buffer", "0\r\nX-T: " + std::string(5000, 'a') + "\r\n\r\n", "",
     "http: suspiciously long trailer after chunked body", {}, ""},
    {"bare lf trailer end", "0\r\nX-T: a\n\n", "", "http: suspiciously long trailer after chunked body", {}, ""},
    {"trailer line ending in cr cr lf", "0\r\nX-T: a\r\r\n\r\n", "", "invalid header value", {}, ""},
    {"cr inside a trailer value", "0\r\nX-U: a\rb\r\n\r\n", "", "invalid header value", {}, ""},
    {"malformed trailer line", "0\r\nNoColon\r\n\r\n", "", "malformed MIME header: missing colon: \"NoColon\"", {},
     ""},
    {"cr inside a trailer value", "0\r\nX-T: a\rb\r\n\r\n", "", "invalid header value", {}, ""},
};

// Copies the map into plain vectors that EXPECT_EQ can compare and print. The order of the fields
// counts, and a name that was declared but never given a value shows up with an empty list.
Fields fields_of(const HeaderMap& h) {
  Fields out;
  for (auto f : h) out.push_back({std::string(f.name), {f.values.begin(), f.values.end()}});
  return out;
}

// Runs one row against one source. The source is used up by this, so the caller must pass a fresh
// one each time; how only labels the failure messages.
void check(const Case& c, ScriptSource& src, std::size_t chunk, const std::string& how) {
  BufferedReader br(src);
  HeaderMap trailer;
  // This is why rows that end without trailer fields still expect X-T with no values.
  trailer.declare("X-T");
  // The row is found by its name. If it is renamed here or in the table alone, the old values are
  // no longer added and the row stops testing replacement.
  if (c.name == "trailer replaces earlier values") {
    // Two old values, and the row expects only "new": a trailer field replaces what the map held
    // before, while repeats inside one trailer are merged, as X-U with "b" and "c" shows.
    trailer.add("X-Old", "old1");
    trailer.add("X-Old", "old2");
  }
  ChunkedReader body(br, &trailer);
  auto got = run(ugtest::drain(body, chunk));
  // Checked for error rows too, since data decoded before the fault must still reach the caller:
  // "5\r\nhelloXY" gives "hello" and then the error.
  EXPECT_EQ(got.data, c.body) << c.name << " " << how;
  if (c.err.empty()) {
    EXPECT_TRUE(got.last.end) << c.name << " " << how << ": " << got.last.err.text;
    EXPECT_FALSE(got.last.err) << c.name << " " << how;
    EXPECT_TRUE(body.done());
    EXPECT_EQ(fields_of(trailer), c.trailer) << c.name << " " << how;
    // Reads on from br, not src, because the buffer may already hold bytes from beyond the body.
    // In the "one chunk" row this must give exactly "NEXT".
    auto rest = run(ugtest::drain(br, 64));
    EXPECT_EQ(rest.data, c.rest) << c.name << " " << how;
    // After the end, the body keeps saying so.
    auto again = run(ugtest::drain(body, chunk));
    EXPECT_TRUE(again.last.end);
    EXPECT_EQ(again.data, "");
  } else {
    EXPECT_FALSE(got.last.end) << c.name << " " << how;
    EXPECT_EQ(got.last.err.text, c.err) << c.name << " " << how;
    // The error is final.
    auto again = run(ugtest::drain(body, chunk));
    EXPECT_EQ(again.last.err.text, c.err) << c.name << " " << how;
    EXPECT_EQ(again.data, "");
  }
}

TEST(ChunkedReader, Table) {
  for (const auto& c : kCases) {
    // Size 1 makes every byte a separate read, 7 cuts across chunk borders, and 65536 is larger
    // than any input in the table.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      ScriptSource whole = ScriptSource::whole(c.input);
      check(c, whole, chunk, "whole/" + std::to_string(chunk));
      ScriptSource bytes = ScriptSource::bytewise(c.input);
      check(c, bytes, chunk, "bytewise/" + std::to_string(chunk));
    }
  }
}

// With the whole message at hand, a single read must return the five bytes, report the end and
// have the trailer filled in. A caller then needs no extra read to learn that the body is over.
TEST(ChunkedReader, LastDataReportsEndWhenEverythingIsBuffered) {
  ScriptSource src = ScriptSource::whole("5\r\nhello\r\n0\r\nX-T: v\r\n\r\n");
  BufferedReader br(src);
  HeaderMap trailer;
  ChunkedReader body(br, &trailer);
  char buf[64];
  auto r = run(body.read(buf));
  EXPECT_EQ(std::string(buf, r.n), "hello");
  EXPECT_TRUE(r.end);
  EXPECT_EQ(trailer.get("X-T"), "v");
}

TEST(ChunkedReader, DataIsNotHeldBackWaitingForTheNextChunk) {
  // The chunk's data arrives, the rest has not: the read returns the data.
  std::vector<ScriptSource::Piece> pieces{{"5\r\nhel", {}}, {"lo", {}}, {"\r\n0\r\n\r\n", {}}};
  ScriptSource src(pieces);
  BufferedReader br(src);
  // A null trailer pointer is allowed for callers that do not want the fields.
  ChunkedReader body(br, nullptr);
  char buf[64];
  auto r = run(body.read(buf));
  EXPECT_EQ(std::string(buf, r.n), "hel");
  EXPECT_FALSE(r.end);
  // These two bytes complete the chunk, but its CR LF and the last chunk have not arrived, so the
  // read cannot report the end yet.
  r = run(body.read(buf));
  EXPECT_EQ(std::string(buf, r.n), "lo");
  EXPECT_FALSE(r.end);
  r = run(body.read(buf));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.end);
}

// Unlike a fault in the encoding, which the table shows to be final, a timeout of the connection
// leaves the decoder usable.
TEST(ChunkedReader, SourceErrorIsPassedOnAndNotFinal) {
  std::vector<ScriptSource::Piece> pieces{{"5\r\nhe", Error::timeout("i/o timeout")}, {"llo\r\n0\r\n\r\n", {}}};
  ScriptSource src(pieces);
  BufferedReader br(src);
  ChunkedReader body(br, nullptr);
  char buf[64];
  auto r = run(body.read(buf));
  EXPECT_EQ(std::string(buf, r.n), "he");
  // The timeout came along with "he", but the data is handed out first and the error only by the
  // next read.
  r = run(body.read(buf));
  EXPECT_TRUE(r.err.is_timeout());
  // The decoder must still know that 3 of the 5 bytes are due, or it would take "llo" for
  // something other than data.
  auto rest = run(ugtest::drain(body, 64));
  EXPECT_EQ(rest.data, "llo");
  EXPECT_TRUE(rest.last.end);
}

TEST(ChunkedReader, ReadAfterClose) {
  ScriptSource src = ScriptSource::whole("5\r\nhello\r\n0\r\n\r\n");
  BufferedReader br(src);
  ChunkedReader body(br, nullptr);
  // Closed before any read, so the error that follows is due to the closing and not to the input,
  // which is complete and valid.
  body.close();
  char buf[8];
  auto r = run(body.read(buf));
  EXPECT_EQ(r.err.text, "http: invalid Read on closed Body");
  EXPECT_TRUE(body.closed());
}

TEST(ChunkedReader, LargeChunkStreamsThroughWithoutTheBuffer) {
  std::string data(100000, 'd');
  std::vector<ScriptSource::Piece> pieces{{"186a0\r\n", {}}, {data, {}}, {"\r\n0\r\n\r\n", {}}};
  ScriptSource src(pieces);
  BufferedReader br(src);
  ChunkedReader body(br, nullptr);
  auto got = run(ugtest::drain(body, 32768));
  EXPECT_EQ(got.data.size(), data.size());
  EXPECT_TRUE(got.last.end);
  // Most of the data went straight into the caller's buffer in big reads.
  std::size_t big = 0;
  // Counts the entries of at least 28672 bytes; the 4096 taken off leaves room for data that
  // reached the caller by way of the buffer.
  for (auto s : src.sizes) big += s >= 32768 - 4096;
  // 100000 bytes hold three full reads of 32768, with 1696 bytes left over.
  EXPECT_GE(big, 3u);
}

TEST(ChunkSize, ParsesAndRefuses) {
  std::uint64_t n = 0;
  // The result is an error that tests false on success; the size itself comes back through n.
  // Sixteen f digits are the largest value that fits in 64 bits.
  EXPECT_FALSE(ug::http::parse_chunk_size("ffffffffffffffff\r\n", n));
  EXPECT_EQ(n, std::numeric_limits<std::uint64_t>::max());
  // The line ending is optional here, and the extension after ";" is ignored.
  EXPECT_FALSE(ug::http::parse_chunk_size("1a;name=value", n));
  EXPECT_EQ(n, 0x1au);
  // Trailing blanks go first, then the extension; blanks before ";" remain.
  EXPECT_EQ(ug::http::parse_chunk_size("5 ;x", n).text, "invalid byte in chunk length");
}

TEST(ChunkEncoder, SizeLinesAndLastChunk) {
  struct Case {
    std::uint64_t size;
    std::string want;
  } cases[] = {{0, "0\r\n"},
               {1, "1\r\n"},
               {255, "ff\r\n"},
               {4096, "1000\r\n"},
               {32768, "8000\r\n"},
               {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffff\r\n"}};
  for (const auto& c : cases) {
    // Starts with a byte in place to show that the function appends and does not overwrite.
    std::string out = "x";
    ug::http::append_chunk_size_line(out, c.size);
    EXPECT_EQ(out, "x" + c.want);
  }
  std::string out;
  ug::http::append_last_chunk(out, nullptr);
  EXPECT_EQ(out, "0\r\n\r\n");
  HeaderMap t;
  // The line break inside the value must not reach the output, where it would end the trailer
  // early. The expected text has "X-B: 2" with a single CR LF.
  t.add("X-B", "2\r\n");
  // A declared name without values is left out of the output. X-A is added last but expected
  // first, so the fields are written in sorted order.
  t.declare("X-Empty");
  t.add("X-A", "1");
  out.clear();
  ug::http::append_last_chunk(out, &t);
  EXPECT_EQ(out, "0\r\nX-A: 1\r\nX-B: 2\r\n\r\n");
}

}  // namespace

namespace {

// Where the connection splits the bytes and how much the caller asks for at a
// time must never change what the decoder makes of them.
struct Outcome {
  std::string data, err, rest;
  bool end = false;
  Fields trailer;
  // Compares every member, so a field added to the struct takes part in the test without further
  // changes.
  bool operator==(const Outcome&) const = default;
};

// Does the same reading as check but returns what happened, so that two runs of one input can be
// compared without knowing the right answer.
Outcome decode(ScriptSource& src, std::size_t chunk) {
  BufferedReader br(src);
  HeaderMap trailer;
  ChunkedReader body(br, &trailer);
  auto got = run(ugtest::drain(body, chunk));
  Outcome o{got.data, got.last.err.text, "", got.last.end, fields_of(trailer)};
  // Left empty after an error, so the position at which a failed decode stopped is not part of the
  // comparison.
  if (o.end) o.rest = run(ugtest::drain(br, 64)).data;
  return o;
}

TEST(ChunkedReader, SplitsAndReadSizesDoNotMatter) {
  // Valid chunks, endings and broken pieces are mixed on purpose. Joined at random they also give
  // errors in mid-body, data after the end and inputs that stop too soon.
  const std::vector<std::string> parts = {
      "5\r\nhello\r\n", "3;x=y\r\nabc\r\n", "1 \r\nZ\r\n", "10\r\n0123456789abcdef\r\n", "0\r\n\r\n",
      "0\r\nX-A: 1\r\nx-b: 2\r\n\r\n", "0\r\nX-A: 1\r\n", "4\r\nab", "\r\n", "g\r\n", "2\r\nabXY",
      "0\r\n\r", "0\r\nBad\r\n\r\n", "NEXT",
  };
  // A fixed seed builds the same inputs on every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto rnd = [&seed](std::uint32_t n) {
    // Unsigned arithmetic wraps at 2^32, which the generator relies on.
    seed = seed * 1103515245u + 12345u;
    // Uses the upper 16 bits, as the low bits of such a generator repeat after short cycles. The
    // first call gives 54236, so rnd(5) is 1 and the first input has two parts.
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 300; ++round) {
    std::string input;
    for (std::uint32_t k = rnd(5) + 1; k > 0; --k) input += parts[rnd(static_cast<std::uint32_t>(parts.size()))];
    ScriptSource whole = ScriptSource::whole(input);
    // One piece and one large read size serve as the reference. Only agreement is tested here; the
    // table above says which outcomes are right.
    Outcome want = decode(whole, 65536);
    ScriptSource bytes = ScriptSource::bytewise(input);
    EXPECT_EQ(decode(bytes, 3), want) << input;
    std::vector<ScriptSource::Piece> pieces;
    for (std::size_t i = 0; i < input.size();) {
      // Pieces are 1 to 9 bytes long. The 1 added keeps the loop moving, and the minimum stops the
      // last piece at the end of the input.
      std::size_t n = std::min<std::size_t>(rnd(9) + 1, input.size() - i);
      pieces.push_back({input.substr(i, n), {}});
      i += n;
    }
    ScriptSource split(pieces, /*end_with_last=*/true);
    EXPECT_EQ(decode(split, rnd(20) + 1), want) << input;
  }
}

}  // namespace
