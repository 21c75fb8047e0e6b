// The header and target rules of forwarding, one table per rule.
#include "forward/rewrite.hpp"
#include "forward/forwarder.hpp"
#include "upstream/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ug::forward {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Repeated names stay separate values of one field, in table order, because each pair is added
// rather than set. Several tables rely on that, such as two Upgrade lines of which the first
// counts.
http::HeaderMap make(const Lines& lines) {
  http::HeaderMap h;
  for (auto& [n, v] : lines) h.add(n, v);
  return h;
}

// Every name with every value, in insertion order, as (name, value) pairs.
Lines dump(const http::HeaderMap& h) {
  Lines out;
  // The map yields one entry per name with its list of values, so a name given twice comes out as
  // two pairs. A name that holds no value at all would leave no trace here.
  for (auto f : h)
    for (std::string_view v : f.values) out.emplace_back(std::string(f.name), std::string(v));
  return out;
}

// Trimming works on whole UTF-8 characters at both ends and leaves the middle alone. The en space
// (e2 80 82) in front goes as three bytes, while c3 a9 inside the name stays. A byte that is not
// valid UTF-8 ends the trimming on its side.
TEST(ForwardRewrite, TrimWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\v\f\r\nX-A \t", "X-A"},
      {"", ""},
      {"\xc2\xa0X-A\xe3\x80\x80", "X-A"},            // no-break space, ideographic space
      {"\xe2\x80\x82X-\xc3\xa9\xe2\x80\xa8", "X-\xc3\xa9"},  // en space, line separator
      {"\xc2\xa0X-A\xff", "X-A\xff"},                // an invalid byte is no space
      {"\xc2\x85", ""},                              // next line is space
      {"\xc2\xa0", ""},
      // without non-ASCII bytes, only ASCII white space is trimmed
      {"\x1c" "X\x1c", "\x1c" "X\x1c"},
  };
  for (auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.want) << c.in;
}

// Two conditions must hold: some Connection value lists the whole token "upgrade" in any letter
// case, and there is an Upgrade header. The result is then the first Upgrade value in lower case.
// "Upgrades" is a different token and gives the empty string, which stands for no upgrade.
TEST(ForwardRewrite, UpgradeType) {
  struct Case {
    Lines in;
    std::string want;
  } cases[] = {
      {{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}}, "websocket"},
      {{{"Connection", "upgrade"}, {"Upgrade", "h2c"}, {"Upgrade", "other"}}, "h2c"},
      {{{"Upgrade", "websocket"}}, ""},  // no token in Connection
      {{{"Connection", "Upgrade"}}, ""},
      {{{"Connection", "Upgrades"}, {"Upgrade", "x"}}, ""},
      {{{"Connection", "x"}, {"Connection", " UPGRADE "}, {"Upgrade", "\xc3\x84rger"}}, "\xc3\xa4rger"},
  };
  for (auto& c : cases) EXPECT_EQ(upgrade_type(make(c.in)), c.want);
}

// Lowering goes by character, not by byte: c3 84 becomes c3 a4. An invalid byte is passed through
// unchanged and the letters after it are still lowered, so "A\xffZ" ends in z.
TEST(ForwardRewrite, ToLowerUnicode) {
  EXPECT_EQ(to_lower("WebSocket/13"), "websocket/13");
  EXPECT_EQ(to_lower("\xc3\x84\xce\xa3X"), "\xc3\xa4\xcf\x83x");  // Ä Σ
  EXPECT_EQ(to_lower("A\xffZ"), "a\xffz");
}

// Connection values are split at commas, trimmed, and matched to header names without regard to
// case, so "x-a" removes X-A. Connection itself goes only if it lists itself.
TEST(ForwardRewrite, ConnectionListedRemoval) {
  struct Case {
    const char* what;
    Lines in, want;
  } cases[] = {
      {"named headers go, Connection stays",
       {{"Connection", "keep-alive, X-Foo"}, {"X-Foo", "1"}, {"Keep-Alive", "5"}, {"X-Bar", "2"}},
       {{"Connection", "keep-alive, X-Foo"}, {"X-Bar", "2"}}},
      {"several values and empty pieces",
       {{"Connection", ",x-a,,"}, {"Connection", ""}, {"Connection", " x-b\t"}, {"X-A", "1"},
        {"X-B", "2"}, {"X-C", "3"}},
       {{"Connection", ",x-a,,"}, {"Connection", ""}, {"Connection", " x-b\t"}, {"X-C", "3"}}},
      {"any header may be named",
       {{"Connection", "User-Agent, x-forwarded-for, Te, Connection"}, {"User-Agent", "u"},
        {"X-Forwarded-For", "1.2.3.4"}, {"Te", "trailers"}, {"X-K", "k"}},
       {{"X-K", "k"}}},
      {"unicode white space around a name",
       {{"Connection", "\xc2\xa0X-U\xe3\x80\x80"}, {"X-U", "1"}, {"X-V", "2"}},
       {{"Connection", "\xc2\xa0X-U\xe3\x80\x80"}, {"X-V", "2"}}},
      {"no Connection", {{"X-A", "1"}}, {{"X-A", "1"}}},
  };
  for (auto& c : cases) {
    auto h = make(c.in);
    remove_connection_listed(h);
    EXPECT_EQ(dump(h), c.want) << c.what;
  }
}

// On requests the first value alone decides. Exactly "trailers" keeps Te together with a second
// value "gzip", while "trailers, deflate" loses the whole field. An empty first value counts as
// not set, so Keep-Alive with "" and then "5" stays whole.
TEST(ForwardRewrite, HopByHopRequestSide) {
  struct Case {
    const char* what;
    Lines in, want;
  } cases[] = {
      {"all nine with values go",
       {{"Connection", "close"}, {"Proxy-Connection", "x"}, {"Keep-Alive", "5"},
        {"Proxy-Authenticate", "x"}, {"Proxy-Authorization", "x"}, {"Te", "gzip"},
        {"Trailer", "X"}, {"Transfer-Encoding", "chunked"}, {"Upgrade", "h2c"}, {"X-A", "1"}},
       {{"X-A", "1"}}},
      {"Te: trailers stays with all its values",
       {{"Te", "trailers"}, {"Te", "gzip"}}, {{"Te", "trailers"}, {"Te", "gzip"}}},
      {"Te listing another coding goes", {{"Te", "trailers, deflate"}}, {}},
      {"Te spelled with a capital goes", {{"Te", "Trailers"}}, {}},
      {"an empty first value keeps the name",
       {{"Keep-Alive", ""}, {"Keep-Alive", "5"}, {"Upgrade", ""}},
       {{"Keep-Alive", ""}, {"Keep-Alive", "5"}, {"Upgrade", ""}}},
  };
  for (auto& c : cases) {
    auto h = make(c.in);
    remove_hop_by_hop_request(h);
    EXPECT_EQ(dump(h), c.want) << c.what;
  }
}

// Values play no part on the answer side: the empty Keep-Alive and "Te: trailers", which the
// request rules would keep, both go here.
TEST(ForwardRewrite, HopByHopAnswerSideIsUnconditional) {
  auto h = make({{"Keep-Alive", ""}, {"Te", "trailers"}, {"Trailer", ""}, {"Upgrade", "x"},
                 {"Content-Type", "a/b"}});
  remove_hop_by_hop_answer(h);
  EXPECT_EQ(dump(h), (Lines{{"Content-Type", "a/b"}}));
}

// The address is split into host and port, and only the host is passed on. If the split fails, as
// for "@" with no colon, the header is left as it was. If it succeeds, earlier values and the host
// are folded into one value joined by ", ". An empty host, from ":x", still adds an empty value.
TEST(ForwardRewrite, ForwardedFor) {
  struct Case {
    std::string addr;
    Lines in, want;
  } cases[] = {
      {"@", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}},
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}}},
      {"/run/c.sock", {}, {}},
      {"/tmp/peer:7", {}, {{"X-Forwarded-For", "/tmp/peer"}}},
      {"/tmp/peer:7", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}},
       {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2, /tmp/peer"}}},
      {":x", {}, {{"X-Forwarded-For", ""}}},
      {"/a:b:c", {}, {}},   // two colons: the split refuses it
      {"[::1]:80", {}, {{"X-Forwarded-For", "::1"}}},
  };
  for (auto& c : cases) {
    auto h = make(c.in);
    set_forwarded_for(h, c.addr);
    EXPECT_EQ(dump(h), c.want) << c.addr;
  }
}

// The seam always gets exactly one slash, whether both sides, one or neither bring it, so two
// empty paths give "/". Queries get an "&" only when both are non-empty.
TEST(ForwardRewrite, JoinPathAndQuery) {
  struct Case {
    std::string a, b, want;
  } paths[] = {
      {"", "/a/b", "/a/b"}, {"", "", "/"}, {"", "*", "/*"}, {"/base/", "/x", "/base/x"},
      {"/base", "x", "/base/x"}, {"/base", "/x", "/base/x"}, {"/base/", "x", "/base/x"},
  };
  for (auto& c : paths) EXPECT_EQ(join_path(c.a, c.b), c.want) << c.a << " + " << c.b;
  EXPECT_EQ(join_query("", "x=1"), "x=1");
  EXPECT_EQ(join_query("k=v", ""), "k=v");
  EXPECT_EQ(join_query("k=v", "x=1"), "k=v&x=1");
}

TEST(ForwardRewrite, TargetRewrite) {
  // This base has neither path nor query, so the first table shows what the rewrite does to the
  // target alone.
  auto up = http::parse_url("http://127.0.0.1:8080");
  ASSERT_FALSE(up.err) << up.err.text;
  UpstreamBase base(up.url);

  struct Case {
    std::string target, want_uri;
  } cases[] = {
      {"/a/b?x=1", "/a/b?x=1"},
      {"/a%2fb/%7e", "/a%2fb/%7e"},  // the client's escaping is kept
      {"/a?", "/a?"},
      {"http://other.example", "/"},
      {"*", "/%2A"},
  };
  for (auto& c : cases) {
    auto t = http::parse_request_target(c.target, false);
    ASSERT_FALSE(t.err) << t.err.text;
    base.rewrite(t.url);
    EXPECT_EQ(t.url.scheme, "http");
    EXPECT_EQ(t.url.host, "127.0.0.1:8080");
    EXPECT_EQ(t.url.request_uri(), c.want_uri) << c.target;
  }

  // With a path and a query in the base, its parts come first: "/base" before the path, "k=v"
  // before "x=1". The %2f must survive the join, since decoding it would turn one path segment
  // into two.
  auto up2 = http::parse_url("http://127.0.0.1:9/base?k=v");
  ASSERT_FALSE(up2.err);
  UpstreamBase base2(up2.url);
  auto t = http::parse_request_target("/a%2fb?x=1", false);
  base2.rewrite(t.url);
  EXPECT_EQ(t.url.request_uri(), "/base/a%2fb?k=v&x=1");
}

// The peer header: the client's own values under that name, in any letter
// case and also when its Connection header names them, never reach the
// upstream; the proxy's single value does, and only that.
TEST(ForwardRewrite, PeerHeader) {
  // The leading flag says whether the ids are known; a default-made value leaves them unknown, and
  // then no header is added. The user and group ids are written unsigned and the process id
  // signed, as the case with the largest ids shows.
  const front::PeerCredentials peer{true, 4101, 4201, 777};
  const std::string ours = "uid=4101;gid=4201;pid=777";
  struct Case {
    const char* name;
    Lines in;
    front::PeerCredentials peer;
    Lines want;  // the outgoing fields but User-Agent
  } cases[] = {
      {"added", {{"Accept", "*/*"}}, peer, {{"Accept", "*/*"}, {"X-Peer", ours}}},
      {"forged one replaced", {{"X-Peer", "uid=0;gid=0;pid=1"}}, peer, {{"X-Peer", ours}}},
      {"forged in other cases, several lines",
       {{"x-peer", "uid=0"}, {"X-PEER", "uid=0"}, {"x-PeEr", "uid=0"}}, peer, {{"X-Peer", ours}}},
      {"forged and listed in Connection",
       {{"Connection", "keep-alive, X-Peer"}, {"X-Peer", "uid=0"}}, peer, {{"X-Peer", ours}}},
      {"listed in Connection alone", {{"Connection", "x-peer"}}, peer, {{"X-Peer", ours}}},
      {"largest ids",
       {}, front::PeerCredentials{true, 4294967294u, 4294967295u, -2147483647 - 1},
       {{"X-Peer", "uid=4294967294;gid=4294967295;pid=-2147483648"}}},
      {"unknown credentials: removed only", {{"X-Peer", "uid=0"}, {"A", "b"}}, front::PeerCredentials{}, {{"A", "b"}}},
  };
  // Declared before the forwarders built on it, so it is destroyed after them.
  upstream::Client client(upstream::Settings{});
  // The name is given in lower case, yet the outgoing field is expected as "X-Peer".
  Forwarder fwd(http::parse_url("http://127.0.0.1:8080").url, client, "x-peer");
  for (auto& c : cases) {
    front::IncomingRequest in;
    in.method = "GET";
    in.header = make(c.in);
    // Set for every case and erased again before the comparison, so the tables need not repeat it.
    in.header.add("User-Agent", "ua");
    // An address without a port adds no X-Forwarded-For, which would otherwise turn up in every
    // expected list.
    in.remote_addr = "@";
    in.peer = c.peer;
    Cancel cancel;
    upstream::Request out = fwd.outgoing_request(in, cancel);
    out.header.erase("User-Agent");
    // The comparison covers all remaining fields in order, so a leftover client value or a second
    // peer line fails it as surely as a wrong value does.
    EXPECT_EQ(dump(out.header), c.want) << c.name;
  }

  // A switch keeps the header next to its own Connection and Upgrade.
  front::IncomingRequest in;
  in.method = "GET";
  // Connection names X-Peer here too, so the listed headers have to be removed before the proxy
  // adds its own value; the other way round, that value would be lost.
  in.header = make({{"Connection", "Upgrade, X-Peer"}, {"Upgrade", "websocket"}, {"X-Peer", "forged"}});
  in.remote_addr = "@";
  in.peer = peer;
  Cancel cancel;
  upstream::Request out = fwd.outgoing_request(in, cancel);
  EXPECT_EQ(out.header.get("X-Peer"), ours);
  // Reading a single value would not reveal a forged one kept beside it, hence the count.
  EXPECT_EQ(out.header.values("X-Peer").size(), 1u);
  EXPECT_EQ(out.header.get("Connection"), "Upgrade");
  EXPECT_EQ(out.header.get("Upgrade"), "websocket");

  // Without the option nothing is added, and a client's header passes.
  Forwarder plain(http::parse_url("http://127.0.0.1:8080").url, client);
  front::IncomingRequest in2;
  in2.method = "GET";
  in2.header = make({{"X-Peer", "uid=0"}});
  in2.remote_addr = "@";
  in2.peer = peer;
  upstream::Request out2 = plain.outgoing_request(in2, cancel);
  // The request carries known credentials, yet the client's value passes: the header name given to
  // the forwarder switches the rule on, not the credentials.
  EXPECT_EQ(out2.header.get("X-Peer"), "uid=0");
}

}  // namespace
}  // namespace ug::forward
