#include "app/options.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <unistd.h>

namespace ug::app {
namespace {

struct Option {
  std::string_view name;
  std::string_view usage;
  std::string myConfig::*field;
};

// In registration order; the usage text sorts them by name.
constexpr Option kOptions[] = {
    {"url", "URL to proxy to", &myConfig::MyURL},
    {"unix", "Unix socket to listen on", &myConfig::MySock},
    {"access-log", "Write a line per finished request to this file (- for standard output)", &myConfig::MyAccessLog},
};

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

}  // namespace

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
    if (size_t eq = rest.find('=', 1); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
      has_value = true;
    }
    const Option* opt = find_option(name);
    if (opt == nullptr) {
      if (name == "help" || name == "h") {
        ParseResult r;
        r.kind = ParseResult::Kind::help;
        return r;
      }
      return error("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i >= args.size()) return error("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    cfg.*(opt->field) = std::string(value);
  }
  for (; i < args.size(); ++i) done.rest.emplace_back(args[i]);
  return done;
}

std::string usage_text(std::string_view program) {
  std::vector<const Option*> sorted;
  for (const auto& o : kOptions) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const Option* o : sorted) out.append("  -").append(o->name).append(" string\n    \t").append(o->usage).append("\n");
  return out;
}

void parse_command_line(int argc, char** argv, myConfig& cfg) {
  std::vector<std::string_view> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  ParseResult r = parse_options(args, cfg);
  if (r.kind == ParseResult::Kind::ok) return;
  std::string out;
  if (r.kind == ParseResult::Kind::error) out.append(r.message).append("\n");
  out.append(usage_text(argc > 0 && argv[0] != nullptr ? argv[0] : ""));
  // Best effort, like every diagnostic: a closed standard error changes
  // nothing about the exit status.
  for (size_t off = 0; off < out.size();) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::exit(2);
}

}  // namespace ug::app
