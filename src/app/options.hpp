#pragma once
// The command line: two string options, -url and -unix, with one or two
// dashes and the value attached ("-unix=/a") or following ("-unix /a").
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ug::app {

// The configuration record; both fields stay empty when the option is absent.
struct myConfig {
  std::string MyURL;   // -url
  std::string MySock;  // -unix
  std::string MyAccessLog;  // -access-log: a file, "-" for standard output; empty: no access log
};

struct ParseResult {
  enum class Kind { ok, help, error };
  Kind kind = Kind::ok;
  std::string message;              // the error line without its newline, for Kind::error
  std::vector<std::string> rest;    // arguments left over when parsing stopped
};

// Parses the arguments after the program name into cfg. Values are stored
// unchanged; the last occurrence of an option wins.
ParseResult parse_options(std::span<const std::string_view> args, myConfig& cfg);

// The usage text, options in ascending name order.
std::string usage_text(std::string_view program);

// Parses argv into cfg; on an error or a request for help writes the message
// line and the usage text to standard error and exits with status 2.
void parse_command_line(int argc, char** argv, myConfig& cfg);

}  // namespace ug::app
