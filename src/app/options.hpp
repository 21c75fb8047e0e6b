#pragma once
// The command line: options with one or two dashes and the value attached
// ("-unix=/a") or following ("-unix /a"); a switch (-version) takes no
// following value, only an attached one ("-version=false").
//
// May touch: nothing but the argument strings it is given; used by start-up and
// the usage test.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ug::app {

// The configuration record. Text fields stay empty when the option is absent;
// the others start at the defaults the usage text names.
struct myConfig {
  std::string MyURL;        // -url
  std::string MySock;       // -unix
  std::string MyAccessLog;  // -access-log: a file, "-" for standard output, empty for none
  // -header-timeout, -idle-timeout, -read-timeout, -write-timeout; zero
  // turns the limit off.
  std::chrono::nanoseconds MyHeaderTimeout = std::chrono::seconds(20);
  std::chrono::nanoseconds MyIdleTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds MyReadTimeout = std::chrono::seconds(2);
  std::chrono::nanoseconds MyWriteTimeout = std::chrono::seconds(3);
  // -flush-interval: longest wait of answer bytes in the buffers; zero:
  // only event streams are flushed at once.
  std::chrono::nanoseconds MyFlushInterval{0};
  // -stall-timeout: longest pause of a request body or an answer; zero: none.
  std::chrono::nanoseconds MyStallTimeout{0};
  std::string MySocketMode;  // -socket-mode, as given (checked to be octal)
  std::string MySocketGroup;  // -socket-group, as given (checked to name a group)
  // -drain-timeout: how long open requests may take after a termination
  // signal; zero keeps the signal's usual effect.
  std::chrono::nanoseconds MyDrainTimeout{0};
  std::int64_t MyUpstreamIdle = 2;  // -upstream-idle
  std::string MyPeerHeader;         // -peer-header: checked to be a header name; empty for none
  // -allow-uid, -allow-gid: the ids, names resolved while parsing; empty
  // when the option is absent (an empty list is refused).
  std::vector<std::uint32_t> MyAllowUid;
  std::vector<std::uint32_t> MyAllowGid;
  std::int64_t MyMaxHeaderBytes = 1048576;  // -max-header-bytes; 0 means the default
  std::int64_t MyMaxConnections = 0;        // -max-connections; 0: no limit
  bool MyVersion = false;           // -version
};

struct ParseResult {
  enum class Kind { ok, help, error };
  Kind kind = Kind::ok;
  std::string message;              // the error line without its newline, for Kind::error
  std::vector<std::string> rest;    // arguments left over when parsing stopped
};

// Parses the arguments after the program name into cfg. Text values are
// stored unchanged; the last occurrence of an option wins.
ParseResult parse_options(std::span<const std::string_view> args, myConfig& cfg);

// The usage text, options in ascending name order.
std::string usage_text(std::string_view program);

// Parses argv into cfg; on an error or a request for help writes the message
// line and the usage text to standard error and exits with status 2.
void parse_command_line(int argc, char** argv, myConfig& cfg);

// A duration: "0", or a sequence of decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, ms, s, m, h), such as "500ms", "1.5s" or
// "1m30s". Returns the reason for refusing text, or an empty string.
std::string parse_duration(std::string_view text, std::chrono::nanoseconds& out);

// A file mode in octal, at most 0777 ("660", "0660"). Empty when the text is
// not one.
std::optional<unsigned> parse_octal_mode(std::string_view text);

// The users or groups of an allow list.
enum class IdKind { user, group };
// Looks up one name: 0 with `id` set, ENOENT when there is no such name, or
// the error number of a lookup that failed.
using IdLookup = int (*)(IdKind kind, const std::string& name, std::uint32_t& id);
// The system's lookup (getpwnam_r, getgrnam_r; the name service switch).
int lookup_system_id(IdKind kind, const std::string& name, std::uint32_t& id);

// A comma-separated list of names and decimal ids ("alice,1001, www-data");
// blanks around an element are ignored, a text of digits is an id, anything
// else a name looked up once. Returns the reason for refusing the text (empty
// list or element, an id out of range, an unknown name), or an empty string
// with the ids in `out`.
std::string parse_id_list(std::string_view text, IdKind kind, std::vector<std::uint32_t>& out,
                          IdLookup lookup = lookup_system_id);

// Whether a header name can carry the peer's credentials: a token, and none
// of the headers that frame or route the message (Host, Content-Length,
// the hop-by-hop ones). The reason for refusing it, or an empty string.
std::string check_peer_header_name(std::string_view name);
// A group given by name or by number (all digits: taken as it is, whether
// or not the group database knows it). Empty when the text is neither.
std::optional<unsigned> parse_group(std::string_view text);

// A limit for the front server: whole milliseconds rounded up, so that no
// positive duration becomes zero (which means no limit), and at most ten
// years, so that no deadline computed from it can overflow.
std::chrono::milliseconds to_limit(std::chrono::nanoseconds d);

}  // namespace ug::app
