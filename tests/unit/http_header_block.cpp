#include "http/header_block.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include "http_test_source.hpp"

using ug::BufferedReader;
using ug::Error;
using ug::http::HeaderMap;
using ugtest::run;
using ugtest::ScriptSource;

namespace {

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Copies names and values into owned strings, so that two results can be compared with == and
// printed without holding on to the map. Order counts: a map with the same fields in another order
// is not equal.
Fields fields_of(const HeaderMap& h) {
  Fields out;
  for (auto f : h) out.push_back({std::string(f.name), {f.values.begin(), f.values.end()}});
  return out;
}

struct Case {
  std::string name;
  std::string input;
  // Compared only in rows with an empty err, because check() returns once it has seen an error
  // text. Fields that survive an error are looked at in FieldsBeforeAnErrorAreKept and
  // SplitsDoNotMatter.
  Fields want;
  std::string err;   // "" for success
  std::string rest;  // bytes left buffered after a successful block
};

// Has to stay above kCases: objects at namespace scope are initialised in the order they are
// defined here, and the table builds strings from this one.
const std::string kLong(6000, 'v');

const Case kCases[] = {
    {"simple", "Host: a\r\nContent-Type: text/plain\r\n\r\nBODY",
     {{"Host", {"a"}}, {"Content-Type", {"text/plain"}}}, "", "BODY"},
    {"canonical names", "content-length: 5\r\nX-FORWARDED-FOR: 1.2.3.4\r\n\r\n",
     {{"Content-Length", {"5"}}, {"X-Forwarded-For", {"1.2.3.4"}}}, "", ""},
    {"non-token name kept", "Bad Name: v\r\nx\xc3\xa9: y\r\nA: b: c\r\n\r\n",
     {{"Bad Name", {"v"}}, {"x\xc3\xa9", {"y"}}, {"A", {"b: c"}}}, "", ""},
    {"repeated names collect", "A: 1\r\nB: 2\r\na: 3\r\n\r\n", {{"A", {"1", "3"}}, {"B", {"2"}}}, "", ""},
    {"values trimmed", "X: \t v  w \t\r\nY:\r\nZ:z\r\n\r\n", {{"X", {"v  w"}}, {"Y", {""}}, {"Z", {"z"}}}, "",
     ""},
    // CR CR LF is no line end with a CR trimmed: the second CR stays in the
    // value, where the value rules see it.
    {"stray carriage returns kept in the value", "X: v \r \r\nY:\t\r\r\nZ: a\r\r\n\tb\r\r\n\r\n",
     {{"X", {"v \r"}}, {"Y", {"\r"}}, {"Z", {"a\r b\r"}}}, "", ""},
    {"continuation joined with one blank", "X: a\r\n\tb\r\n   c  \r\nY: d\r\n\r\n",
     {{"X", {"a b c"}}, {"Y", {"d"}}}, "", ""},
    {"continuation of last field", "X: a\r\n b\r\n\r\nrest", {{"X", {"a b"}}}, "", "rest"},
    {"empty name skipped", ": v\r\nA: b\r\n:\r\n\r\n", {{"A", {"b"}}}, "", ""},
    {"bare line feeds", "A: 1\nB: 2\n\nX", {{"A", {"1"}}, {"B", {"2"}}}, "", "X"},
    {"empty block", "\r\nnext", {}, "", "next"},
    {"value longer than the buffer", "X: " + kLong + "\r\nY: y\r\n\r\n", {{"X", {kLong}}, {"Y", {"y"}}}, "", ""},
    {"initial continuation", " A: 1\r\n\r\n", {}, "malformed MIME header initial line:  A: 1", ""},
    {"initial tab", "\tA\r\n\r\n", {}, "malformed MIME header initial line: \tA", ""},
    {"missing colon", "A: 1\r\nNoColon\r\n\r\n", {{"A", {"1"}}}, "malformed MIME header: missing colon: \"NoColon\"",
     ""},
    // A CR at the start of a line is part of the name (which then is no
    // token), never a line end of its own: the field is not Transfer-Encoding
    // or Content-Length, wherever the line stands.
    {"carriage return before the first name", "\rTransfer-Encoding: chunked\r\nHost: a\r\n\r\n",
     {{"\rTransfer-Encoding", {"chunked"}}, {"Host", {"a"}}}, "", ""},
    {"carriage return after another field", "Host: a\r\n\rTransfer-Encoding: chunked\r\n\r\n",
     {{"Host", {"a"}}, {"\rTransfer-Encoding", {"chunked"}}}, "", ""},
    {"carriage returns before the last field", "X-A: 1\r\n\r\rContent-Length: 5\r\n\r\n\r\nhello",
     {{"X-A", {"1"}}, {"\r\rContent-Length", {"5"}}}, "", "\r\nhello"},
    {"carriage return led field continued", "\rX: a\r\n b\r\nY: c\r\n\r\n", {{"\rX", {"a b"}}, {"Y", {"c"}}}, "",
     ""},
    {"carriage return before a colon", "\r: v\r\n\r\n", {{"\r", {"v"}}}, "", ""},
    {"carriage return line", "A: 1\r\n\r\r\n\r\n", {}, "malformed MIME header: missing colon: \"\"", ""},
    {"carriage return line continued", "A: 1\r\n\r\r\n\t:x\r\n\r\n", {}, "malformed MIME header: missing colon: \"\"",
     ""},
    {"missing colon with an empty continuation", "X\r\n \r\n\r\n", {}, "malformed MIME header: missing colon: \"X \"",
     ""},
    {"missing colon quoted", "Bad\x01\"line\r\n\r\n", {}, "malformed MIME header: missing colon: \"Bad\\x01\\\"line\"",
     ""},
    {"eof after a line", "A: 1\r\n", {{"A", {"1"}}}, "unexpected EOF", ""},
    {"eof inside a line", "A: 1", {}, "unexpected EOF", ""},
    {"eof at start", "", {}, "unexpected EOF", ""},
    {"eof inside continuation", "A: 1\r\n b", {}, "unexpected EOF", ""},
};

// Reading uses src up, so the caller makes a new source for each call. how only labels a failure
// with the way the bytes were delivered.
void check(const Case& c, ScriptSource& src, const char* how) {
  BufferedReader br(src);
  HeaderMap h;
  Error err = run(read_header_block(br, h));
  EXPECT_EQ(err.text, c.err) << c.name << " (" << how << ")";
  if (!c.err.empty()) return;
  EXPECT_EQ(fields_of(h), c.want) << c.name << " (" << how << ")";
  // Whatever follows the block (buffered or not) is left for the caller.
  auto rest = run(ugtest::drain(br, 64));
  EXPECT_EQ(rest.data, c.rest) << c.name << " (" << how << ")";
}

TEST(HeaderBlock, Table) {
  for (const auto& c : kCases) {
    ScriptSource whole = ScriptSource::whole(c.input);
    check(c, whole, "whole");
    // One byte per read: no line is ever known to be followed by another.
    ScriptSource bytes = ScriptSource::bytewise(c.input);
    check(c, bytes, "bytewise");
  }
}

// A is added before the line without a colon is met, and the failure does not take it back. A
// caller that must not act on part of a head has to look at the error before the map.
TEST(HeaderBlock, FieldsBeforeAnErrorAreKept) {
  ScriptSource src = ScriptSource::whole("A: 1\r\nNoColon\r\n\r\n");
  BufferedReader br(src);
  HeaderMap h;
  Error err = run(read_header_block(br, h));
  EXPECT_TRUE(err);
  EXPECT_EQ(h.get("A"), "1");
}

// Fields are added to the map and not set, so "late" joins "early" under one name.
TEST(HeaderBlock, AddsToExistingMap) {
  ScriptSource src = ScriptSource::whole("X-T: late\r\n\r\n");
  BufferedReader br(src);
  HeaderMap h;
  h.add("X-T", "early");
  EXPECT_FALSE(run(read_header_block(br, h)));
  EXPECT_EQ(h.values("X-T").size(), 2u);
}

// The source fails in the middle of the second line. Its own error must come through unchanged, as
// "unexpected EOF" is for input that simply ends.
TEST(HeaderBlock, SourceErrorKeepsItsKind) {
  ScriptSource src(std::vector<ScriptSource::Piece>{{"A: 1\r\nB:", Error::timeout("read unix @: i/o timeout")}});
  BufferedReader br(src);
  HeaderMap h;
  Error err = run(read_header_block(br, h));
  EXPECT_TRUE(err.is_timeout());
  EXPECT_EQ(err.text, "read unix @: i/o timeout");
}

// The head is 207 bytes long (3 + 200 + 4), so an allowance of 100 runs out inside the value. The
// text is the same as for input that ends early; allowance_used_up() is what tells the two apart.
TEST(HeaderBlock, AllowanceEndsTheBlockAsUnexpectedEof) {
  std::string head = "A: " + std::string(200, 'a') + "\r\n\r\n";
  ScriptSource src = ScriptSource::whole(head);
  BufferedReader br(src);
  br.set_allowance(100);
  HeaderMap h;
  Error err = run(read_header_block(br, h));
  EXPECT_EQ(err.text, "unexpected EOF");
  EXPECT_TRUE(br.allowance_used_up());
}

}  // namespace

namespace {

TEST(HeaderBlock, SplitsDoNotMatter) {
  const std::vector<std::string> lines = {
      "Host: a\r\n", "x-y: 1\r\n", "\tcont\r\n", "  more \r\n", ": empty\r\n", "A: b\n", "NoColon\r\n",
      "Long: " + std::string(5000, 'l') + "\r\n", "Bad Name: v\r\n", "X: v \r \r\n", "\r\n",
  };
  std::uint32_t seed = 777;
  auto rnd = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  auto outcome = [](ScriptSource& src) {
    BufferedReader br(src);
    HeaderMap h;
    // Fields are compared even after an error here, unlike in check(); the unread bytes are
    // compared only after success.
    Error err = run(read_header_block(br, h));
    std::string rest = err ? "" : run(ugtest::drain(br, 64)).data;
    return std::make_tuple(err.text, fields_of(h), rest);
  };
  for (int round = 0; round < 300; ++round) {
    std::string input;
    for (std::uint32_t k = rnd(6) + 1; k > 0; --k) input += lines[rnd(static_cast<std::uint32_t>(lines.size()))];
    // This empty line makes sure the block can end. If one was drawn earlier the block stops
    // there, and the lines after it belong to the rest.
    input += "\r\nrest";
    ScriptSource whole = ScriptSource::whole(input);
    auto want = outcome(whole);
    std::vector<ScriptSource::Piece> pieces;
    for (std::size_t i = 0; i < input.size();) {
      // Pieces of 1 to 7 bytes fall inside names, CR LF pairs and continuations; the minimum keeps
      // the last one within the input.
      std::size_t n = std::min<std::size_t>(rnd(7) + 1, input.size() - i);
      pieces.push_back({input.substr(i, n), {}});
      i += n;
    }
    ScriptSource split(pieces);
    EXPECT_EQ(outcome(split), want) << input.substr(0, 200);
  }
}

}  // namespace

namespace {

// Heads of a few KB, taken in blocks from the read buffer: every field
// crosses the end of a block at some offset of the padding, names recur in
// other cases and as non-tokens; the map must be the one field-by-field adds
// give.
TEST(HeaderBlock, LongHeadsAgreeWithFieldByFieldAdds) {
  const char* names[] = {"x-a", "X-B", "content-type", "Bad Name", "COOKIE", "x-A", "Accept-Encoding", "x\xe9"};
  for (std::size_t pad = 0; pad < 90; ++pad) {
    std::string head;
    HeaderMap want;
    for (std::size_t i = 0; i < 160; ++i) {
      std::string name = names[i % 8];
      // Makes 13 of the 160 names unique, so the head ends up as 20 fields: these and the 7
      // different names of the list, "x-a" and "x-A" being one.
      if (i % 13 == 0) name += "-" + std::to_string(i);
      // Only the first value grows with pad, which moves all later lines on by one byte per round.
      // The number at the end makes values differ, so a swapped or lost one shows.
      std::string value = std::string(i == 0 ? pad : i % 29, 'v') + std::to_string(i);
      head += name + ": " + value + "\r\n";
      want.add(name, value);
    }
    head += "\r\nbody";
    ScriptSource src = ScriptSource::whole(head);
    BufferedReader br(src);
    HeaderMap got;
    ASSERT_FALSE(run(read_header_block(br, got))) << pad;
    EXPECT_EQ(fields_of(got), fields_of(want)) << pad;
    EXPECT_EQ(got.names_all_tokens(), want.names_all_tokens());
    EXPECT_EQ(run(ugtest::drain(br, 64)).data, "body");
    // A copy (which compacts when the map holds much garbage) keeps it all.
    HeaderMap copy = got;
    EXPECT_EQ(fields_of(copy), fields_of(want)) << pad;
  }
}

// A large block costs what it holds: the map's storage grows by what
// arrives, not by doubling past it, and clearing the map gives a large
// arena back. Each shape arrives through the 4096-byte read buffer.
TEST(HeaderBlock, LargeBlocksCostWhatTheyHold) {
  const std::string line(1000, 'v');
  std::string lines;
  for (int i = 0; lines.size() < 800000; ++i) lines += "X-Fill-" + std::to_string(i) + ": " + line + "\r\n";
  const struct {
    const char* name;
    std::string block;
  } cases[] = {
      {"1 KiB lines", lines + "\r\n"},
      {"one long line", "X-Big: " + std::string(600000, 'b') + "\r\n\r\n"},
      {"a long line continued", "X-Big: " + std::string(300000, 'b') + "\r\n " +
                                    std::string(300000, 'c') + "\r\nX-After: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    ScriptSource src = ScriptSource::whole(c.block);
    BufferedReader br(src);
    HeaderMap got;
    ASSERT_FALSE(run(read_header_block(br, got))) << c.name;
    const double held = static_cast<double>(c.block.size());
    // Names and values as sent, their index (about 4% for 1 KiB lines) and
    // less than a page of room.
    EXPECT_LE(static_cast<double>(got.storage_bytes()), 1.06 * held + 16384) << c.name;
    got.clear();
    EXPECT_LE(static_cast<double>(got.storage_bytes()), 0.06 * held + 16384) << c.name;
  }
}

}  // namespace

namespace {

// The block held in memory, parsed with no reader: the same fields, errors
// and end as the reader gives over a stream (the same table).
TEST(HeaderBlock, InMemoryAgreesWithTheReader) {
  for (const auto& c : kCases) {
    HeaderMap h;
    std::size_t used = 0;
    Error err = ug::http::parse_header_block(c.input, h, &used);
    EXPECT_EQ(err.text, c.err) << c.name;
    if (!c.err.empty()) continue;
    EXPECT_EQ(fields_of(h), c.want) << c.name;
    EXPECT_EQ(c.input.substr(used), c.rest) << c.name;
  }
}

// Fields in front of the line at fault are kept, as the reader keeps them;
// a field continued on later lines joins them, also right before the fault.
TEST(HeaderBlock, InMemoryKeepsTheFieldsBeforeAFault) {
  const struct {
    const char* name;
    std::string input;
    Fields want;
    std::string err;
  } cases[] = {
      {"before a missing colon", "A: 1\r\nB: x\r\n y\r\nNoColon\r\nC: 3\r\n\r\n", {{"A", {"1"}}, {"B", {"x y"}}},
       "malformed MIME header: missing colon: \"NoColon\""},
      {"before a line of carriage returns", "A: 1\r\n\r\r\n\r\n", {{"A", {"1"}}},
       "malformed MIME header: missing colon: \"\""},
      {"missing colon continued", "A: 1\r\nNo\r\n\tColon \r\n\r\n", {{"A", {"1"}}},
       "malformed MIME header: missing colon: \"No Colon\""},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    Error err = ug::http::parse_header_block(c.input, h);
    EXPECT_EQ(err.text, c.err) << c.name;
    EXPECT_EQ(fields_of(h), c.want) << c.name;
    // The reader over a stream agrees.
    ScriptSource src = ScriptSource::bytewise(c.input);
    BufferedReader br(src);
    HeaderMap streamed;
    EXPECT_EQ(run(read_header_block(br, streamed)).text, c.err) << c.name;
    EXPECT_EQ(fields_of(streamed), c.want) << c.name;
  }
}

}  // namespace
