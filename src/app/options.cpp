/*
 * Turns the command line into a filled myConfig, with one table, kOptions, driving both the parser
 * and the usage text. parse_command_line hands the arguments to parse_options, which splits each
 * option into name and value, finds its row and passes the value to store. store picks the reader
 * for the row's type and writes through the row's member pointer once the value is accepted. Where
 * a reader gives its reason as text, an empty text means success. Options apply one by one, so a
 * repeated one overwrites the earlier value, and an error leaves those stored before it in place.
 */
#include "app/options.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "core/quote.hpp"
#include "core/syserr.hpp"
#include "http/header_map.hpp"

namespace ug::app {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Selects how store reads a value, which member pointer of the row it uses and which word the
// usage text shows.
enum class Type { text, duration, integer, octal, group, flag, header, users, groups };

// One row of the option table. Exactly one member pointer is set, the one that fits the type;
// store uses it without a null check, so a row whose type and pointer disagree would be undefined
// behaviour. The helpers below fill the fields by position, so a new field or a changed order has
// to be carried through all of them.
struct Option {
  std::string_view name;
  Type type;
  std::string_view usage;
  std::string myConfig::*text = nullptr;
  std::chrono::nanoseconds myConfig::*duration = nullptr;
  std::int64_t myConfig::*integer = nullptr;
  bool myConfig::*flag = nullptr;
  std::vector<std::uint32_t> myConfig::*ids = nullptr;
  std::int64_t max = std::numeric_limits<std::int64_t>::max();  // largest integer value
};

// A head is held in memory while it is read, and offsets into it are 32
// bits wide: 1 GiB is as far as the head limit goes.
constexpr std::int64_t kMaxHeadBytes = std::int64_t{1} << 30;

// Also serves the octal, group and header types, whose values are checked when stored but kept as
// the text that was given.
constexpr Option text_option(std::string_view name, std::string_view usage,
                             std::string myConfig::*f, Type type = Type::text) {
  return Option{name, type, usage, f, nullptr, nullptr, nullptr};
}
constexpr Option duration_option(std::string_view name, std::string_view usage,
                                 std::chrono::nanoseconds myConfig::*f) {
  return Option{name, Type::duration, usage, nullptr, f, nullptr, nullptr};
}
// The upper bound is enforced by store, after parse_int has applied the 64-bit limit.
constexpr Option int_option(std::string_view name, std::string_view usage,
                            std::int64_t myConfig::*f,
                            std::int64_t max = std::numeric_limits<std::int64_t>::max()) {
  return Option{name, Type::integer, usage, nullptr, nullptr, f, nullptr, nullptr, max};
}
constexpr Option flag_option(std::string_view name, std::string_view usage, bool myConfig::*f) {
  return Option{name, Type::flag, usage, nullptr, nullptr, nullptr, f};
}
// The type has to be users or groups, since it tells store which kind of name to look up.
constexpr Option ids_option(std::string_view name, Type type, std::string_view usage,
                            std::vector<std::uint32_t> myConfig::*f) {
  return Option{name, type, usage, nullptr, nullptr, nullptr, nullptr, f};
}

// In registration order; the usage text sorts them by name.
const Option kOptions[] = {
    text_option("url", "URL to proxy to", &myConfig::MyURL),
    text_option("unix", "Unix socket to listen on", &myConfig::MySock),
    text_option("access-log",
                "Write a line per finished request to this file (- for standard output)",
                &myConfig::MyAccessLog),
    duration_option("header-timeout", "Time allowed to read a request head (default 20s)",
                    &myConfig::MyHeaderTimeout),
    duration_option("idle-timeout",
                    "Time a kept connection waits for its next request (default 30s)",
                    &myConfig::MyIdleTimeout),
    duration_option("read-timeout",
                    "Time allowed to read a request body, counted from the start of its head "
                    "(default 2s)",
                    &myConfig::MyReadTimeout),
    duration_option("write-timeout",
                    "Time allowed to write an answer, from the end of its request head "
                    "(default 3s)",
                    &myConfig::MyWriteTimeout),
    duration_option("flush-interval",
                    "Longest time answer bytes wait in the buffer before they are sent "
                    "(default 0: only event streams are sent at once)",
                    &myConfig::MyFlushInterval),
    duration_option("stall-timeout",
                    "Longest pause allowed while a request body or an answer moves (default 0: none)",
                    &myConfig::MyStallTimeout),
    text_option("socket-mode", "Permissions of the socket file, in octal (default: from the umask)",
                &myConfig::MySocketMode, Type::octal),
    text_option("socket-group",
                "Group of the socket file, a name or a number (default: the process's group)",
                &myConfig::MySocketGroup, Type::group),
    duration_option("drain-timeout",
                    "Time open requests may take to finish after a termination signal "
                    "(default 0: end at once)",
                    &myConfig::MyDrainTimeout),
    int_option("upstream-idle", "Idle upstream connections kept for reuse (default 2)",
               &myConfig::MyUpstreamIdle),
    int_option("max-header-bytes", "Largest request head accepted, in bytes (default 1048576)",
               &myConfig::MyMaxHeaderBytes, kMaxHeadBytes),
    int_option("max-connections",
               "Client connections served at once; more wait to be accepted (default 0: no limit)",
               &myConfig::MyMaxConnections),
    flag_option("version", "Print the version and exit", &myConfig::MyVersion),
    text_option("peer-header",
                "Send the connecting process's user, group and process ids to the upstream in "
                "this header (default: none)",
                &myConfig::MyPeerHeader, Type::header),
    ids_option("allow-uid", Type::users,
               "Only these users may connect: comma-separated names or numbers (default: anyone "
               "the socket's permissions let in)",
               &myConfig::MyAllowUid),
    ids_option("allow-gid", Type::groups,
               "Only members of these groups may connect: comma-separated names or numbers "
               "(default: anyone the socket's permissions let in)",
               &myConfig::MyAllowGid),
};

// A flag gets no word because it can stand without a value. The types that break out of the switch
// are all typed as plain text by the user, so they share "string".
std::string_view type_word(Type t) {
  switch (t) {
    case Type::duration: return "duration";
    case Type::integer: return "int";
    case Type::flag: return "";
    case Type::text:
    case Type::octal:
    case Type::group:
    case Type::header:
    case Type::users:
    case Type::groups: break;
  }
  return "string";
}

// Returns a pointer into the static table, valid for the whole run, or null for an unknown name.
// Names have to match exactly, including case.
const Option* find_option(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

ParseResult error(std::string msg) {
  ParseResult r;
  r.kind = ParseResult::Kind::error;
  r.message = std::move(msg);
  return r;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A non-negative decimal integer with an optional sign.
std::string parse_int(std::string_view s, std::int64_t& out) {
  // "+5" and "-0" are accepted, while "-5" is well-formed but out of range. The output is written
  // only on success.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::string(kParseError);
  std::int64_t v = 0;
  // Overflow is remembered instead of returned at once, so a later character that is no digit
  // still makes the text a parse error: a very long run of digits ending in "x" is malformed, not
  // out of range.
  bool overflow = false;
  for (char c : s) {
    if (!is_digit(c)) return std::string(kParseError);
    // Asks whether v * 10 plus the digit would pass the maximum without computing it, as signed
    // overflow is undefined.
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10)
      overflow = true;
    else
      v = v * 10 + (c - '0');
  }
  if (overflow || (negative && v != 0)) return std::string(kRangeError);
  out = v;
  return {};
}

// The switch values the standard boolean syntax knows.
bool parse_bool(std::string_view s, bool& out) {
  // The comma expression first stores the value, then returns true for a known spelling. When
  // nothing matches, out is left alone.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, true;
  return false;
}

// Stores one value; returns the reason when the value does not fit the type.
std::string store(const Option& o, std::string_view value, myConfig& cfg) {
  // Each case checks first and assigns last, so a refused value leaves cfg as it was.
  switch (o.type) {
    case Type::text:
      cfg.*(o.text) = std::string(value);
      return {};
    case Type::octal:
      // Empty keeps the mode from the file-creation mask.
      if (!value.empty() && !parse_octal_mode(value)) {
        // Tells the two refusals apart: "1000" has octal digits only but exceeds 0777, so it is
        // out of range, while "689" is a parse error.
        bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '7'; });
        return std::string(digits ? kRangeError : kParseError);
      }
      cfg.*(o.text) = std::string(value);
      return {};
    case Type::group:
      // Empty keeps the process's group.
      if (!value.empty() && !parse_group(value)) return "unknown group";
      cfg.*(o.text) = std::string(value);
      return {};
    case Type::duration: {
      std::chrono::nanoseconds d{};
      std::string why = parse_duration(value, d);
      if (why.empty()) cfg.*(o.duration) = d;
      return why;
    }
    case Type::integer: {
      std::int64_t v = 0;
      std::string why = parse_int(value, v);
      if (why.empty() && v > o.max) why = std::string(kRangeError);
      if (why.empty()) cfg.*(o.integer) = v;
      return why;
    }
    case Type::flag: {
      bool b = false;
      if (!parse_bool(value, b)) return std::string(kParseError);
      cfg.*(o.flag) = b;
      return {};
    }
    case Type::header: {
      // Empty: no header.
      if (!value.empty())
        if (std::string why = check_peer_header_name(value); !why.empty()) return why;
      cfg.*(o.text) = std::string(value);
      return {};
    }
    case Type::users:
    case Type::groups: {
      // Collected in a local list because parse_id_list clears its output before it starts; given
      // the config's own list, a bad value would wipe the ids stored earlier.
      std::vector<std::uint32_t> ids;
      std::string why = parse_id_list(value, o.type == Type::users ? IdKind::user : IdKind::group, ids);
      if (why.empty()) cfg.*(o.ids) = std::move(ids);
      return why;
    }
  }
  // Each listed type returns above, so only a value outside the enumeration gets here.
  return std::string(kParseError);
}

}  // namespace

// Reads a sum of terms such as "1h30m" or "1.5s", each a number directly followed by its unit,
// taking them off the front of s. The output is set only when the whole text is accepted.
std::string parse_duration(std::string_view s, std::chrono::nanoseconds& out) {
  using Rep = std::int64_t;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  // A negative duration is well-formed but no limit can be one.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit. "+0" and "-0" end here too, as the sign is already
  // gone.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return {};
  }
  if (s.empty()) return std::string(kParseError);
  struct Unit {
    std::string_view name;
    Rep ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},           {"us", 1000},          {"\xc2\xb5s", 1000}, {"\xce\xbcs", 1000},
      {"ms", 1000000},     {"s", 1000000000},     {"m", 60000000000},  {"h", 3600000000000},
  };
  // Whole nanoseconds, plus the fractions of each term as they add up.
  Rep total = 0;
  while (!s.empty()) {
    // The number: digits, an optional point and more digits; one side may be
    // empty but not both.
    Rep whole = 0;
    // Held back until the unit has been checked, so a number too large with an unknown unit is
    // reported as a parse error.
    bool whole_overflow = false;
    std::size_t i = 0;
    while (i < s.size() && is_digit(s[i])) {
      if (whole > (kMax - (s[i] - '0')) / 10)
        whole_overflow = true;
      else
        whole = whole * 10 + (s[i] - '0');
      ++i;
    }
    bool had_whole = i > 0;
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      std::size_t b = ++i;
      while (i < s.size() && is_digit(s[i])) ++i;
      frac = s.substr(b, i - b);
    }
    // ".5s" and "5.s" both pass; ".s" has no digit on either side and fails.
    if (!had_whole && frac.empty()) return std::string(kParseError);
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so "1h30m" splits after "h", and "5ms" is
    // looked up as "ms", never as "m".
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& x : kUnits)
      if (x.name == unit_name) unit = &x;
    if (unit == nullptr) return std::string(kParseError);  // missing or unknown unit
    // Dividing the maximum by the unit tests the product before it is formed.
    if (whole_overflow || whole > kMax / unit->ns) return std::string(kRangeError);
    Rep term = whole * unit->ns;
    // The fraction, to the nanosecond (digits beyond are cut off).
    Rep scale = unit->ns;
    Rep part = 0;
    // Each digit is worth a tenth of the one before it. For "1.25s" the scale goes to 100000000
    // and then 10000000, so part becomes 200000000 + 50000000 = 250000000 ns. A scale below ten
    // cannot be divided further, so "1.9ns" counts as 1 ns.
    for (char c : frac) {
      if (scale < 10) break;
      scale /= 10;
      part += (c - '0') * scale;
    }
    // This sum and the running total are both tested by subtracting from the maximum, so neither
    // addition can overflow.
    if (term > kMax - part) return std::string(kRangeError);
    term += part;
    if (total > kMax - term) return std::string(kRangeError);
    total += term;
  }
  // Judged last, so "-0s" passes as zero and "-5x" is a parse error rather than out of range.
  if (negative && total != 0) return std::string(kRangeError);
  out = std::chrono::nanoseconds(total);
  return {};
}

// Gives no value for an empty text, a character that is no octal digit, or a mode above 0777,
// which rules out the set-id and sticky bits. "0640" runs through 0, 6, 52 and 416, which is 0640
// in octal.
std::optional<unsigned> parse_octal_mode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<unsigned>(c - '0');
    // Testing after every digit also keeps v from overflowing on a long text. Leading zeros do no
    // harm.
    if (v > 0777) return std::nullopt;
  }
  return v;
}

// Returns 0 with id set, ENOENT for an unknown name, or another error number when the lookup
// itself failed, so a caller can tell a missing name from a failing name service.
int lookup_system_id(IdKind kind, const std::string& name, std::uint32_t& id) {
  // The buffer grows while the entry does not fit (a group with many
  // members can be large).
  std::vector<char> buf(1024);
  for (;;) {
    int rc;
    bool found;
    if (kind == IdKind::user) {
      passwd pw{};
      passwd* res = nullptr;
      // The entry's strings live in buf, but only the number is taken from it, so nothing refers
      // to buf after the return.
      rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
      found = rc == 0 && res != nullptr;
      if (found) id = res->pw_uid;
    } else {
      group gr{};
      group* res = nullptr;
      rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
      found = rc == 0 && res != nullptr;
      if (found) id = res->gr_gid;
    }
    if (found) return 0;
    // The size goes up fourfold from 1024 bytes to at most 16 MiB. If even that is too small,
    // ERANGE is returned, which keeps the loop finite.
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 24)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    // Not found, in the ways the name services say so.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return ENOENT;
    return rc;
  }
}

// Splits the text at commas, trims spaces and tabs from each item and turns it into an id, in the
// order given and with duplicates kept. The first bad item ends the work; out was cleared at the
// start and is filled only at the end, so it is empty after a failure.
std::string parse_id_list(std::string_view text, IdKind kind, std::vector<std::uint32_t>& out,
                          IdLookup lookup) {
  const std::string_view what = kind == IdKind::user ? "user" : "group";
  out.clear();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::uint32_t> ids;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    // Only a text with nothing but blanks is an empty list. "1,,2" and "1," hold an empty item,
    // and the message says so.
    if (item.empty())
      return text.find_first_not_of(" \t") == std::string_view::npos ? "empty list"
                                                                      : "empty " + std::string(what) + " in the list";
    // An item made of digits is taken as a number and never looked up as a name.
    if (std::all_of(item.begin(), item.end(), is_digit)) {
      // (uid_t)-1 means "no user" to the system calls: no real id.
      std::uint64_t v = 0;
      // The loop leaves at the first digit that takes v past 4294967294, so the 64-bit sum cannot
      // overflow either.
      for (char c : item) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v >= 0xffffffffull) return std::string(what) + " id " + std::string(item) + " out of range";
      }
      ids.push_back(static_cast<std::uint32_t>(v));
    } else {
      std::uint32_t id = 0;
      int e = lookup(kind, std::string(item), id);
      if (e == ENOENT) return "unknown " + std::string(what) + " " + quote(item);
      if (e != 0) return "looking up " + std::string(what) + " " + quote(item) + ": " + sys_error_text(e);
      ids.push_back(id);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  out = std::move(ids);
  return {};
}

// Returns the reason a name is refused, or an empty text. The comparison ignores case, so "host"
// is refused like "Host", and the message shows the spelling from the table.
std::string check_peer_header_name(std::string_view name) {
  if (!http::is_token(name)) return "not a header name";
  // These frame or route the message, or are removed as hop-by-hop ones.
  static constexpr std::string_view kManaged[] = {
      "Host", "Content-Length", "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
      "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade",
  };
  for (std::string_view m : kManaged)
    if (http::equal_fold(name, m)) return "udsgate manages the " + std::string(m) + " header itself";
  return {};
}

// An unknown name and a failed lookup both give no value; the error number is not passed on.
std::optional<unsigned> parse_group(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Only digits get through to parse_int, so the one failure it can report here is overflow.
  if (std::all_of(text.begin(), text.end(), is_digit)) {
    std::int64_t v = 0;
    // The largest id a group may have; (gid_t)-1 means "no change" to chown.
    if (!parse_int(text, v).empty() || v >= 0xffffffffLL) return std::nullopt;
    return static_cast<unsigned>(v);
  }
  std::uint32_t id = 0;
  if (lookup_system_id(IdKind::group, std::string(text), id) != 0) return std::nullopt;
  return id;
}

std::chrono::milliseconds to_limit(std::chrono::nanoseconds d) {
  // Ten years is no limit in practice, and a deadline that far from now
  // still fits every clock value the time-outs are added to.
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 10);
  // Rounded up so that a limit of 1 ns becomes 1 ms and not 0, which for some options means no
  // limit. Zero itself stays zero.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
  return ms > kLongest ? kLongest : ms;
}

// Options end at the first argument that does not begin with "-", at a lone "-", or after "--";
// what follows is handed back in rest. One dash and two mean the same.
ParseResult parse_options(std::span<const std::string_view> args, myConfig& cfg) {
  size_t i = 0;
  ParseResult done;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    ++i;
    std::string_view rest = arg.substr(arg[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=')
      return error("bad flag syntax: " + std::string(arg));
    std::string_view name = rest;
    bool has_value = false;
    std::string_view value;
    // The first "=" separates, so "-unix=a=b" gives the value "a=b". "-unix=" gives an empty
    // value, which is not the same as a missing one.
    if (size_t eq = rest.find('=', 1); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
      has_value = true;
    }
    const Option* opt = find_option(name);
    if (opt == nullptr) {
      // Help is not a row of the table, so it is recognised only after the search fails. It ends
      // the parsing at once, and later arguments are not checked.
      if (name == "help" || name == "h") {
        ParseResult r;
        r.kind = ParseResult::Kind::help;
        return r;
      }
      return error("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      // A flag never takes the next argument: "-version false" sets it to true and leaves "false"
      // as the argument that ends the options. "-version=false" is the way to turn it off.
      if (opt->type == Type::flag) {
        value = "true";
      } else {
        if (i >= args.size()) return error("flag needs an argument: -" + std::string(name));
        // The next argument is taken as the value whatever it looks like, even when it begins with
        // "-".
        value = args[i++];
      }
    }
    if (std::string why = store(*opt, value, cfg); !why.empty())
      return error("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " + why);
  }
  for (; i < args.size(); ++i) done.rest.emplace_back(args[i]);
  return done;
}

std::string usage_text(std::string_view program) {
  // Pointers are sorted instead of rows, so the table itself keeps its order.
  std::vector<const Option*> sorted;
  for (const auto& o : kOptions) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const Option* o : sorted) {
    out.append("  -").append(o->name);
    if (std::string_view t = type_word(o->type); !t.empty()) out.append(" ").append(t);
    out.append("\n    \t").append(o->usage).append("\n");
  }
  return out;
}

// Returns only when the options were accepted. Help and errors both print the usage text to
// standard error and end the process with status 2; an error puts its message first.
void parse_command_line(int argc, char** argv, myConfig& cfg) {
  std::vector<std::string_view> args;
  // These are views into argv, not copies; store makes its own copy of any text it keeps.
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  ParseResult r = parse_options(args, cfg);
  if (r.kind == ParseResult::Kind::ok) return;
  std::string out;
  if (r.kind == ParseResult::Kind::error) out.append(r.message).append("\n");
  out.append(usage_text(argc > 0 && argv[0] != nullptr ? argv[0] : ""));
  // Best effort, like every diagnostic: a closed standard error changes
  // nothing about the exit status.
  for (size_t off = 0; off < out.size();) {
    // write may take only part of the text, so off advances by what was taken, and a call
    // interrupted by a signal is tried again.
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::exit(2);
}

}  // namespace ug::app
