// The CGI proxy check. The decision is read from the environment once per
// process, so this program sets the variables before its first exchange.
#include <gtest/gtest.h>

#include <cstdlib>

#include "component/upstream_fixture.hpp"
#include "upstream/proxy.hpp"

using namespace upt;

namespace {

TEST(Proxy, Decision) {
  struct C {
    const char *upper, *lower, *method;
    bool refused;
  } cases[] = {
      {"http://proxy:3128", nullptr, "GET", true},
      {nullptr, "proxy:3128", "POST", true},
      {"", "http://p", "GET", true},
      {"http://proxy:3128", nullptr, "", false},
      {"http://proxy:3128", nullptr, nullptr, false},
      {nullptr, nullptr, "GET", false},
      {"", "", "GET", false},
      {"%zz", nullptr, "GET", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(ug::upstream::proxy_refused(c.upper, c.lower, c.method), c.refused)
        << (c.upper ? c.upper : "-") << " " << (c.lower ? c.lower : "-");
}

TEST(Proxy, CgiEnvironmentRefusesEveryExchange) {
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("REQUEST_METHOD", "GET", 1);
  ScriptServer server(keep_answering());
  ug::Loop io;
  ug::upstream::Client client(settings_for(server.port()));
  // The second round shows that the refusal also holds for exchanges after the one that first
  // reads the environment.
  for (int i = 0; i < 2; ++i) {
    auto r = get_request();
    Fetched f = fetch(io, client, r);
    EXPECT_EQ(f.err.text, std::string(ug::upstream::kProxyRefusal));
  }
  // The server is there to answer, so zero accepted connections means the refusal comes before any
  // connect.
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_EQ(std::string(ug::upstream::kProxyRefusal)
                .rfind("refusing to use HTTP_PROXY value in CGI environment; see ", 0),
            0u);
}

}  // namespace
