#pragma once
// The command line: options with one or two dashes and the value attached
// ("-unix=/a") or following ("-unix /a"); a switch (-version) takes no
// following value, only an attached one ("-version=false").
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
  std::string MySocketMode;  // -socket-mode, as given (checked to be octal)
  std::string MySocketGroup;  // -socket-group, as given (checked to name a group)
  // -drain-timeout: how long open requests may take after a termination
  // signal; zero keeps the signal's usual effect.
  std::chrono::nanoseconds MyDrainTimeout{0};
  std::int64_t MyUpstreamIdle = 2;  // -upstream-idle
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

// A group given by name or by number (all digits: taken as it is, whether
// or not the group database knows it). Empty when the text is neither.
std::optional<unsigned> parse_group(std::string_view text);

// A limit for the front server: whole milliseconds rounded up, so that no
// positive duration becomes zero (which means no limit), and at most ten
// years, so that no deadline computed from it can overflow.
std::chrono::milliseconds to_limit(std::chrono::nanoseconds d);

}  // namespace ug::app
