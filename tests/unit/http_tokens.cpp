#include "http/tokens.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/header_map.hpp"
#include "http/host.hpp"
#include "http/well_known.hpp"

using namespace ug::http;

namespace {

TEST(CharClasses, TokenAndHostCounts) {
  int token = 0, host = 0;
  for (int c = 0; c < 256; ++c) {
    token += is_token_char(static_cast<unsigned char>(c));
    host += is_host_char(static_cast<unsigned char>(c));
  }
  EXPECT_EQ(token, 77);
  EXPECT_EQ(host, 81);
  for (char c : std::string("!#$%&'*+-.^_`|~")) EXPECT_TRUE(is_token_char(c)) << c;
  for (char c : std::string(" \"(),/:;<=>?@[\\]{}\x7f")) EXPECT_FALSE(is_token_char(c)) << c;
  for (char c : std::string("!$%&'()*+,-.:;=[]_~")) EXPECT_TRUE(is_host_char(c)) << c;
  for (char c : std::string(" \"#/<>?@\\^`{|}\x7f")) EXPECT_FALSE(is_host_char(c)) << c;
  EXPECT_FALSE(is_token(""));
  EXPECT_TRUE(is_token("Content-Type"));
  EXPECT_FALSE(is_token("a b"));
}

// The token checks, the canonical form and the lookups each read the token
// characters from a table of their own; for every byte they agree: a name
// with a token byte in it is canonicalised and found in any case, one with
// any other byte is kept byte for byte and found only as it is.
TEST(CharClasses, EveryByteIsATokenByteOrNotEverywhere) {
  int token = 0;
  for (int c = 0; c < 256; ++c) {
    const char b = static_cast<char>(c);
    const bool is = is_token_char(static_cast<unsigned char>(c));
    token += is;
    EXPECT_EQ(is_token(std::string(1, b)), is) << c;
    EXPECT_EQ(is_token(std::string("ab") + b + "cd"), is) << c;
    const std::string name = std::string("ab") + b + "cd-ef";
    std::string want = name;
    if (is) {
      want[0] = 'A';
      if (b >= 'A' && b <= 'Z') want[2] = static_cast<char>(b + 32);
      want[6] = 'E';
      if (b == '-') want[3] = 'C';
    }
    EXPECT_EQ(canonical_key(name), want) << c;
    HeaderMap h;
    h.add(name, "v");
    EXPECT_EQ(h.names_all_tokens(), is) << c;
    std::string upper = name;
    for (char& u : upper)
      if (u >= 'a' && u <= 'z') u = static_cast<char>(u - 32);
    EXPECT_EQ(h.has(upper), is) << c;
    EXPECT_TRUE(h.has(name)) << c;
  }
  EXPECT_EQ(token, 77);
}

TEST(Trim, Table) {
  EXPECT_EQ(trim_blanks(" \t a b \t"), "a b");
  EXPECT_EQ(trim_blanks("\r a \n"), "\r a \n");
  EXPECT_EQ(trim_space("\r\n a \t\n"), "a");
  EXPECT_TRUE(equal_fold("Content-TYPE", "content-type"));
  EXPECT_FALSE(equal_fold("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
