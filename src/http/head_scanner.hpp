#pragma once
// The head scanner: where a message head (or a trailer section) ends and
// whether its lines are well formed, decided over its bytes alone. It keeps
// its place between calls, so a head that arrives in parts is looked at
// once, byte for byte. No reader, no map, no allocation.
// Part of http/: uses the standard library only. The request parser, the
// connection's wait for a whole head and the header-block reader call it;
// it alone decides where a head ends and which of its lines refuse it.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ug::http {

// The rules, over lines that end with LF (one CR before it is dropped):
//  - with a start line (a request or a status line), the first line is
//    passed over as it is; what it says is its parser's business;
//  - the header block's first line must not begin with a blank or a tab
//    (there is nothing to continue);
//  - a line that begins with a blank or a tab continues the field before;
//  - every field, its continuations included, must hold a colon; a field
//    is settled by the first byte of a line that does not continue it;
//  - a field line of nothing but CRs, blanks and tabs refuses the head as
//    it stands (a CR that begins a line is part of a name, never a line end);
//  - an empty line ends the head.
class HeadScanner {
 public:
  enum class Start : std::uint8_t {
    line,  // a start line comes first (request and answer heads)
    none,  // the bytes begin with the header block (a trailer section)
  };
  enum class Verdict : std::uint8_t {
    more,      // nothing settles the head yet: it needs more bytes
    refused,   // a line refuses it (fault and at say which)
    complete,  // the head ends (at says where)
  };
  enum class Fault : std::uint8_t {
    none,
    initial_blank,  // the block's first line begins with a blank or a tab
    missing_colon,  // a field, its continuations included, holds no colon
    blank_field,    // a field line of nothing but CRs, blanks and tabs
  };
  struct Result {
    Verdict verdict = Verdict::more;
    Fault fault = Fault::none;
    // complete: the bytes of the head, its empty line included; refused:
    // the offset of the line (the field's first line) at fault; more: 0.
    std::size_t at = 0;
  };

  explicit HeadScanner(Start start = Start::line) { reset(start); }
  // Starts over on a new head.
  void reset(Start start = Start::line);

  // Scans `bytes`, every byte of the head so far from its first, going on
  // from where the last call stopped: the bytes it was given before must
  // come again, unchanged, in front of any new ones. Once the head is
  // settled, every later call returns the same result.
  Result scan(std::string_view bytes);

  // Where the header block begins (past the start line's LF); 0 until the
  // start line is whole (and with Start::none).
  std::size_t start_line_end() const { return start_end_; }
  // True once a line continued a field.
  bool continued() const { return continued_; }

  // The field lines it has passed, for a parser that takes the fields from
  // the same bytes without looking for their ends again: where each line's
  // LF and its first colon stand (offsets into the bytes; a colon at the LF
  // when there is none). Kept for the first kLines field lines;
  // lines_listed() is false when there were more.
  static constexpr std::size_t kLines = 32;
  struct Line {
    std::uint32_t lf;
    std::uint32_t colon;
  };
  std::size_t lines() const { return nlines_ < kLines ? nlines_ : kLines; }
  const Line& line_at(std::size_t i) const { return lines_[i]; }
  bool lines_listed() const { return nlines_ <= kLines; }

 private:
  enum class Phase : std::uint8_t { start_line, first_field, fields };
  // One whole line [begin, lf); a settling result, or more.
  Result line(const char* d, std::size_t begin, std::size_t lf);
  void list(std::size_t lf, std::size_t colon) {
    if (nlines_ < kLines)
      lines_[nlines_] = {static_cast<std::uint32_t>(lf), static_cast<std::uint32_t>(colon)};
    if (nlines_ <= kLines) ++nlines_;
  }
  Result settle(Result r) {
    result_ = r;
    return r;
  }

  Result result_;           // sticky once not more
  std::size_t pos_ = 0;     // first byte of the line not yet settled
  std::size_t look_ = 0;    // where the search for that line's LF goes on
  std::size_t field_ = 0;   // first byte of the open field's first line
  std::size_t start_end_ = 0;
  Phase phase_ = Phase::start_line;
  bool has_colon_ = false;  // the open field holds a colon so far
  bool continued_ = false;
  std::uint8_t nlines_ = 0;  // field lines listed; kLines + 1 once they overflowed
  Line lines_[kLines];
};

}  // namespace ug::http
