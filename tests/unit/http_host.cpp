#include "http/host.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ug::http;

namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"example.com:80", true, "example.com", "80"},
      {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
      {":80", true, "", "80"},
      {"host:", true, "host", ""},
      {"[::1]:80", true, "::1", "80"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {"[]:1", true, "", "1"},
      {"host", false, "", ""},
      {"@", false, "", ""},
      {"::1", false, "", ""},
      {"a:b:c", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[::1]:80:90", false, "", ""},
      {"[::1:80", false, "", ""},
      {"[[::1]:80", false, "", ""},
      {"[::1]]:80", false, "", ""},
      {"h]:80", false, "", ""},
      {"h[:80", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = split_host_port(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!r) continue;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
}

}  // namespace
