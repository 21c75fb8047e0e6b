#include "http/header_map.hpp"
#include "http/header_writers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace ug::http;

namespace {

// Copies the values into owned strings, so the result can be compared with a plain vector and does
// not depend on the map afterwards.
std::vector<std::string> all(const HeaderMap::Values& vs) { return {vs.begin(), vs.end()}; }

// Lookups match exactly the names whose canonical forms are equal, for
// short names that often differ only in case or in one odd byte.
TEST(HeaderMap, LookupAgreesWithCanonicalFormsForRandomNames) {
  // The space is the one character here that is not allowed in a token. It makes "a b" and "A b"
  // two different names, while "ab" and "AB" are one.
  const std::string alphabet = "aAbB-- x";
  std::uint32_t seed = 777;
  auto rnd = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  auto name = [&] {
    std::string s;
    for (std::uint32_t i = 0, len = 1 + rnd(4); i < len; ++i) s += alphabet[rnd(static_cast<std::uint32_t>(alphabet.size()))];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    HeaderMap h;
    std::vector<std::string> stored;
    for (int i = 0; i < 8; ++i) {
      std::string n = name();
      // The value is the name as it was spelt when added. Lookups below use that to show that the
      // value they got belongs to a name with the same canonical form.
      h.add(n, n);
      stored.push_back(canonical_key(n));
    }
    for (int i = 0; i < 40; ++i) {
      std::string q = name();
      auto want = std::find(stored.begin(), stored.end(), canonical_key(q));
      ASSERT_EQ(h.has(q), want != stored.end()) << ::testing::PrintToString(q);
      // the first value added under that canonical name
      if (want != stored.end()) {
        ASSERT_EQ(canonical_key(h.get(q)), *want) << ::testing::PrintToString(q);
      }
    }
  }
}

TEST(HeaderMap, LookupIsCanonicalAndValuesKeepOrder) {
  HeaderMap h;
  h.add("content-type", "text/plain");
  h.add("X-Multi", "a");
  h.add("x-multi", "b");
  h.add("X-MULTI", "c");
  h.add("bad name", "v");
  // size() counts names and not values: five adds leave three fields, as the three spellings of
  // X-Multi share one.
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(all(h.values("x-multi")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(h.values("X-Multi")[1], "b");
  // A non-token name matches only its exact bytes.
  EXPECT_EQ(h.get("bad name"), "v");
  EXPECT_FALSE(h.has("Bad name"));
  EXPECT_FALSE(h.has("absent"));
  // An absent name reads as the empty string, just like a name whose first value is empty. Code
  // that must know the difference has to ask has().
  EXPECT_EQ(h.get("absent"), "");
  EXPECT_FALSE(h.first("absent"));

  std::vector<std::string> names;
  for (auto f : h) names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Multi", "bad name"}));
}

// A name can be present without a value: after declare() on a new name, or set_values() with an
// empty list, has() is true while values() is empty and first() is false. erase() removes the name
// as well, and its result says whether there was one.
TEST(HeaderMap, SetEraseDeclare) {
  HeaderMap h;
  h.add("A", "1");
  h.add("A", "2");
  h.set("a", "3");
  EXPECT_EQ(all(h.values("A")), std::vector<std::string>{"3"});
  h.declare("X-T");
  EXPECT_TRUE(h.has("x-t"));
  EXPECT_TRUE(h.values("X-T").empty());
  EXPECT_FALSE(h.first("X-T"));
  h.add("x-t", "v");
  h.declare("X-T");  // keeps the value
  EXPECT_EQ(h.get("X-T"), "v");
  h.set_values("A", {});
  EXPECT_TRUE(h.has("A"));
  EXPECT_EQ(h.values("A").size(), 0u);
  EXPECT_TRUE(h.erase("a"));
  EXPECT_FALSE(h.erase("a"));
  EXPECT_FALSE(h.has("A"));
  h.set_values("B", {"x", "y"});
  EXPECT_EQ(all(h.values("b")), (std::vector<std::string>{"x", "y"}));
}

// The arguments may point into the bytes of the map that is being changed. If storage moves or is
// given up before they are copied, the map would read memory it no longer owns, so the order of
// those steps inside the map's methods matters.
TEST(HeaderMap, OwnViewsMayBeFedBack) {
  HeaderMap h;
  h.add("Source", std::string(100, 's'));
  // Each of these reads from the map while it grows.
  for (int i = 0; i < 50; ++i) h.add("Copy", h.get("Source"));
  h.set("Source", h.get("Source"));
  h.set_values("Copy", h.values("Copy"));
  EXPECT_EQ(h.get("Source"), std::string(100, 's'));
  auto copies = h.values("Copy");
  EXPECT_EQ(copies.size(), 50u);
  for (auto v : copies) EXPECT_EQ(v, std::string(100, 's'));
  // Walks a copy because the body adds to h. The temporary is the range itself, so it lives until
  // the loop has ended.
  for (auto f : HeaderMap(h)) h.add(f.name, "again");
  EXPECT_EQ(h.values("Source").size(), 2u);
  // Walking a name while adding to it sees the values it started with.
  int walked = 0;
  for (auto v : h.values("Source")) {
    h.add("Source", v);
    ++walked;
  }
  EXPECT_EQ(walked, 2);
  EXPECT_EQ(h.values("Source").size(), 4u);
}

TEST(HeaderMap, DeepCopyIsIndependent) {
  HeaderMap a;
  a.add("X-A", "1");
  a.add("X-B", "2");
  a.set("X-A", "3");  // leaves garbage behind
  a.erase("X-B");
  // The copy is taken after a replacement and a removal, then both maps are changed in different
  // ways. Neither change may show in the other map, and the erased X-B may not come back through
  // the copy.
  HeaderMap b = a;
  b.add("X-A", "4");
  a.set("X-A", "5");
  EXPECT_EQ(all(a.values("X-A")), std::vector<std::string>{"5"});
  EXPECT_EQ(all(b.values("X-A")), (std::vector<std::string>{"3", "4"}));
  EXPECT_FALSE(b.has("X-B"));
  HeaderMap c;
  c = b;
  b.clear();
  EXPECT_EQ(c.get("x-a"), "3");
  EXPECT_TRUE(b.empty());

  // Without garbage, and assigned over a map that had other names.
  HeaderMap d;
  d.add("Host", "h");
  d.add("Accept", "*/*");
  d.add("accept", "text/html");
  HeaderMap e;
  e.add("Old", "gone");
  e = d;
  HeaderMap f(d);
  // All three maps hold the same fields at this point. One gets a further value, one has its
  // values replaced and one loses a name, so any storage they still shared would show in the
  // checks below.
  e.add("Accept", "e");
  f.set("Accept", "f");
  d.erase("Host");
  EXPECT_EQ(all(e.values("Accept")), (std::vector<std::string>{"*/*", "text/html", "e"}));
  EXPECT_EQ(all(f.values("Accept")), std::vector<std::string>{"f"});
  EXPECT_EQ(all(d.values("Accept")), (std::vector<std::string>{"*/*", "text/html"}));
  EXPECT_FALSE(e.has("Old"));
  EXPECT_EQ(e.get("Host"), "h");
  EXPECT_EQ(f.get("Host"), "h");
}

TEST(HeaderMap, SortedAndLines) {
  HeaderMap h;
  h.add("X-B", "b");
  h.add("Accept", "*/*");
  h.add("X-A", " line\r\nbreak\t");
  h.add("Accept", "text/html");
  h.declare("Empty");
  h.add("a-lower", "z");  // "A-Lower" sorts before "Accept"
  std::vector<std::string> names;
  for (const auto& f : h.sorted()) names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A-Lower", "Accept", "Empty", "X-A", "X-B"}));
  std::string out;
  append_header_lines(out, h);
  // Empty has no values and so gives no line, though sorted() lists it. In the X-A value CR and LF
  // each become a blank, which leaves two between the words, and the blanks at both ends go. A
  // line break left inside a value would end the header line early.
  EXPECT_EQ(out, "A-Lower: z\r\nAccept: */*\r\nAccept: text/html\r\nX-A: line  break\r\nX-B: b\r\n");
  out.clear();
  // The predicate names what to leave out: true means that no line is written for that name.
  append_header_lines(out, h, [](std::string_view n) { return n == "Accept" || n == "X-A"; });
  EXPECT_EQ(out, "A-Lower: z\r\nX-B: b\r\n");
}

// Byte order for few and many names, shared long prefixes, bytes >= 128.
TEST(HeaderMap, SortedIsByteOrder) {
  for (std::size_t count : {3u, 31u, 32u, 33u, 70u}) {
    HeaderMap h;
    std::vector<std::string> want;
    for (std::size_t i = 0; i < count; ++i) {
      // 7919 leaves 41 when divided by 101, so the numbers run 0, 41, 82, 22 and so on. They come
      // out of order and do not repeat for the counts used here. The prefixes are alike for 11
      // bytes in two names of three, so early bytes alone cannot settle the order.
      std::string name = (i % 3 == 0 ? "X-Forwarded-" : i % 3 == 1 ? "X-Forwarded" : "x\xe9") + std::to_string(i * 7919 % 101);
      if (h.has(name)) continue;
      h.add(name, "v");
      // A new name goes to the end, so the last field is the one just added. Its stored name is
      // taken and not the spelling passed in, because sorting works on canonical names.
      want.push_back(std::string(h.at(h.size() - 1).name));
    }
    // std::string compares bytes as unsigned, which puts "x\xe9" after the names in ASCII. A
    // comparison through signed char would put that byte first.
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    for (const auto& f : h.sorted()) got.emplace_back(f.name);
    EXPECT_EQ(got, want) << count;
    std::string lines, expect;
    append_header_lines(lines, h);
    for (const auto& n : want) expect += n + ": v\r\n";
    EXPECT_EQ(lines, expect) << count;
  }
}

// Well-known names among others that share their first bytes, in any
// order, some left out by number: byte order all the same.
TEST(HeaderMap, SortedMixesWellKnownAndOtherNames) {
  std::vector<std::string> pool;
  for (std::size_t i = 1; i <= kWellKnownCount; ++i) pool.emplace_back(well_known_name(static_cast<WellKnown>(i)));
  // want takes these strings as they stand, so they must already be in canonical form, or hold a
  // byte that keeps them from being changed. A name such as "content-" would be stored in another
  // spelling and fail the comparison.
  for (const char* n : {"A", "Accept-", "Acceptable", "Content-", "Content-Typf", "Content-Lengths", "Te-", "Ta",
                        "X-Forwarded-Fon", "X-Forwarded-Server", "X-Request-Id", "Z", "x\xe9", "Host name"})
    pool.emplace_back(n);
  // left_out below spells the same four names as text; change the two together.
  const WellKnownSet skip = {WellKnown::connection, WellKnown::content_length, WellKnown::te, WellKnown::x_forwarded_for};
  std::uint32_t seed = 77;
  auto rnd = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (std::size_t count : {1u, 2u, 5u, 12u, 31u, 32u, 33u, 60u})
    for (int round = 0; round < 20; ++round) {
      HeaderMap h;
      std::vector<std::string> want, want_kept;
      // Names already present are drawn again, so the pool needs at least as many different names
      // as the largest count, 60. With fewer the loop would not end.
      while (h.size() < count) {
        const std::string& name = pool[rnd(static_cast<std::uint32_t>(pool.size()))];
        if (h.has(name)) continue;
        h.add(name, "v");
        want.push_back(name);
      }
      std::sort(want.begin(), want.end());
      std::vector<std::string> got;
      for (const auto& f : h.sorted()) got.emplace_back(f.name);
      ASSERT_EQ(got, want) << count << " " << round;
      std::string lines, expect;
      append_header_lines_except(lines, h, skip);
      for (const auto& n : want) {
        const bool left_out = n == "Connection" || n == "Content-Length" || n == "Te" || n == "X-Forwarded-For";
        if (!left_out) expect += n + ": v\r\n";
      }
      ASSERT_EQ(lines, expect) << count << " " << round;
    }
}

TEST(HeaderMap, MergeReplace) {
  HeaderMap trailer;
  trailer.declare("X-T");
  trailer.add("X-Old", "1");
  trailer.add("X-Old", "2");
  HeaderMap got;
  got.add("x-t", "t");
  got.add("X-Old", "3");
  got.add("X-New", "n");
  // Values are replaced and not joined: X-Old goes from "1", "2" to "3". A name that was only
  // declared gets its value, and a name the target did not have is added.
  trailer.merge_replace(got);
  EXPECT_EQ(all(trailer.values("X-T")), std::vector<std::string>{"t"});
  EXPECT_EQ(all(trailer.values("X-Old")), std::vector<std::string>{"3"});
  EXPECT_EQ(trailer.get("X-New"), "n");
}

// Values are cut at commas, and an element must equal the token as a whole once the blanks around
// it are gone, in any ASCII letter case. So "closed" and "upgrade;q=1" do not match, and empty
// elements as in "a,,close," do no harm.
TEST(ListHasToken, Table) {
  struct Case {
    std::vector<std::string> values;
    std::string token;
    bool want;
  } cases[] = {
      {{"close"}, "close", true},
      {{"Keep-Alive, Upgrade"}, "upgrade", true},
      {{"keep-alive", " CLOSE\t"}, "close", true},
      {{"closed"}, "close", false},
      {{"clo se"}, "close", false},
      {{"a,,close,"}, "close", true},
      {{"te, close"}, "te", true},
      {{"\xc3\xa9lose"}, "close", false},
      {{}, "close", false},
      {{""}, "close", false},
      {{"upgrade;q=1"}, "upgrade", false},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    for (const auto& v : c.values) h.add("Connection", v);
    EXPECT_EQ(list_has_token(h.values("Connection"), c.token), c.want) << ::testing::PrintToString(c.values);
  }
}

// Here a blank or tab separates as well as a comma, and a match needs a separator or the end of
// the value on both sides. In "closeclose close" the first two finds touch other letters, so the
// search has to go on to the third. An empty token matches nothing.
TEST(FirstValueHasToken, Table) {
  struct Case {
    std::string value, token;
    bool want;
  } cases[] = {
      {"100-continue", "100-continue", true},
      {"100-CONTINUE", "100-continue", true},
      {"foo, 100-continue", "100-continue", true},
      {"foo,100-continue,bar", "100-continue", true},
      {"x\t100-continue", "100-continue", true},
      {"x100-continue", "100-continue", false},
      {"100-continued", "100-continue", false},
      {"100-continue;q", "100-continue", false},
      {"keep-alive", "close", false},
      {"", "close", false},
      {"close", "", false},
      {"Upgrade, close", "close", true},
      {"closeclose close", "close", true},
  };
  for (const auto& c : cases) EXPECT_EQ(first_value_has_token(c.value, c.token), c.want) << c.value;
  HeaderMap h;
  h.add("Connection", "keep-alive");
  h.add("Connection", "close");
  // Only the first value counts.
  EXPECT_FALSE(first_value_has_token(h, "Connection", "close"));
  EXPECT_TRUE(list_has_token(h, "Connection", "close"));
}

}  // namespace

namespace {

// A plain model of a header map: canonical names in first-added order with
// their values.
struct Model {
  std::vector<std::pair<std::string, std::vector<std::string>>> fields;
  std::ptrdiff_t find(std::string_view n) const {
    std::string k = canonical_key(n);
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].first == k) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
  // Adds the name without values if it is missing, so calling this and ignoring the result has the
  // effect of declare(). The reference points into fields and is good only until a field is added
  // or erased.
  std::vector<std::string>& at(std::string_view n) {
    auto i = find(n);
    if (i < 0) {
      fields.push_back({canonical_key(n), {}});
      return fields.back().second;
    }
    return fields[static_cast<std::size_t>(i)].second;
  }
};

void expect_same(const HeaderMap& h, const Model& m, const std::string& where) {
  // The sizes must agree first, as the loop below indexes the model by the map's position. A
  // failed ASSERT leaves this function only; the test that called it goes on.
  ASSERT_EQ(h.size(), m.fields.size()) << where;
  std::size_t i = 0;
  for (const auto& f : h) {
    ASSERT_EQ(std::string(f.name), m.fields[i].first) << where << " at " << i;
    ASSERT_EQ(all(f.values), m.fields[i].second) << where << " at " << i;
    ++i;
  }
}

}  // namespace

// Maps large enough to be indexed behave exactly like small ones: lookups in
// any letter case, erasing (which moves later names down), replacing,
// declaring, copying, moving and clearing.
TEST(HeaderMap, ManyNamesAgreeWithAPlainModel) {
  for (int names : {10, 30, 300, 1000}) {
    std::uint32_t seed = 4242u + static_cast<std::uint32_t>(names);
    auto rnd = [&seed](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    auto name = [&] {
      std::string s = "x-" + std::to_string(rnd(static_cast<std::uint32_t>(names)));
      if (rnd(2)) s[0] = 'X';
      if (rnd(8) == 0) s += " b";  // a non-token name, kept byte for byte
      return s;
    };
    HeaderMap h;
    Model m;
    for (int op = 0; op < names * 4; ++op) {
      std::string n = name(), v = std::to_string(op);
      // Three numbers in ten erase, set or declare, and the other seven add. Names are drawn from
      // a limited range over four times as many steps, so they recur and the operations often meet
      // a name that is present.
      switch (rnd(10)) {
        case 0:
          ASSERT_EQ(h.erase(n), m.find(n) >= 0) << n;
          // Erasing from the vector keeps the remaining names in order, and expect_same() demands
          // the same order of the map.
          if (auto i = m.find(n); i >= 0) m.fields.erase(m.fields.begin() + i);
          break;
        case 1:
          h.set(n, v);
          m.at(n) = {v};
          break;
        case 2:
          h.declare(n);
          m.at(n);
          break;
        default:
          h.add(n, v);
          m.at(n).push_back(v);
          break;
      }
      std::string q = name();
      auto i = m.find(q);
      ASSERT_EQ(h.has(q), i >= 0) << q;
      std::string want = i >= 0 && !m.fields[static_cast<std::size_t>(i)].second.empty()
                             ? m.fields[static_cast<std::size_t>(i)].second.front()
                             : "";
      ASSERT_EQ(std::string(h.get(q)), want) << q;
      // Halfway through, the map is copied, moved and assigned, and h continues as the result. The
      // remaining steps therefore also test that a map which has been moved can still be changed
      // and searched.
      if (op == names * 2) {
        HeaderMap copy = h;
        expect_same(copy, m, "copy");
        HeaderMap moved = std::move(copy);
        expect_same(moved, m, "moved");
        copy = moved;  // a moved-from map is usable again
        expect_same(copy, m, "reassigned");
        h = std::move(moved);
      }
    }
    expect_same(h, m, "end of " + std::to_string(names));
    h.clear();
    // Clearing has to drop whatever serves lookups along with the fields, or an old entry could
    // still be found. Adding the name again then shows that the map is usable.
    EXPECT_FALSE(h.has("x-1"));
    h.add("x-1", "again");
    EXPECT_EQ(h.get("X-1"), "again");
  }
}

namespace {

std::string in_case(std::string s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Fills a map the way the header block reader does: the lines copied in,
// each field added where it lies.
void add_raw_lines(HeaderMap& h, std::string_view lines) {
  // Room for all lines is taken at once, so the places handed to add_raw() below lie in one
  // stretch. raw_done() follows after the last field with the number of bytes used.
  char* room = h.raw_room(lines.size());
  std::copy(lines.begin(), lines.end(), room);
  std::size_t at = 0;
  while (at < lines.size()) {
    // There is no check here: each line needs a colon and a closing LF. An empty line would pick
    // up the colon of a later one, so callers leave such lines out.
    std::size_t lf = lines.find('\n', at), colon = lines.find(':', at);
    std::size_t v = colon + 1;
    while (lines[v] == ' ') ++v;
    std::size_t end = lf;
    // Takes off one CR at most. A value that ends in CR CR LF keeps the first CR, which is then
    // for the line writer to clean.
    if (lines[end - 1] == '\r') --end;
    h.add_raw(room + at, colon - at, room + v, end - v);
    at = lf + 1;
  }
  h.raw_done(lines.size());
}

// Every well-known name gets its number however it is spelt and whichever
// way it arrives; lookups and removals by number agree with those by text.
TEST(HeaderMap, WellKnownNumbersAgreeWithNames) {
  for (std::size_t i = 1; i <= kWellKnownCount; ++i) {
    const auto k = static_cast<WellKnown>(i);
    // The next number, with the last one wrapping round to 1, so it stays in range and is never
    // none. For i equal to the count, the remainder is 0 and the result 1.
    const auto other = static_cast<WellKnown>(i % kWellKnownCount + 1);
    const std::string name(well_known_name(k));
    for (bool raw : {false, true})
      for (const std::string& in : {in_case(name, false), in_case(name, true)}) {
        HeaderMap h;
        if (raw) {
          // The second line has no blank after the colon and ends in LF alone, so the raw way is
          // tried with both forms.
          add_raw_lines(h, "x-other: o\r\n" + in + ": v1\r\n" + name + ":v2\n");
        } else {
          h.add("X-Other", "o");
          h.add(in, "v1");
          h.add(name, "v2");
        }
        ASSERT_EQ(h.size(), 2u) << in;
        EXPECT_EQ(h.at(1).id, k) << in;
        EXPECT_EQ(h.at(0).id, WellKnown::none) << in;
        EXPECT_TRUE(h.has(k)) << in;
        EXPECT_FALSE(h.has(other)) << in;
        EXPECT_EQ(h.get(k), "v1") << in;
        EXPECT_EQ(all(h.values(k)), (std::vector<std::string>{"v1", "v2"})) << in;
        EXPECT_TRUE(h.has_any({other, k}));
        EXPECT_FALSE(h.has_any({other}));
        HeaderMap copy = h;
        EXPECT_EQ(copy.get(k), "v1") << in;
        EXPECT_TRUE(h.erase(k)) << in;
        EXPECT_FALSE(h.has(k)) << in;
        EXPECT_FALSE(h.has(name)) << in;
        EXPECT_FALSE(h.erase(k)) << in;
        EXPECT_EQ(h.get("X-Other"), "o") << in;
        // Removed by its text, it loses its number too.
        EXPECT_TRUE(copy.erase(in_case(name, true))) << in;
        EXPECT_FALSE(copy.has(k)) << in;
        copy.declare(in);
        EXPECT_TRUE(copy.has(k)) << in;
        // Declared again after its removal, the name has its number but not its old values.
        EXPECT_FALSE(copy.first(k)) << in;
        EXPECT_EQ(copy.get(k), "") << in;
      }
  }
  // Near misses are no well-known names.
  HeaderMap h;
  for (const char* n : {"Hosts", "Hos", "Content-Lengt", "Content_Length", "host name", "X-Forwarded-Fo", "T"})
    h.add(n, "x");
  add_raw_lines(h, "Te_: y\r\nHost\x7f: z\r\n");
  EXPECT_TRUE(h.well_known().empty());
  for (const auto& f : h) EXPECT_EQ(f.id, WellKnown::none) << f.name;
  EXPECT_EQ(well_known_name(WellKnown::none), "");
  EXPECT_EQ(well_known_name(WellKnown::te), "Te");
}

// Removing a set of well-known names in one pass, and writing all names
// but a set, agree with doing it name by name, for maps in order and not,
// small and indexed.
TEST(HeaderMap, EraseAllAndWritingExceptASet) {
  const WellKnownSet set = {WellKnown::connection, WellKnown::keep_alive, WellKnown::te, WellKnown::upgrade};
  // The same names as set, as text. append_header_lines() takes this predicate and
  // append_header_lines_except() the set, so both must name the same fields for the outputs to
  // agree.
  auto in_set = [](std::string_view n) { return n == "Connection" || n == "Keep-Alive" || n == "Te" || n == "Upgrade"; };
  const std::vector<std::vector<std::string>> orders = {
      {"Accept", "Connection", "Content-Type", "Keep-Alive", "Te", "X-A"},        // in byte order
      {"Te", "X-A", "Connection", "accept", "keep-alive", "Upgrade", "A-Lower"},  // not
      {"Connection"},
      {"X-Only", "X-Other"},
  };
  for (std::size_t big = 0; big < 2; ++big)
    for (const auto& names : orders) {
      HeaderMap h;
      for (const auto& n : names) h.add(n, "v " + n);
      // Except in the order with a single name, this value is added after other names, so the two
      // values of the first name do not follow each other directly. Their lines must still come
      // out together.
      h.add(names.front(), "second");
      if (big)
        for (int i = 0; i < 40; ++i) h.add("X-Filler-" + std::to_string(i), "f");
      std::string want, got;
      append_header_lines(want, h, in_set);
      append_header_lines_except(got, h, set);
      EXPECT_EQ(got, want) << names.front() << big;
      HeaderMap one_by_one = h;
      for (std::string_view n : {"Connection", "Keep-Alive", "Te", "Upgrade"}) one_by_one.erase(n);
      h.erase_all(set);
      ASSERT_EQ(h.size(), one_by_one.size());
      for (std::size_t i = 0; i < h.size(); ++i) {
        EXPECT_EQ(h.at(i).name, one_by_one.at(i).name);
        EXPECT_EQ(all(h.at(i).values), all(one_by_one.at(i).values));
        // Looks each remaining name up again: removal moves later fields down, and a lookup that
        // still used an old position would return another field's value.
        EXPECT_EQ(h.get(h.at(i).name), one_by_one.get(h.at(i).name));
      }
      EXPECT_FALSE(h.has_any(set));
      for (const auto& n : names) EXPECT_EQ(h.has(n), one_by_one.has(n)) << n;
      std::string after, after_one;
      append_header_lines(after, h);
      append_header_lines(after_one, one_by_one);
      EXPECT_EQ(after, after_one);
    }
}

// Lines written from the map's own bytes (a head read in, names added with
// their values) are the same as those written piece by piece, whatever the
// separators, line ends and values were.
TEST(HeaderMap, LinesCopiedWholeMatchLinesWrittenPieceByPiece) {
  // Builds the expected text the slow way, from sorted() and append_clean_value(), so it does not
  // rest on how the map's bytes lie.
  auto reference = [](const HeaderMap& h) {
    std::string out;
    for (const auto& f : h.sorted())
      for (std::string_view v : f.values) {
        out.append(f.name).append(": ");
        append_clean_value(out, v);
        out.append("\r\n");
      }
    return out;
  };
  const std::vector<std::string> heads = {
      "Accept: a\r\nCache-Control: c\r\nHost: h\r\nX-B: b\r\n",                 // in order, clean
      "X-B: b\r\nhost: h\r\nAccept: a\r\nCache-Control: c\r\n",                 // out of order
      "Accept:a\r\nHost:  h\r\nX-B: b\n\nX-C: c\r\n",                            // other separators, LF alone
      "Accept: a\rb\r\nHost: h\r\nX-B: \r\nX-C: c\r\r\nX-D: d\r\n",            // CR inside, empty, CR at the end
      "Accept: a\r\nAccept: second\r\nHost: h\r\nX-Long-Name-Of-Some-Length: " + std::string(40, 'v') + "\r\n",
      "Cookie: " + std::string(300, 'c') + "\r\nDate: d\r\nEtag: \"e\"\r\n",    // a run longer than a few words
  };
  for (const auto& head : heads) {
    HeaderMap raw;
    // The reader's way, field by field from the lines as read.
    std::string lines;
    for (std::size_t at = 0; at < head.size();) {
      std::size_t lf = head.find('\n', at);
      // Drops lines that are empty or hold only a CR, as add_raw_lines() needs a colon in each.
      // The head with two LFs in a row has one.
      if (lf != at && !(lf == at + 1 && head[at] == '\r')) lines.append(head, at, lf + 1 - at);
      at = lf + 1;
    }
    add_raw_lines(raw, lines);
    std::string got;
    append_header_lines(got, raw);
    EXPECT_EQ(got, reference(raw)) << head;
    got.clear();
    append_header_lines_except(got, raw, {WellKnown::host});
    HeaderMap no_host = raw;
    no_host.erase(WellKnown::host);
    EXPECT_EQ(got, reference(no_host)) << head;
    // The same fields added one by one, and with values that need trimming.
    HeaderMap added, padded;
    for (const auto& f : raw)
      for (std::string_view v : f.values) {
        added.add(f.name, v);
        // These values carry blanks at both ends, so a writer that copied their bytes as they lie
        // would give other text than the reference.
        padded.add(f.name, " " + std::string(v) + "\t");
      }
    got.clear();
    append_header_lines(got, added);
    EXPECT_EQ(got, reference(raw)) << head;
    got.clear();
    append_header_lines(got, padded);
    EXPECT_EQ(got, reference(padded)) << head;
    // Changed after filling: a replaced value, an erased name, a new one.
    raw.set("Accept", "x\ny");
    raw.erase("X-B");
    raw.add("Via", "1.1 p");
    got.clear();
    append_header_lines(got, raw);
    EXPECT_EQ(got, reference(raw)) << head;
  }
}

}  // namespace

// Lookups by number find the entry that a walk over the map finds, while
// names are removed one by one (the names behind move down) from a map
// large enough to be indexed until it is small again, in a copy, and in
// both maps of a swap (with a map that has other names in other places).
TEST(HeaderMap, WellKnownLookupsFollowRemovals) {
  for (std::size_t names : {12u, 40u}) {
    HeaderMap h;
    std::vector<std::string> order;
    for (std::size_t i = 0; i < names; ++i) {
      std::string n = i % 3 == 1 ? std::string(well_known_name(static_cast<WellKnown>(i % kWellKnownCount + 1)))
                                 : "x-" + std::to_string(i);
      h.add(n, "v" + std::to_string(i));
      order.push_back(n);
    }
    auto check = [](const HeaderMap& m, const std::string& where) {
      for (std::size_t k = 1; k <= kWellKnownCount; ++k) {
        const auto id = static_cast<WellKnown>(k);
        std::string walked = "-";
        for (const auto& f : m)
          if (f.name == well_known_name(id)) walked = std::string(f.values.front());
        ASSERT_EQ(m.has(id) ? std::string(m.get(id)) : "-", walked) << where << " " << well_known_name(id);
      }
    };
    std::uint32_t seed = 7;
    while (!order.empty()) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t i = (seed >> 8) % order.size();
      ASSERT_TRUE(h.erase(order[i])) << order[i];
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
      check(h, "after removing, " + std::to_string(order.size()) + " left");
      check(HeaderMap(h), "copy");
      HeaderMap other;
      for (std::size_t k = kWellKnownCount; k > kWellKnownCount - 5; --k)
        other.add(well_known_name(static_cast<WellKnown>(k)), "o" + std::to_string(k));
      other.swap(h);
      check(other, "swapped in");
      check(h, "swapped out");
      ASSERT_EQ(h.get(well_known_name(static_cast<WellKnown>(kWellKnownCount))), "o" + std::to_string(kWellKnownCount));
      h.swap(other);
      check(h, "swapped back");
    }
  }
}
