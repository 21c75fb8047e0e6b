#include "http/tokens.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(Trim, Table) {
  EXPECT_EQ(trim_blanks(" \t a b \t"), "a b");
  EXPECT_EQ(trim_blanks("\r a \n"), "\r a \n");
  EXPECT_EQ(trim_space("\r\n a \t\n"), "a");
  EXPECT_TRUE(equal_fold("Content-TYPE", "content-type"));
  EXPECT_FALSE(equal_fold("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
