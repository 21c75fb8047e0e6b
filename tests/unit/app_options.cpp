/*
 * Checks how a command line becomes a config, and the helpers that turn option text into values.
 * Most tests are tables: each row is parsed into a fresh config and compared with the expected
 * fields or the exact error line. One test covers the option syntax and another the typed values
 * with their ranges. Durations, octal modes and the rounding of limits are then tested directly on
 * their own functions, where more edge cases fit. The defaults and the usage text are pinned
 * separately and must agree with each other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/options.hpp"

namespace {

using ug::app::myConfig;
using ug::app::ParseResult;
using Kind = ParseResult::Kind;

// One command line and what it must come to. The kind and the message are compared in every row,
// while sock, url and rest count only in rows whose kind is ok.
struct Case {
  std::vector<std::string_view> args;
  Kind kind;
  std::string message;  // for errors
  std::string sock, url;
  // What is left from the first argument that is not an option. A "--" ends the options and is
  // dropped, so "-- -unix /x" leaves "-unix /x"; a lone "-" is an ordinary argument and stays in
  // the list.
  std::vector<std::string> rest;
};

// The syntax shared by the options: one dash or two, and the value after "=" or in the next
// argument. That next argument is taken whatever it looks like, so "-unix -url" sets the socket to
// "-url". Only the first "=" splits, so "-unix=/a=b" gives "/a=b". A repeated option keeps its
// last value, and names are case-sensitive: -h asks for help, -H is not defined.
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
    // The arguments joined by spaces, to tell in a failure which row it was.
    std::string shown;
    for (auto a : c.args) shown.append(a).append(" ");
    myConfig cfg;
    ParseResult r = ug::app::parse_options(c.args, cfg);
    EXPECT_EQ(r.kind, c.kind) << shown;
    // Compared for all kinds, so ok and help must come with an empty message.
    EXPECT_EQ(r.message, c.message) << shown;
    // After help or an error the config may be half filled, as by "-unix /x -v", where the socket
    // comes before the bad option. Its fields are not compared then.
    if (c.kind == Kind::ok) {
      EXPECT_EQ(cfg.MySock, c.sock) << shown;
      EXPECT_EQ(cfg.MyURL, c.url) << shown;
      EXPECT_EQ(r.rest, c.rest) << shown;
    }
  }
}

// Each row gives one option a good or a bad value. Text that cannot be read is a "parse error",
// while text that reads well but lies outside the limits is "value out of range": for
// -max-header-bytes, "32k" is the first and 1073741825 the second, one more than the largest value
// accepted, 1073741824 (2 to the power of 30). An unknown socket group has a message of its own.
TEST(Options, TypedValues) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // One option per case: its value after parsing, or the error line.
  const struct {
    std::vector<std::string_view> args;
    std::string message;  // empty: parsed
    // Looks at the field the row is about. Rows that expect an error hold nullptr, and calling an
    // empty std::function throws, so a row with an empty message must bring a check.
    std::function<bool(const myConfig&)> check;
  } cases[] = {
      {{"-header-timeout", "500ms"}, "", [](auto& c) { return c.MyHeaderTimeout == milliseconds(500); }},
      {{"-idle-timeout=1m30s"}, "", [](auto& c) { return c.MyIdleTimeout == seconds(90); }},
      {{"--read-timeout", "0"}, "", [](auto& c) { return c.MyReadTimeout == nanoseconds(0); }},
      {{"-write-timeout", "1h"}, "", [](auto& c) { return c.MyWriteTimeout == seconds(3600); }},
      {{"-write-timeout", "1.5s"}, "", [](auto& c) { return c.MyWriteTimeout == milliseconds(1500); }},
      {{"-header-timeout", "-header-timeout"}, "invalid value \"-header-timeout\" for flag -header-timeout: parse error", nullptr},
      {{"-idle-timeout", "30"}, "invalid value \"30\" for flag -idle-timeout: parse error", nullptr},
      {{"-idle-timeout="}, "invalid value \"\" for flag -idle-timeout: parse error", nullptr},
      {{"-read-timeout", "2 s"}, "invalid value \"2 s\" for flag -read-timeout: parse error", nullptr},
      {{"-read-timeout", "-1s"}, "invalid value \"-1s\" for flag -read-timeout: value out of range", nullptr},
      {{"-socket-mode", "660"}, "", [](auto& c) { return c.MySocketMode == "660"; }},
      {{"-socket-mode=0600"}, "", [](auto& c) { return c.MySocketMode == "0600"; }},
      {{"-socket-mode="}, "", [](auto& c) { return c.MySocketMode.empty(); }},
      {{"-socket-mode", "u+rw"}, "invalid value \"u+rw\" for flag -socket-mode: parse error", nullptr},
      {{"-socket-mode", "0680"}, "invalid value \"0680\" for flag -socket-mode: parse error", nullptr},
      {{"-socket-mode", "1777"}, "invalid value \"1777\" for flag -socket-mode: value out of range", nullptr},
      {{"-socket-group", "root"}, "", [](auto& c) { return c.MySocketGroup == "root"; }},
      {{"-socket-group=0"}, "", [](auto& c) { return c.MySocketGroup == "0"; }},
      {{"-socket-group", "4294967294"}, "", [](auto& c) { return c.MySocketGroup == "4294967294"; }},
      {{"-socket-group="}, "", [](auto& c) { return c.MySocketGroup.empty(); }},
      {{"-socket-group", "no-such-group-at-all"},
       "invalid value \"no-such-group-at-all\" for flag -socket-group: unknown group", nullptr},
      // (gid_t)-1 would mean "leave the group" to chown.
      {{"-socket-group", "4294967295"}, "invalid value \"4294967295\" for flag -socket-group: unknown group", nullptr},
      {{"-socket-group", "-5"}, "invalid value \"-5\" for flag -socket-group: unknown group", nullptr},
      {{"-drain-timeout", "10s"}, "", [](auto& c) { return c.MyDrainTimeout == seconds(10); }},
      {{"-drain-timeout", "0"}, "", [](auto& c) { return c.MyDrainTimeout == nanoseconds(0); }},
      {{"-drain-timeout", "10"}, "invalid value \"10\" for flag -drain-timeout: parse error", nullptr},
      {{"-upstream-idle", "128"}, "", [](auto& c) { return c.MyUpstreamIdle == 128; }},
      {{"-upstream-idle=0"}, "", [](auto& c) { return c.MyUpstreamIdle == 0; }},
      {{"-upstream-idle", "many"}, "invalid value \"many\" for flag -upstream-idle: parse error", nullptr},
      {{"-upstream-idle", "2x"}, "invalid value \"2x\" for flag -upstream-idle: parse error", nullptr},
      {{"-upstream-idle", "-1"}, "invalid value \"-1\" for flag -upstream-idle: value out of range", nullptr},
      {{"-upstream-idle", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -upstream-idle: value out of range", nullptr},
      {{"-upstream-idle"}, "flag needs an argument: -upstream-idle", nullptr},
      {{"-max-header-bytes", "32768"}, "", [](auto& c) { return c.MyMaxHeaderBytes == 32768; }},
      {{"-max-header-bytes=0"}, "", [](auto& c) { return c.MyMaxHeaderBytes == 0; }},
      {{"-max-header-bytes", "1073741824"}, "", [](auto& c) { return c.MyMaxHeaderBytes == 1073741824; }},
      {{"-max-header-bytes", "1073741825"},
       "invalid value \"1073741825\" for flag -max-header-bytes: value out of range", nullptr},
      {{"-max-header-bytes", "-1"}, "invalid value \"-1\" for flag -max-header-bytes: value out of range", nullptr},
      {{"-max-header-bytes", "32k"}, "invalid value \"32k\" for flag -max-header-bytes: parse error", nullptr},
      {{"-max-connections", "10"}, "", [](auto& c) { return c.MyMaxConnections == 10; }},
      {{"-max-connections=0"}, "", [](auto& c) { return c.MyMaxConnections == 0; }},
      {{"-max-connections", "-3"}, "invalid value \"-3\" for flag -max-connections: value out of range", nullptr},
      {{"-access-log", "-"}, "", [](auto& c) { return c.MyAccessLog == "-"; }},
      {{"-access-log=/var/log/a b"}, "", [](auto& c) { return c.MyAccessLog == "/var/log/a b"; }},
      // A switch takes no following value: "-unix" is the next option.
      {{"-version", "-unix", "/s"}, "", [](auto& c) { return c.MyVersion && c.MySock == "/s"; }},
      {{"-version=false"}, "", [](auto& c) { return !c.MyVersion; }},
      {{"-version", "false"}, "", [](auto& c) { return c.MyVersion; }},
      {{"-version=yes"}, "invalid value \"yes\" for flag -version: parse error", nullptr},
      // The value is shown quoted and escaped.
      {{"-idle-timeout", "1\ns"}, "invalid value \"1\\ns\" for flag -idle-timeout: parse error", nullptr},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown.append(a).append(" ");
    myConfig cfg;
    ParseResult r = ug::app::parse_options(c.args, cfg);
    // The table decides the branch, not the parser's result: a bad value that is wrongly accepted
    // then fails on the kind instead of being taken for a good row.
    if (c.message.empty()) {
      // EXPECT, not ASSERT, so the remaining rows still run after a failure; the parser's own
      // message is printed to show why the value was refused.
      EXPECT_EQ(r.kind, Kind::ok) << shown << r.message;
      // The check only says true or false, so the joined arguments are the one hint to which value
      // was wrong.
      EXPECT_TRUE(c.check(cfg)) << shown;
    } else {
      EXPECT_EQ(r.kind, Kind::error) << shown;
      EXPECT_EQ(r.message, c.message) << shown;
    }
  }
}

// The values an empty command line leaves. The usage text states many of them as well, so a
// changed default has to be changed in both tests.
TEST(Options, Defaults) {
  myConfig cfg;
  ParseResult r = ug::app::parse_options({}, cfg);
  EXPECT_EQ(r.kind, Kind::ok);
  EXPECT_EQ(cfg.MyHeaderTimeout, std::chrono::seconds(20));
  EXPECT_EQ(cfg.MyIdleTimeout, std::chrono::seconds(30));
  EXPECT_EQ(cfg.MyReadTimeout, std::chrono::seconds(2));
  EXPECT_EQ(cfg.MyWriteTimeout, std::chrono::seconds(3));
  EXPECT_EQ(cfg.MyUpstreamIdle, 2);
  // 1024 * 1024 bytes, one MiB.
  EXPECT_EQ(cfg.MyMaxHeaderBytes, 1048576);
  // Zero stands for no limit here, not for no connections, as the usage text says.
  EXPECT_EQ(cfg.MyMaxConnections, 0);
  // Empty means the option was not given: the file's permissions then come from the umask, and its
  // group is that of the process.
  EXPECT_TRUE(cfg.MySocketMode.empty());
  EXPECT_TRUE(cfg.MySocketGroup.empty());
  // With no drain time, open requests are ended at once after a termination signal.
  EXPECT_EQ(cfg.MyDrainTimeout, std::chrono::nanoseconds(0));
  EXPECT_TRUE(cfg.MyAccessLog.empty());
  EXPECT_FALSE(cfg.MyVersion);
}

// Numbers with units, added up: "1m30s" is 60 s + 30 s = 90 s. Only zero may go without a unit,
// with or without a sign, so "10" and "1m30" are refused. The sign is judged after the syntax:
// "-1s" reads well and is out of range, "-x" is a parse error.
TEST(Options, Durations) {
  using namespace std::chrono_literals;
  // The upper bound is what a signed 64-bit count of nanoseconds holds, 9223372036854775807.
  // 2562047h is 9223369200000000000 ns and fits; one hour more does not. In "2562047h48m" each
  // part fits alone, but the sum is 9223372080000000000, so the total must be checked too and not
  // just each part.
  const struct {
    std::string_view text;
    std::chrono::nanoseconds want;  // for an empty reason
    std::string_view reason;
  } cases[] = {
      {"0", 0ns, ""},          {"+0", 0ns, ""},           {"-0", 0ns, ""},
      {"0s", 0ns, ""},         {"500ms", 500ms, ""},      {"2s", 2s, ""},
      {"1m30s", 90s, ""},      {"1h", 1h, ""},            {"1h2m3s4ms", 1h + 2min + 3s + 4ms, ""},
      {"1.5s", 1500ms, ""},    {".5s", 500ms, ""},        {"5.s", 5s, ""},
      {"250us", 250us, ""},    {"250\xc2\xb5s", 250us, ""}, {"7ns", 7ns, ""},
      {"1.0000000001s", 1s, ""},  // beyond the nanosecond is cut
      {"2562047h", 2562047h, ""},
      {"", 0ns, "parse error"},       {"s", 0ns, "parse error"},      {"10", 0ns, "parse error"},
      {"1.s.", 0ns, "parse error"},   {".s", 0ns, "parse error"},     {"1d", 0ns, "parse error"},
      {"1S", 0ns, "parse error"},     {"1m30", 0ns, "parse error"},   {" 1s", 0ns, "parse error"},
      {"1s ", 0ns, "parse error"},    {"0x10s", 0ns, "parse error"},
      {"-1s", 0ns, "value out of range"},     {"-x", 0ns, "parse error"},
      {"2562048h", 0ns, "value out of range"},
      {"9223372036854775808ns", 0ns, "value out of range"},
      {"2562047h48m", 0ns, "value out of range"},
  };
  for (const auto& c : cases) {
    // No accepted text gives -1, so a parser that reported success for "0" without storing the
    // result would be caught.
    std::chrono::nanoseconds got{-1};
    std::string why = ug::app::parse_duration(c.text, got);
    // The quotes make the empty text and leading or trailing blanks visible in a failure.
    EXPECT_EQ(why, c.reason) << '"' << c.text << '"';
    // For refused texts the result is not compared; the 0ns in those rows only fills the column.
    if (c.reason.empty()) {
      EXPECT_EQ(got, c.want) << '"' << c.text << '"';
    }
  }
}

// Modes from 0 to 0777, with any number of leading zeros: "660" is 6 * 64 + 6 * 8 = 432. "1000" is
// good octal but above 0777, and "8" is no octal digit. Empty text is refused here, although the
// option itself accepts "-socket-mode=" as no mode set.
TEST(Options, OctalModes) {
  // An empty optional marks a refused text. It differs from the mode 0, which "0" must give as a
  // real value.
  const std::pair<std::string_view, std::optional<unsigned>> cases[] = {
      {"660", 0660}, {"0660", 0660}, {"0", 0},         {"777", 0777},     {"00000600", 0600},
      {"", {}},      {"8", {}},      {"1000", {}},     {"0o660", {}},     {"-660", {}},
      {"66 0", {}},
  };
  for (auto [text, want] : cases) EXPECT_EQ(ug::app::parse_octal_mode(text), want) << text;
}

// Limits go from nanoseconds to whole milliseconds. Cutting off the rest would turn a limit below
// 1 ms into 0, which means no limit, so the value is rounded up.
TEST(Options, LimitsRoundUp) {
  using namespace std::chrono_literals;
  EXPECT_EQ(ug::app::to_limit(0ns), 0ms);  // no limit stays no limit
  EXPECT_EQ(ug::app::to_limit(1ns), 1ms);  // a positive limit never becomes none
  // 1.5 ms goes up to the next whole millisecond.
  EXPECT_EQ(ug::app::to_limit(1500us), 2ms);
  // A value already in whole milliseconds must not gain one from the rounding.
  EXPECT_EQ(ug::app::to_limit(20s), 20000ms);
  // The largest whole number of hours that parse_duration accepts is cut to 10 * 365 * 24 = 87600
  // hours.
  EXPECT_EQ(ug::app::to_limit(2562047h), 87600h);  // ten years: far, yet no overflow
}

// The help text is compared byte for byte, so a new option, a reworded line or another default
// needs an edit here. Options stand in alphabetical order, each with the kind of its value;
// -version shows none, since it is a switch and takes no following argument.
TEST(Options, UsageText) {
  // The program name appears as it was passed, with its directories, not cut to the last part.
  EXPECT_EQ(ug::app::usage_text("/usr/local/bin/server"),
            "Usage of /usr/local/bin/server:\n"
            "  -access-log string\n"
            "    \tWrite a line per finished request to this file (- for standard output)\n"
            "  -allow-gid string\n"
            "    \tOnly members of these groups may connect: comma-separated names or numbers "
            "(default: anyone the socket's permissions let in)\n"
            "  -allow-uid string\n"
            "    \tOnly these users may connect: comma-separated names or numbers (default: anyone "
            "the socket's permissions let in)\n"
            "  -drain-timeout duration\n"
            "    \tTime open requests may take to finish after a termination signal (default 0: end at "
            "once)\n"
            "  -flush-interval duration\n"
            "    \tLongest time answer bytes wait in the buffer before they are sent (default 0: only event "
            "streams are sent at once)\n"
            "  -header-timeout duration\n"
            "    \tTime allowed to read a request head (default 20s)\n"
            "  -idle-timeout duration\n"
            "    \tTime a kept connection waits for its next request (default 30s)\n"
            "  -max-connections int\n"
            "    \tClient connections served at once; more wait to be accepted (default 0: no limit)\n"
            "  -max-header-bytes int\n"
            "    \tLargest request head accepted, in bytes (default 1048576)\n"
            "  -peer-header string\n"
            "    \tSend the connecting process's user, group and process ids to the upstream in "
            "this header (default: none)\n"
            "  -read-timeout duration\n"
            "    \tTime allowed to read a request body, counted from the start of its head "
            "(default 2s)\n"
            "  -socket-group string\n"
            "    \tGroup of the socket file, a name or a number (default: the process's group)\n"
            "  -socket-mode string\n"
            "    \tPermissions of the socket file, in octal (default: from the umask)\n"
            "  -stall-timeout duration\n"
            "    \tLongest pause allowed while a request body or an answer moves (default 0: none)\n"
            "  -unix string\n"
            "    \tUnix socket to listen on\n"
            "  -upstream-idle int\n"
            "    \tIdle upstream connections kept for reuse (default 2)\n"
            "  -url string\n"
            "    \tURL to proxy to\n"
            "  -version\n"
            "    \tPrint the version and exit\n"
            "  -write-timeout duration\n"
            "    \tTime allowed to write an answer, from the end of its request head "
            "(default 3s)\n");
}

}  // namespace
