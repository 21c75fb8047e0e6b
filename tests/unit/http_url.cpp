/*
 * Checks how a URL text is split into fields and how the fields become text again. Tables give an
 * input beside the fields or the error text it must produce; parse_request_target is tried in both
 * its forms, one returning a new Url and one filling the caller's, and parse_url shows where
 * looser rules apply, such as splitting off a fragment. The way back runs through request_uri,
 * escaped_path and escape_path. What ties both ways together is the pair path and raw_path: path
 * is decoded, and raw_path holds the sent form when escaping path anew would give something else.
 */
#include <gtest/gtest.h>

#include "http/url.hpp"

namespace {

using ug::http::parse_request_target;
using ug::http::parse_url;

struct TargetCase {
  std::string target;
  // With true, "example.com:443" is read as a bare host and port. A target that starts with "/" is
  // still read as a path.
  bool connect;
  // expected fields
  std::string scheme, host, path, raw_path, raw_query;
  bool force_query;
  // The rest after "scheme:" when no slash follows: "mailto:a@b" gives "a@b" and leaves host and
  // path empty.
  std::string opaque;
  std::string request_uri;
};

TEST(RequestTarget, Accepted) {
  // "//x/y" must stay a path here. Reading "x" as a host, as parse_url does with "//h/p", would
  // change where the request goes.
  const TargetCase cases[] = {
      {"/", false, "", "", "/", "", "", false, "", "/"},
      {"/a/b?x=1", false, "", "", "/a/b", "", "x=1", false, "", "/a/b?x=1"},
      {"/a?", false, "", "", "/a", "", "", true, "", "/a?"},
      {"/a??", false, "", "", "/a", "", "?", false, "", "/a??"},
      {"/a?b?", false, "", "", "/a", "", "b?", false, "", "/a?b?"},
      // escapings that differ from the canonical one are kept as sent
      {"/a%2Fb", false, "", "", "/a/b", "/a%2Fb", "", false, "", "/a%2Fb"},
      {"/caf%c3%a9", false, "", "", "/caf\xc3\xa9", "/caf%c3%a9", "", false, "", "/caf%c3%a9"},
      {"/%41", false, "", "", "/A", "/%41", "", false, "", "/%41"},
      // the canonical escaping leaves no raw path
      {"/a%20b", false, "", "", "/a b", "", "", false, "", "/a%20b"},
      {"/caf%C3%A9", false, "", "", "/caf\xc3\xa9", "", "", false, "", "/caf%C3%A9"},
      // a raw byte that needs escaping: raw path kept but not a valid encoding
      {"/a\"b", false, "", "", "/a\"b", "/a\"b", "", false, "", "/a%22b"},
      {"/caf\xc3\xa9", false, "", "", "/caf\xc3\xa9", "/caf\xc3\xa9", "", false, "", "/caf%C3%A9"},
      {"//x/y", false, "", "", "//x/y", "", "", false, "", "//x/y"},
      {"*", false, "", "", "*", "", "", false, "", "*"},
      {"http://example.com/p?q", false, "http", "example.com", "/p", "", "q", false, "", "/p?q"},
      {"HTTP://Example.com:81", false, "http", "Example.com:81", "", "", "", false, "", "/"},
      {"http://[::1]:8080/x", false, "http", "[::1]:8080", "/x", "", "", false, "", "/x"},
      {"http://h:/", false, "http", "h:", "/", "", "", false, "", "/"},
      {"mailto:a@b", false, "mailto", "", "", "", "", false, "a@b", "a@b"},
      {"h://x?y", false, "h", "x", "", "", "y", false, "", "/?y"},
      {"example.com:443", true, "", "example.com:443", "", "", "", false, "", "/"},
      {"/p", true, "", "", "/p", "", "", false, "", "/p"},
  };
  for (const auto& c : cases) {
    auto [u, err] = parse_request_target(c.target, c.connect);
    ASSERT_FALSE(err) << c.target << ": " << err.text;
    EXPECT_EQ(u.scheme, c.scheme) << c.target;
    EXPECT_EQ(u.host, c.host) << c.target;
    EXPECT_EQ(u.path, c.path) << c.target;
    EXPECT_EQ(u.raw_path, c.raw_path) << c.target;
    EXPECT_EQ(u.raw_query, c.raw_query) << c.target;
    EXPECT_EQ(u.force_query, c.force_query) << c.target;
    EXPECT_EQ(u.opaque, c.opaque) << c.target;
    EXPECT_EQ(u.request_uri(), c.request_uri) << c.target;
  }
}

TEST(RequestTarget, Refused) {
  // The error quotes the target in escaped form, so the byte 0x01 shows up as the four characters
  // \x01. A bad escape is shown as far as it goes: "%zz" in full, "%4" when the text ends early.
  const std::pair<std::string, std::string> cases[] = {
      {"", "parse \"\": empty url"},
      {"a/b", "parse \"a/b\": invalid URI for request"},
      {"/a\x01", "parse \"/a\\x01\": net/url: invalid control character in URL"},
      {"/a\x7f", "parse \"/a\\x7f\": net/url: invalid control character in URL"},
      {"/%zz", "parse \"/%zz\": invalid URL escape \"%zz\""},
      {"/a%4", "parse \"/a%4\": invalid URL escape \"%4\""},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://u\"@h/", "parse \"http://u\\\"@h/\": net/url: invalid userinfo"},
  };
  for (const auto& [target, want] : cases) {
    auto [u, err] = parse_request_target(target, false);
    EXPECT_TRUE(err) << target;
    EXPECT_EQ(err.text, want);
  }
  auto [u, err] = parse_request_target("a b:80", true);
  EXPECT_EQ(err.text, "parse \"http://a b:80\": invalid character \" \" in host name");
}

// Parsed into a Url that an earlier target filled (as the request parser
// does, keeping its storage), every target gives what a fresh parse gives:
// nothing of the earlier one shows.
TEST(RequestTarget, ReusedUrlEqualsAFreshOne) {
  // Rich targets stand before poor ones: the first fills user, host and raw path, and "/" right
  // after it must show none of them. "/%zz" fails in the middle, so "//x/y" also proves that a
  // failed parse leaves no trace.
  const std::pair<std::string, bool> targets[] = {
      {"http://u:p@h:81/a%2Fb?q#", false}, {"/", false},          {"mailto:a@b", false}, {"/a?", false},
      {"h:/x", false},                      {"/caf%c3%a9", false}, {"*", false},          {"example.com:443", true},
      {"/a/b?x=1", false},                  {"/%zz", false},       {"//x/y", false},
  };
  // Joins the fields with "|" so one comparison covers them together. A missing user gives "-",
  // while a user with empty name and password gives ":", which keeps the two apart.
  auto fields = [](const ug::http::Url& u) {
    return u.scheme + "|" + u.opaque + "|" + (u.user ? u.user->username + ":" + u.user->password : "-") + "|" +
           u.host + "|" + u.path + "|" + u.raw_path + "|" + (u.omit_host ? "o" : "") + (u.force_query ? "f" : "") +
           "|" + u.raw_query + "|" + u.fragment;
  };
  ug::http::Url reused;
  // The second round puts the first target behind the last one and meets strings that have already
  // held longer values.
  for (int round = 0; round < 2; ++round)
    for (const auto& [target, connect] : targets) {
      ug::Error err = parse_request_target(target, connect, reused);
      auto [fresh, fresh_err] = parse_request_target(target, connect);
      EXPECT_EQ(err.text, fresh_err.text) << target;
      // After an error just the text is compared; what the fields hold then is left open, and the
      // same Url goes into the next parse.
      if (!err) {
        EXPECT_EQ(fields(reused), fields(fresh)) << target;
      }
    }
}

// Every byte inside a path: refused (controls, a "%" without two hex
// digits), a query (after "?"), kept as it is, or kept with the client's
// form beside it when the path's escaping would differ.
TEST(RequestTarget, EveryByteInAPath) {
  // Besides letters and digits, these bytes stay bare in the canonical escaping. "*" and "!" are
  // not among them, so a path with one keeps its raw form.
  const std::string_view stays = "-_.~$&+,/:;=@";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // For "%" this gives "/x%y", where no two hex digits follow, so it belongs with the refused
    // bytes.
    const std::string target = std::string("/x") + c + "y";
    for (const bool connect : {false, true}) {
      ug::http::Url u;
      // The parser has to clear fields the target does not mention; this host would otherwise turn
      // up in the check for empty fields below.
      u.host = "left over";
      const ug::Error err = parse_request_target(target, connect, u);
      // The range test uses the int b, because char may be signed and 0x80 and up would then be
      // negative and pass as less than 0x20.
      if (b < 0x20 || b == 0x7f || c == '%') {
        EXPECT_TRUE(err) << b;
        continue;
      }
      ASSERT_FALSE(err) << b << ": " << err.text;
      // The sum is empty only if all four parts are. This also covers "#", which stays in the path
      // of a request target and starts no fragment.
      EXPECT_EQ(u.scheme + u.host + u.opaque + u.fragment, "") << b;
      EXPECT_FALSE(u.force_query) << b;
      if (c == '?') {
        EXPECT_EQ(u.path, "/x") << b;
        EXPECT_EQ(u.raw_query, "y") << b;
        continue;
      }
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         stays.find(c) != std::string_view::npos;
      EXPECT_EQ(u.path, target) << b;
      EXPECT_EQ(u.raw_path, plain ? "" : target) << b;
      EXPECT_EQ(u.raw_query, "") << b;
    }
  }
}

TEST(Url, EscapedPathFollowsPathChanges) {
  auto [u, err] = parse_request_target("/a%2fb", false);
  ASSERT_FALSE(err);
  EXPECT_EQ(u.escaped_path(), "/a%2fb");
  u.path = "/base" + u.path;  // raw path no longer encodes the path
  // raw_path still decodes to "/a/b" but path is now "/base/a/b", so path is escaped afresh and
  // the client's %2f turns into a plain slash.
  EXPECT_EQ(u.escaped_path(), "/base/a/b");
  u.path = "";
  u.raw_path = "";
  EXPECT_EQ(u.request_uri(), "/");
  u.path = "a b?*";
  // "?" has to be escaped or it would begin a query. "*" is escaped too inside a longer path,
  // though a path of just "*" is sent bare.
  EXPECT_EQ(u.escaped_path(), "a%20b%3F%2A");
}

TEST(Url, EscapePathTable) {
  EXPECT_EQ(ug::http::escape_path("/-_.~$&+,/:;=@"), "/-_.~$&+,/:;=@");
  EXPECT_EQ(ug::http::escape_path("/!'()*[]%\x80\xff "), "/%21%27%28%29%2A%5B%5D%25%80%FF%20");
  // Accepts more than escape_path leaves bare: "!", "'", "(", ")", "*", "[" and "]" may stand as
  // the client sent them, yet are escaped when the path is built anew.
  EXPECT_TRUE(ug::http::valid_encoded_path("/a!$&'()*+,;=:@[]%2F"));
  EXPECT_FALSE(ug::http::valid_encoded_path("/a b"));
  EXPECT_FALSE(ug::http::valid_encoded_path("/a?b"));
  EXPECT_EQ(ug::http::unescape_path("/%41%2f"), "/A/");
  EXPECT_EQ(ug::http::unescape_path("/%4"), std::nullopt);
}

// An opaque part starting with "//" carries its own host, so "http:" goes in front of it. Other
// opaque text, as in "mailto:a@b", is returned without the scheme.
TEST(Url, OpaqueWithSlashesGetsScheme) {
  ug::http::Url u;
  u.scheme = "http";
  u.opaque = "//h/p";
  u.raw_query = "q";
  EXPECT_EQ(u.request_uri(), "http://h/p?q");
}

TEST(Url, HostnameAndPort) {
  const struct {
    std::string host, name, port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"}, {"example.com", "example.com", ""},
      {"[::1]:80", "::1", "80"},               {"[::1]", "::1", ""},
      {"h:", "h", ""},
  };
  // Brackets are taken off the name, and colons inside them do not count as the port's: "[::1]"
  // gives "::1" and no port. "h:" reads the same as "h".
  for (const auto& c : cases) {
    ug::http::Url u;
    u.host = c.host;
    EXPECT_EQ(u.hostname(), c.name) << c.host;
    EXPECT_EQ(u.port(), c.port) << c.host;
  }
}

TEST(ParseUrl, Absolute) {
  auto [u, err] = parse_url("http://127.0.0.1:8080");
  ASSERT_FALSE(err);
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.host, "127.0.0.1:8080");
  // A missing path stays empty in the fields; it becomes "/" only in request_uri.
  EXPECT_EQ(u.path, "");
  EXPECT_EQ(u.raw_query, "");
  EXPECT_FALSE(u.user);

  auto [v, err2] = parse_url("http://user:pw@h:1/base%2Fx?a=1#fr%41g");
  ASSERT_FALSE(err2);
  ASSERT_TRUE(v.user);
  EXPECT_EQ(v.user->username, "user");
  EXPECT_EQ(v.user->password, "pw");
  EXPECT_EQ(v.host, "h:1");
  EXPECT_EQ(v.path, "/base/x");
  EXPECT_EQ(v.raw_path, "/base%2Fx");
  EXPECT_EQ(v.raw_query, "a=1");
  // The fragment is decoded, %41 to "A", while the query above is kept as written.
  EXPECT_EQ(v.fragment, "frAg");

  // Without a scheme "//" still introduces an authority outside requests.
  auto [w, err3] = parse_url("//h/p");
  ASSERT_FALSE(err3);
  EXPECT_EQ(w.host, "h");
  EXPECT_EQ(w.path, "/p");

  EXPECT_EQ(parse_url("a:b").url.opaque, "b");
  // A scheme cannot start with a digit, so "1a" is taken as the start of a path, where a colon in
  // the first segment is refused.
  EXPECT_EQ(parse_url("1a:b/c").err.text, "parse \"1a:b/c\": first path segment in URL cannot contain colon");
  EXPECT_EQ(parse_url("http://h\x01").err.text, "parse \"http://h\\x01\": net/url: invalid control character in URL");
}

}  // namespace
