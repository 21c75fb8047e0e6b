// The options that decide who may connect and what the upstream learns of
// them: the allow lists (names resolved once, while parsing) and the name of
// the peer header.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/options.hpp"

namespace {

using ug::app::IdKind;
using ug::app::myConfig;
using ug::app::ParseResult;
using Ids = std::vector<std::uint32_t>;

// A name service of three users and two groups; "broken" fails as a lookup
// whose service is down does.
int fake_lookup(IdKind kind, const std::string& name, std::uint32_t& id) {
  // Both maps are built on the first call and kept. "app" is only a group and "bob" only a user,
  // so asking for the wrong kind finds nothing. "alice" is in both maps under the same number, so
  // that name cannot show which map was read.
  static const std::map<std::string, std::uint32_t> users = {{"alice", 1001}, {"bob", 1002}, {"www-data", 33}};
  static const std::map<std::string, std::uint32_t> groups = {{"app", 2001}, {"alice", 1001}};
  // This comes before the maps and applies to both kinds. EIO is not ENOENT, so the parser has to
  // report a failed lookup instead of an unknown name.
  if (name == "broken") return EIO;
  const auto& m = kind == IdKind::user ? users : groups;
  auto it = m.find(name);
  if (it == m.end()) return ENOENT;
  // Written only on success; both error returns leave the caller's id as it was.
  id = it->second;
  return 0;
}

// Runs parse_id_list against fake_lookup, so the result does not depend on the accounts of the
// machine. Numbers need no entry in the maps: 33 and 0 come back as they are, while "-1" is not
// all digits and is looked up as a name.
TEST(AllowLists, Parsing) {
  const struct {
    std::string text;
    IdKind kind;
    std::string why;  // empty: parsed into ids
    Ids ids;
  } cases[] = {
      {"1001", IdKind::user, "", {1001}},
      {"alice", IdKind::user, "", {1001}},
      {"alice,bob,0", IdKind::user, "", {1001, 1002, 0}},
      {" alice , 33\t,bob ", IdKind::user, "", {1001, 33, 1002}},
      {"www-data", IdKind::user, "", {33}},
      {"app,alice", IdKind::group, "", {2001, 1001}},
      {"4294967294", IdKind::user, "", {4294967294u}},
      // Digits are an id even where a name looks like one.
      {"007", IdKind::group, "", {7}},
      {"", IdKind::user, "empty list", {}},
      {"  ", IdKind::user, "empty list", {}},
      {"alice,", IdKind::user, "empty user in the list", {}},
      {",alice", IdKind::user, "empty user in the list", {}},
      {"alice,,bob", IdKind::group, "empty group in the list", {}},
      {"carol", IdKind::user, "unknown user \"carol\"", {}},
      {"app", IdKind::user, "unknown user \"app\"", {}},
      {"bob", IdKind::group, "unknown group \"bob\"", {}},
      {"alice,x\"y", IdKind::user, "unknown user \"x\\\"y\"", {}},
      {"broken", IdKind::user, "looking up user \"broken\": input/output error", {}},
      // The id that means "none" to the system, and beyond 32 bits.
      {"4294967295", IdKind::user, "user id 4294967295 out of range", {}},
      {"99999999999999999999999", IdKind::group, "group id 99999999999999999999999 out of range", {}},
      {"-1", IdKind::user, "unknown user \"-1\"", {}},
  };
  for (const auto& c : cases) {
    // The 42 is a leftover that must vanish in every row. A good list replaces it, and a bad one
    // leaves the vector empty, even when an earlier item was fine: "alice," must not leave 1001
    // behind.
    Ids out = {42};
    std::string why = ug::app::parse_id_list(c.text, c.kind, out, fake_lookup);
    EXPECT_EQ(why, c.why) << c.text;
    EXPECT_EQ(out, c.ids) << c.text;
  }
}

// Takes whole command lines through parse_options, which is given no lookup here. The rows that
// need a known name therefore use root, and the refused names must not exist on the machine.
TEST(AllowLists, OptionsResolveNamesAndRefuseBadValues) {
  // root and its group 0 exist on every system the tests run on.
  const struct {
    std::vector<std::string_view> args;
    std::string message;  // empty: parsed
    Ids uids, gids;
    std::string header;
  } cases[] = {
      {{"-allow-uid", "root,4101"}, "", {0, 4101}, {}, ""},
      {{"-allow-gid=root"}, "", {}, {0}, ""},
      {{"-allow-uid", "1", "-allow-uid", "2"}, "", {2}, {}, ""},
      {{"-allow-uid", "0", "-allow-gid", "5,6"}, "", {0}, {5, 6}, ""},
      {{"-allow-uid", "no-such-user-ug22"}, "invalid value \"no-such-user-ug22\" for flag -allow-uid: unknown user \"no-such-user-ug22\"", {}, {}, ""},
      {{"-allow-gid", "root,no-such-group-ug22"},
       "invalid value \"root,no-such-group-ug22\" for flag -allow-gid: unknown group \"no-such-group-ug22\"", {}, {}, ""},
      {{"-allow-uid="}, "invalid value \"\" for flag -allow-uid: empty list", {}, {}, ""},
      {{"-allow-gid"}, "flag needs an argument: -allow-gid", {}, {}, ""},
      {{"-peer-header", "X-Peer"}, "", {}, {}, "X-Peer"},
      {{"-peer-header=x-peer-cred"}, "", {}, {}, "x-peer-cred"},
      {{"-peer-header="}, "", {}, {}, ""},
      {{"-peer-header", "X Peer"}, "invalid value \"X Peer\" for flag -peer-header: not a header name", {}, {}, ""},
      {{"-peer-header", "X-Peer:"}, "invalid value \"X-Peer:\" for flag -peer-header: not a header name", {}, {}, ""},
      {{"-peer-header", "X-A\r\nX-B"}, "invalid value \"X-A\\r\\nX-B\" for flag -peer-header: not a header name", {}, {}, ""},
      {{"-peer-header", "content-length"},
       "invalid value \"content-length\" for flag -peer-header: udsgate manages the Content-Length header itself", {}, {}, ""},
      {{"-peer-header", "CONNECTION"},
       "invalid value \"CONNECTION\" for flag -peer-header: udsgate manages the Connection header itself", {}, {}, ""},
      {{"-peer-header", "Host"}, "invalid value \"Host\" for flag -peer-header: udsgate manages the Host header itself", {}, {}, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown.append(a).append(" ");
    // A new config for each row, so a list set by one row cannot satisfy the next.
    myConfig cfg;
    ParseResult r = ug::app::parse_options(c.args, cfg);
    if (c.message.empty()) {
      // ASSERT ends the whole test at the first row that wrongly fails to parse, and the rows
      // after it are not run. The other checks let the loop go on.
      ASSERT_EQ(r.kind, ParseResult::Kind::ok) << shown << r.message;
      // All three fields are compared in each parsed row, so an option that touched another one's
      // field would show. A repeated option replaces its list: 1 and then 2 gives {2}, not {1, 2}.
      EXPECT_EQ(cfg.MyAllowUid, c.uids) << shown;
      EXPECT_EQ(cfg.MyAllowGid, c.gids) << shown;
      EXPECT_EQ(cfg.MyPeerHeader, c.header) << shown;
    } else {
      EXPECT_EQ(r.kind, ParseResult::Kind::error) << shown;
      // The whole line must match, with the refused value escaped: a CR LF inside it appears as
      // \r\n in text, which keeps the message on one line.
      EXPECT_EQ(r.message, c.message) << shown;
    }
  }
}

// Asks the real account database, and expects for a missing name the same ENOENT that fake_lookup
// returns.
TEST(AllowLists, SystemLookup) {
  // Root's id is 0, so the variable starts at 99: a lookup that reported success without writing
  // the id would be noticed.
  std::uint32_t id = 99;
  EXPECT_EQ(ug::app::lookup_system_id(IdKind::user, "root", id), 0);
  EXPECT_EQ(id, 0u);
  // Set again because the user lookup has just left 0 here, which would hide a group lookup that
  // wrote nothing.
  id = 99;
  EXPECT_EQ(ug::app::lookup_system_id(IdKind::group, "root", id), 0);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(ug::app::lookup_system_id(IdKind::user, "no-such-user-ug22", id), ENOENT);
  EXPECT_EQ(ug::app::lookup_system_id(IdKind::group, "no-such-group-ug22", id), ENOENT);
}

}  // namespace
