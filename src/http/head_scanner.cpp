#include "http/head_scanner.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ug::http {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The first colon of p[0, n), or n.
std::size_t colon_in(const char* p, std::size_t n) {
  const void* c = n != 0 ? std::memchr(p, ':', n) : nullptr;
  return c != nullptr ? static_cast<std::size_t>(static_cast<const char*>(c) - p) : n;
}

// The first colon of a field line p[0, n), n when there is none; `end`
// bytes from p on may be read. Most names are shorter than sixteen bytes:
// where sixteen may be read, one look at them mostly finds the colon
// without a call.
std::size_t name_end(const char* p, std::size_t n, std::size_t end) {
#if defined(__SSE2__)
  if (end >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(':'))));
    if (hits != 0) {
      const auto at = static_cast<std::size_t>(__builtin_ctz(hits));
      return at < n ? at : n;
    }
    if (n <= 16) return n;
    return 16 + colon_in(p + 16, n - 16);
  }
#else
  (void)end;
#endif
  return colon_in(p, n);
}

// A line (its CR dropped) that begins with CR and holds nothing but CRs,
// blanks and tabs.
bool crs_and_blanks(const char* p, std::size_t n) {
  if (n == 0 || p[0] != '\r') return false;
  for (std::size_t i = 1; i < n; ++i)
    if (p[i] != '\r' && !is_blank(p[i])) return false;
  return true;
}

}  // namespace

void HeadScanner::reset(Start start) {
  result_ = {};
  pos_ = look_ = field_ = start_end_ = 0;
  phase_ = start == Start::line ? Phase::start_line : Phase::first_field;
  has_colon_ = continued_ = false;
  nlines_ = 0;
}

HeadScanner::Result HeadScanner::line(const char* d, std::size_t begin, std::size_t lf) {
  const char* text = d + begin;
  std::size_t n = lf - begin;
  if (n != 0 && text[n - 1] == '\r') --n;
  if (phase_ == Phase::start_line) {
    start_end_ = lf + 1;
    phase_ = Phase::first_field;
    return {};
  }
  const bool open = phase_ == Phase::fields;
  if (n == 0) {
    if (open && !has_colon_) return {Verdict::refused, Fault::missing_colon, field_};
    return {Verdict::complete, Fault::none, lf + 1};
  }
  if (is_blank(text[0])) {
    if (!open) return {Verdict::refused, Fault::initial_blank, begin};
    continued_ = true;
    has_colon_ = has_colon_ || colon_in(text, n) != n;
    return {};
  }
  if (open && !has_colon_) return {Verdict::refused, Fault::missing_colon, field_};
  if (crs_and_blanks(text, n)) return {Verdict::refused, Fault::blank_field, begin};
  phase_ = Phase::fields;
  field_ = begin;
  const std::size_t colon = colon_in(text, n);
  has_colon_ = colon != n;
  list(lf, has_colon_ ? begin + colon : lf);
  return {};
}

HeadScanner::Result HeadScanner::scan(std::string_view bytes) {
  if (result_.verdict != Verdict::more) return result_;
  const char* const d = bytes.data();
  const std::size_t n = bytes.size();
  // The place is kept in locals while the lines go by, and stored once.
  std::size_t pos = pos_, look = look_;
  Result r;
  while (look < n) {
    const auto* hit = static_cast<const char*>(std::memchr(d + look, '\n', n - look));
    if (hit == nullptr) {
      look = n;
      break;
    }
    const auto lf = static_cast<std::size_t>(hit - d);
    const char c = d[pos];  // the LF itself when the line is empty
    if ((phase_ == Phase::first_field || (phase_ == Phase::fields && has_colon_)) && c != ' ' && c != '\t' &&
        c != '\r' && c != '\n') {
      // The common line: a field of its own, the block's first or after a
      // settled one.
      const std::size_t colon = pos + name_end(d + pos, lf - pos, n - pos);
      phase_ = Phase::fields;
      has_colon_ = colon != lf;
      field_ = pos;
      list(lf, colon);
    } else {
      r = line(d, pos, lf);
      if (r.verdict != Verdict::more) break;
    }
    pos = look = lf + 1;
  }
  pos_ = pos;
  look_ = look;
  if (r.verdict != Verdict::more) return settle(r);
  // The first byte of a line that does not continue it settles a field.
  if (phase_ == Phase::fields && !has_colon_ && pos < n && !is_blank(d[pos]))
    return settle({Verdict::refused, Fault::missing_colon, field_});
  return {};
}

}  // namespace ug::http
