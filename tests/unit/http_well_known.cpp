#include "http/well_known.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "http/header_map.hpp"

using namespace ug::http;

namespace {

TEST(CanonicalKey, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"www-authenticate", "Www-Authenticate"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"te", "Te"},
      {"x_y.z", "X_y.z"},
      {"1abc", "1abc"},
      // Not all token characters: kept byte for byte.
      {"content type", "content type"},
      {"Trailer:x-t", "Trailer:x-t"},
      {"foo\x7f", "foo\x7f"},
      {"f\xc3\xa9o-bar", "f\xc3\xa9o-bar"},
      {"x\ty", "x\ty"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_key(c.in), c.want) << c.in;
}

// The rule spelt out byte by byte, against names of every length and mix.
TEST(CanonicalKey, AgreesWithTheRuleForRandomNames) {
  auto rule = [](const std::string& name) {
    for (char c : name)
      if (!is_token_char(static_cast<unsigned char>(c))) return name;
    std::string out = name;
    bool up = true;
    for (char& c : out) {
      if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      up = c == '-';
    }
    return out;
  };
  const std::string alphabet = "aAzZmM09-----_.~ :\x7f\x80\xff@[`{/";
  std::uint32_t seed = 12345;
  auto rnd = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 5000; ++round) {
    std::string name;
    // Mostly letters, digits and hyphens, sometimes one odd byte.
    std::uint32_t len = rnd(40);
    std::uint32_t pool = rnd(4) == 0 ? static_cast<std::uint32_t>(alphabet.size()) : 13;
    for (std::uint32_t i = 0; i < len; ++i) name += alphabet[rnd(pool)];
    ASSERT_EQ(canonical_key(name), rule(name)) << ::testing::PrintToString(name);
    HeaderMap h;
    h.add(name, "v");
    ASSERT_EQ(h.begin() == h.end() ? std::string("?") : std::string((*h.begin()).name), rule(name));
  }
}

// Well-known names take a quicker road to their canonical form: every case
// mix of them, and near misses that differ in a byte that is no letter,
// still follow the rule.
TEST(CanonicalKey, WellKnownNamesInEveryCase) {
  const char* names[] = {"Accept", "Accept-Encoding", "Access-Control-Allow-Origin", "Age", "Connection",
                         "Content-Length", "Content-Security-Policy", "Dnt", "Etag", "Host", "If-None-Match",
                         "Te", "Transfer-Encoding", "Upgrade-Insecure-Requests", "User-Agent", "X-Real-Ip",
                         "Strict-Transport-Security", "Cookie", "Referer", "Via"};
  auto lowered = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
  };
  for (std::string name : names) {
    std::string upper = name, alternating = lowered(name);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    for (std::size_t i = 0; i < alternating.size(); i += 2)
      if (alternating[i] >= 'a' && alternating[i] <= 'z') alternating[i] = static_cast<char>(alternating[i] - 32);
    for (const std::string& in : {name, lowered(name), upper, alternating}) {
      EXPECT_EQ(canonical_key(in), name) << in;
      HeaderMap h;
      h.add(in, "v");
      EXPECT_EQ(std::string((*h.begin()).name), name) << in;
      EXPECT_EQ(h.get(name), "v") << in;
    }
    // A hyphen turned into CR, "\r" into a letter's place, one byte more or
    // less: no longer that name, and the rule decides.
    std::string cr = name, shorter = name.substr(0, name.size() - 1), longer = name + "s";
    if (auto dash = cr.find('-'); dash != std::string::npos) cr[dash] = '\r';
    else cr[cr.size() - 1] = '\r';
    EXPECT_EQ(canonical_key(cr), cr) << name;
    EXPECT_EQ(canonical_key(lowered(shorter)), canonical_key(shorter)) << name;
    EXPECT_NE(canonical_key(lowered(longer)), name) << name;
    std::string at_sign = lowered(name);
    at_sign[0] = '@';  // 0x40: 'a'/'A' less one bit
    EXPECT_EQ(canonical_key(at_sign), at_sign) << name;
  }
}

}  // namespace
