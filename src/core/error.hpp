#pragma once
// Errors are values. An error carries a kind, so callers can tell end of
// stream, a passed deadline and a cancellation from everything else, and its
// text, composed once where it arises ("dial tcp 127.0.0.1:8080: connect:
// connection refused"). I/O never throws.
//
// May touch: nothing: a value type. Used everywhere.
#include <string>
#include <string_view>
#include <utility>

namespace ug {

enum class ErrKind {
  none,      // no error
  eof,       // the stream ended where an end is acceptable; text "EOF"
  timeout,   // a deadline passed
  canceled,  // a cancellation signal was raised
  stalled,   // no byte moved for longer than the longest pause allowed
  other,     // anything else, including "unexpected EOF"
};

struct Error {
  ErrKind kind = ErrKind::none;
  std::string text;

  Error() = default;
  Error(ErrKind k, std::string t) : kind(k), text(std::move(t)) {}

  static Error eof() { return {ErrKind::eof, "EOF"}; }
  static Error timeout(std::string t) { return {ErrKind::timeout, std::move(t)}; }
  static Error canceled(std::string t = "context canceled") { return {ErrKind::canceled, std::move(t)}; }
  static Error other(std::string t) { return {ErrKind::other, std::move(t)}; }
  static Error stalled(std::string t) { return {ErrKind::stalled, std::move(t)}; }

  explicit operator bool() const { return kind != ErrKind::none; }
  bool is_eof() const { return kind == ErrKind::eof; }
  bool is_timeout() const { return kind == ErrKind::timeout; }
  bool is_canceled() const { return kind == ErrKind::canceled; }
  bool is_stalled() const { return kind == ErrKind::stalled; }

  // Prefixes an operation and target in front of the cause, keeping the kind:
  // Error::other("connection refused").wrap("dial tcp 127.0.0.1:8080: connect")
  Error wrap(std::string_view prefix) const {
    std::string t;
    t.reserve(prefix.size() + 2 + text.size());
    t.append(prefix).append(": ").append(text);
    return {kind, std::move(t)};
  }
};

}  // namespace ug
