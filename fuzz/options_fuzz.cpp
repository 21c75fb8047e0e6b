// Fuzz target: the command-line option parser. The input is the argument
// list after the program name, arguments separated by NUL bytes. Parsing
// must end in one of its three outcomes with the documented message forms,
// leave over a tail of the arguments, and store only texts the arguments
// hold.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.hpp"
#include "fuzz_support.hpp"

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The value of an option stored from the arguments: a whole argument, or the
// part after the first "=" that follows the option name.
bool comes_from_args(const std::string& v, const std::vector<std::string_view>& args) {
  if (v.empty()) return true;
  for (std::string_view a : args) {
    if (a == v) return true;
    if (a.size() > v.size() && a.substr(a.size() - v.size()) == v && a[a.size() - v.size() - 1] == '=') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  while (!in.empty() && args.size() < 64) {
    auto nul = in.find('\0');
    args.push_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  ug::app::myConfig cfg;
  ug::app::ParseResult r = ug::app::parse_options(args, cfg);
  using Kind = ug::app::ParseResult::Kind;
  switch (r.kind) {
    case Kind::ok: {
      UGFUZZ_CHECK(r.message.empty());
      UGFUZZ_CHECK(r.rest.size() <= args.size());
      std::size_t off = args.size() - r.rest.size();
      for (std::size_t i = 0; i < r.rest.size(); ++i) UGFUZZ_CHECK(r.rest[i] == args[off + i], "rest is no tail");
      // Parsing stops at the end, after "--", or at a word that is no option.
      if (!r.rest.empty()) {
        std::string_view first = r.rest.front();
        bool after_dashes = off > 0 && args[off - 1] == "--";
        UGFUZZ_CHECK(after_dashes || first.size() < 2 || first[0] != '-', "parsing stopped at an option");
      }
      break;
    }
    case Kind::help:
      UGFUZZ_CHECK(r.message.empty());
      break;
    case Kind::error:
      UGFUZZ_CHECK(starts_with(r.message, "bad flag syntax: ") ||
                       starts_with(r.message, "flag provided but not defined: -") ||
                       starts_with(r.message, "flag needs an argument: -") ||
                       starts_with(r.message, "invalid value \""),
                   r.message);
      break;
  }
  UGFUZZ_CHECK(comes_from_args(cfg.MySock, args), cfg.MySock);
  UGFUZZ_CHECK(comes_from_args(cfg.MyURL, args), cfg.MyURL);
  UGFUZZ_CHECK(comes_from_args(cfg.MyAccessLog, args), cfg.MyAccessLog);
  UGFUZZ_CHECK(comes_from_args(cfg.MySocketMode, args), cfg.MySocketMode);
  UGFUZZ_CHECK(comes_from_args(cfg.MyPeerHeader, args), cfg.MyPeerHeader);

  std::string program = args.empty() ? std::string() : std::string(args.front());
  std::string usage = ug::app::usage_text(program);
  // The usage text depends on the program name alone.
  static const std::string kUsageOfNothing = ug::app::usage_text("");
  UGFUZZ_CHECK(usage == "Usage of " + program + kUsageOfNothing.substr(std::string_view("Usage of ").size()));
  return 0;
}
