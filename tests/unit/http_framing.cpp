// Body framing of heads on both sides: one table, the side differences
// next to each other, every error text byte for byte.
#include "http/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/list.hpp"

using namespace ug::http;

namespace {

// Short names keep each row of the table readable and let the request and answer rows stand side
// by side.
constexpr Side Q = Side::request;
constexpr Side A = Side::answer;

// The last three members have defaults and most rows leave them out. They are set by position, so
// a row that needs codings_apply must spell out head and status first, as in "false, 200, false".
struct Case {
  const char* name;
  Side side;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string want;  // "kind length [chunked] [close] | header left | trailer names", or "!fault: text"
  bool head = false;
  int status = 200;
  // False stands for a message below HTTP/1.1: Transfer-Encoding is then dropped from the headers
  // and does not decide the body.
  bool codings_apply = true;
};

const char* kind_name(BodyKind k) {
  switch (k) {
    case BodyKind::none: return "none";
    case BodyKind::length: return "length";
    case BodyKind::chunked: return "chunked";
    case BodyKind::until_close: return "until_close";
  }
  // Reached only for a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new kind is not handled.
  return "?";
}

// Writes the whole result as one string, so a single comparison covers the kind, length, flags,
// remaining headers and trailer names. A request with "Content-Length: 10" and "Transfer-Encoding:
// chunked" gives "chunked -1 chunked close | |".
std::string run_case(const Case& c) {
  HeaderMap h, trailer;
  // Adds rather than sets, so a name given twice in a row of the table becomes two values of one
  // field.
  for (const auto& [n, v] : c.fields) h.add(n, v);
  FramingInput in;
  in.side = c.side;
  in.codings_apply = c.codings_apply;
  in.head = c.head;
  in.status = c.status;
  MessageFraming out;
  // An error tests true. The row then shows only the fault and its text, and whatever was done to
  // the headers or the trailer by then is not compared.
  if (FramingError e = derive_framing(h, in, out, trailer))
    return std::string(e.fault == FramingFault::unsupported_coding ? "!unsupported: " : "!bad: ") + e.text;
  // A length of -1 means that the head does not tell it, as for chunked bodies and those that run
  // until the connection closes.
  std::string s = std::string(kind_name(out.kind)) + " " + std::to_string(out.length);
  if (out.chunked) s += " chunked";
  if (out.close) s += " close";
  // Both bars are written even when nothing follows, which keeps an empty header list apart from
  // an empty trailer list.
  s += " |";
  // The headers are read after derive_framing, which edits them in place. This shows which fields
  // it removed, and that equal lengths "5" and " 5" became the single value "5".
  for (const auto& f : h)
    for (auto v : f.values) s += " " + std::string(f.name) + "=" + std::string(v);
  s += " |";
  // Names only, since at this point the trailers are announced but have no values.
  for (const auto& f : trailer) s += " " + std::string(f.name);
  return s;
}

TEST(Framing, BothSides) {
  const std::string te = "Transfer-Encoding", cl = "Content-Length";
  // The two sides differ in more than the wording of their errors. A request refuses a length of
  // 20 digits even when its value is 1, and refuses "-0" and an empty value; an answer takes the
  // first as 1, the second as 0 and the third as no length at all. An answer to HEAD keeps a
  // length of 7 although its kind is none, because the header describes a body that is not sent.
  const Case cases[] = {
      // Transfer codings.
      {"chunked request", Q, {{te, "Chunked"}}, "chunked -1 chunked | |"},
      {"chunked answer", A, {{te, "chunked"}}, "chunked -1 chunked | |"},
      {"identity ends the list", Q, {{te, "identity, gzip"}}, "none 0 | |"},
      {"answer identity ends the list", A, {{te, "identity, gzip"}, {cl, "2"}}, "length 2 | Content-Length=2 |"},
      {"unknown coding, request quotes the value", Q, {{te, "gzip, chunked"}},
       "!unsupported: unsupported transfer encoding: \"gzip, chunked\""},
      {"unknown coding, answer quotes the piece", A, {{te, "chunked, GZip"}},
       "!unsupported: unsupported transfer encoding: \"gzip\""},
      {"empty piece", Q, {{te, "chunked,"}}, "!unsupported: unsupported transfer encoding: \"chunked,\""},
      {"answer empty piece", A, {{te, ""}}, "!unsupported: unsupported transfer encoding: \"\""},
      {"chunked twice, request", Q, {{te, "chunked, chunked"}},
       "!bad: too many transfer encodings: \"chunked, chunked\""},
      {"chunked twice, answer", A, {{te, "chunked,CHUNKED"}}, "!bad: too many transfer encodings \"chunked,chunked\""},
      {"only the first value counts", Q, {{te, "chunked"}, {te, "gzip"}}, "chunked -1 chunked | |"},
      {"below 1.1 codings are dropped", Q, {{te, "gzip"}, {cl, "3"}}, "length 3 close | Content-Length=3 |", false, 200,
       false},
      {"answer below 1.1", A, {{te, "gzip"}}, "until_close -1 close | |", false, 200, false},
      // Both framing headers: the coding wins, the length goes; a request
      // closes its connection afterwards.
      {"request with both", Q, {{cl, "10"}, {te, "chunked"}}, "chunked -1 chunked close | |"},
      {"answer with both", A, {{cl, "10"}, {te, "chunked"}}, "chunked -1 chunked | |"},
      // Content-Length.
      {"request length", Q, {{cl, "+12"}}, "length 12 | Content-Length=+12 |"},
      {"answer length", A, {{cl, " 12 "}}, "length 12 | Content-Length= 12  |"},
      {"equal lengths become one", Q, {{cl, "5"}, {cl, " 5"}}, "length 5 | Content-Length=5 |"},
      {"answer equal lengths", A, {{cl, "5"}, {cl, "5 "}}, "length 5 | Content-Length=5 |"},
      {"differing lengths", Q, {{cl, "5"}, {cl, "6"}},
       "!bad: http: message cannot contain multiple Content-Length headers; got [\"5\" \"6\"]"},
      {"answer differing lengths", A, {{cl, "5"}, {cl, "6"}},
       "!bad: http: message cannot contain multiple Content-Length headers; got [\"5\" \"6\"]"},
      {"bad request length", Q, {{cl, "5x"}}, "!bad: bad Content-Length: \"5x\""},
      {"bad answer length", A, {{cl, "5x"}}, "!bad: bad Content-Length \"5x\""},
      {"minus zero: request", Q, {{cl, "-0"}}, "!bad: bad Content-Length: \"-0\""},
      {"minus zero: answer", A, {{cl, "-0"}}, "none 0 | Content-Length=-0 |"},
      {"negative answer length", A, {{cl, "-1"}}, "!bad: bad Content-Length \"-1\""},
      {"request length of 20 digits", Q, {{cl, "00000000000000000001"}},
       "!bad: bad Content-Length: \"00000000000000000001\""},
      {"answer length of 20 digits", A, {{cl, "00000000000000000001"}}, "length 1 | Content-Length=00000000000000000001 |"},
      {"request length over 2^63", Q, {{cl, "9223372036854775808"}}, "!bad: bad Content-Length: \"9223372036854775808\""},
      {"answer length over 2^64", A, {{cl, "18446744073709551616"}}, "!bad: bad Content-Length \"18446744073709551616\""},
      {"empty request length", Q, {{cl, ""}}, "!bad: bad Content-Length: \"\""},
      {"empty answer length runs until close", A, {{cl, ""}}, "until_close -1 close | |"},
      {"no length: empty request", Q, {}, "none 0 | |"},
      {"no length: answer until close", A, {}, "until_close -1 close | |"},
      // HEAD and bodiless statuses.
      {"HEAD request ignores chunked", Q, {{te, "chunked"}, {"Trailer", "X-A"}}, "none 0 | Trailer=X-A |", true},
      {"HEAD request with zero length", Q, {{cl, "0"}}, "none 0 | Content-Length=0 |", true},
      {"HEAD request with a length", Q, {{cl, "1"}}, "!bad: http: method cannot contain a Content-Length; got [\"1\"]",
       true},
      {"answer to HEAD reads its length", A, {{cl, "7"}}, "none 7 | Content-Length=7 |", true},
      {"answer to HEAD without length", A, {}, "none -1 | |", true},
      {"answer to HEAD, bad length", A, {{cl, "x"}}, "!bad: bad Content-Length \"x\"", true},
      {"answer to HEAD keeps the chunked mark", A, {{te, "chunked"}}, "none -1 chunked | |", true},
      {"204 has no body", A, {{cl, "9"}}, "none 0 | Content-Length=9 |", false, 204},
      {"304 has no body", A, {{te, "chunked"}}, "none 0 chunked | |", false, 304},
      {"1xx has no body", A, {}, "none 0 | |", false, 103},
      // Trailer declarations.
      {"request trailers declared, entry kept", Q, {{te, "chunked"}, {"Trailer", "x-a, ,X-B"}, {"Trailer", "x-c"}},
       "chunked -1 chunked | Trailer=x-a, ,X-B Trailer=x-c | X-A X-B X-C"},
      {"answer trailers declared, entry removed", A, {{te, "chunked"}, {"Trailer", "x-a,\tx-b\r"}},
       "chunked -1 chunked | | X-A X-B"},
      {"trailer without chunks", Q, {{"Trailer", "Content-Length"}}, "none 0 | Trailer=Content-Length |"},
      {"answer trailer without chunks", A, {{cl, "1"}, {"Trailer", "X-A"}},
       "length 1 | Content-Length=1 Trailer=X-A |"},
      {"bad request trailer key", Q, {{te, "chunked"}, {"Trailer", "a, trailer"}}, "!bad: bad trailer key: \"Trailer\""},
      {"bad answer trailer key", A, {{te, "chunked"}, {"Trailer", "content-length"}},
       "!bad: bad trailer key \"Content-Length\""},
      {"transfer-encoding as a trailer", Q, {{te, "chunked"}, {"Trailer", "transfer-encoding"}},
       "!bad: bad trailer key: \"Transfer-Encoding\""},
  };
  // The name is the only thing that identifies a row in the output, so it should be unique.
  for (const auto& c : cases) EXPECT_EQ(run_case(c), c.want) << c.name;
}

// Splitting at commas gives one piece more than there are commas, so "," yields two empty pieces
// and an empty value yields one. Empty pieces are kept and left for the caller to judge.
TEST(ListElements, Pieces) {
  struct C {
    std::string value;
    // Applied to each piece. trim_space also takes off a CR, trim_blanks leaves it, and a null
    // pointer leaves the piece as it is, blanks included.
    Trim trim;
    std::vector<std::string> want;
  } cases[] = {
      {"", trim_space, {""}},
      {"a", trim_space, {"a"}},
      {" a , b,,c ", trim_space, {"a", "b", "", "c"}},
      {",", trim_blanks, {"", ""}},
      {"a\r, b", trim_blanks, {"a\r", "b"}},
      {"a\r, b", trim_space, {"a", "b"}},
      {" x ", nullptr, {" x "}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Copies each piece into a string of its own, so that the list can be compared with want.
    for (std::string_view p : list_elements(c.value, c.trim)) got.emplace_back(p);
    // Prints the value with its CR escaped; written raw, the two "a\r, b" rows would be hard to
    // read.
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.value);
  }
}

}  // namespace
