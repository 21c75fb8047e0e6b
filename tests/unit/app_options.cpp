#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.hpp"

namespace {

using ug::app::myConfig;
using ug::app::ParseResult;
using Kind = ParseResult::Kind;

struct Case {
  std::vector<std::string_view> args;
  Kind kind;
  std::string message;  // for errors
  std::string sock, url;
  std::vector<std::string> rest;
};

TEST(Options, Table) {
  const Case cases[] = {
      {{}, Kind::ok, "", "", "", {}},
      {{"-unix", "/tmp/a.sock"}, Kind::ok, "", "/tmp/a.sock", "", {}},
      {{"--unix", "/tmp/a.sock"}, Kind::ok, "", "/tmp/a.sock", "", {}},
      {{"-unix=/tmp/a.sock"}, Kind::ok, "", "/tmp/a.sock", "", {}},
      {{"--unix=/tmp/a.sock"}, Kind::ok, "", "/tmp/a.sock", "", {}},
      {{"-unix", "-url"}, Kind::ok, "", "-url", "", {}},
      {{"-unix", "--"}, Kind::ok, "", "--", "", {}},
      {{"-unix", "/a", "-unix", "/b"}, Kind::ok, "", "/b", "", {}},
      {{"-unix=/a=b"}, Kind::ok, "", "/a=b", "", {}},
      {{"-unix="}, Kind::ok, "", "", "", {}},
      {{"-url", "http://h:1", "-unix", "/s"}, Kind::ok, "", "/s", "http://h:1", {}},
      {{"foo", "-unix", "/x"}, Kind::ok, "", "", "", {"foo", "-unix", "/x"}},
      {{"-unix", "/x", "foo", "-url", "y"}, Kind::ok, "", "/x", "", {"foo", "-url", "y"}},
      {{"--", "-unix", "/x"}, Kind::ok, "", "", "", {"-unix", "/x"}},
      {{"-", "-unix", "/x"}, Kind::ok, "", "", "", {"-", "-unix", "/x"}},
      {{"-h"}, Kind::help, "", "", "", {}},
      {{"-help"}, Kind::help, "", "", "", {}},
      {{"--help"}, Kind::help, "", "", "", {}},
      {{"-help=1"}, Kind::help, "", "", "", {}},
      {{"--h=x", "-unix"}, Kind::help, "", "", "", {}},
      {{"-unix"}, Kind::error, "flag needs an argument: -unix", "", "", {}},
      {{"-H"}, Kind::error, "flag provided but not defined: -H", "", "", {}},
      {{"-Unix=/x"}, Kind::error, "flag provided but not defined: -Unix", "", "", {}},
      {{"---unix"}, Kind::error, "bad flag syntax: ---unix", "", "", {}},
      {{"-=x"}, Kind::error, "bad flag syntax: -=x", "", "", {}},
      {{"--=x"}, Kind::error, "bad flag syntax: --=x", "", "", {}},
      {{"-unix", "/x", "-v"}, Kind::error, "flag provided but not defined: -v", "/x", "", {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown.append(a).append(" ");
    myConfig cfg;
    ParseResult r = ug::app::parse_options(c.args, cfg);
    EXPECT_EQ(r.kind, c.kind) << shown;
    EXPECT_EQ(r.message, c.message) << shown;
    if (c.kind == Kind::ok) {
      EXPECT_EQ(cfg.MySock, c.sock) << shown;
      EXPECT_EQ(cfg.MyURL, c.url) << shown;
      EXPECT_EQ(r.rest, c.rest) << shown;
    }
  }
}

TEST(Options, UsageText) {
  EXPECT_EQ(ug::app::usage_text("/usr/local/bin/server"),
            "Usage of /usr/local/bin/server:\n"
            "  -access-log string\n"
            "    \tWrite a line per finished request to this file (- for standard output)\n"
            "  -unix string\n"
            "    \tUnix socket to listen on\n"
            "  -url string\n"
            "    \tURL to proxy to\n");
}

TEST(Options, AccessLog) {
  const struct {
    std::vector<std::string_view> args;
    std::string want;
  } cases[] = {
      {{"-unix", "/s"}, ""},
      {{"-access-log", "/var/log/a.log", "-unix", "/s"}, "/var/log/a.log"},
      {{"--access-log=-"}, "-"},
      {{"-access-log", "/a", "-access-log="}, ""},
  };
  for (const auto& c : cases) {
    myConfig cfg;
    ParseResult r = ug::app::parse_options(c.args, cfg);
    EXPECT_EQ(r.kind, Kind::ok);
    EXPECT_EQ(cfg.MyAccessLog, c.want);
  }
}

}  // namespace
