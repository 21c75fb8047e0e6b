#include "http/header_writers.hpp"

#include "http/canonical_name.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ug::http {

namespace {

using detail::kSpaceByte;

constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;

// Nonzero when some byte of the word is CR or LF.
std::uint64_t cr_lf_bits(std::uint64_t x) {
  const std::uint64_t a = x ^ (kOnes * '\r'), b = x ^ (kOnes * '\n');
  return (((a - kOnes) & ~a) | ((b - kOnes) & ~b)) & kHighs;
}

// Copies n bytes and tells whether they hold a CR or LF, in one pass of
// overlapping moves: sixteen bytes at a time where the machine has vector
// registers, else a word at a time. The usual name or value is too short for
// a library copy and two library scans to pay.
[[gnu::always_inline]] inline bool copy_checked(char* to, const char* from, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    __m128i acc = _mm_setzero_si128();
    auto step = [&](std::size_t at) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), x);
      acc = _mm_or_si128(acc, _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)));
    };
    for (std::size_t i = 0; i + 16 <= n; i += 16) step(i);
    step(n - 16);
    return _mm_movemask_epi8(acc) != 0;
  }
#else
  if (n >= 16) {
    std::memcpy(to, from, n);
    std::uint64_t acc = cr_lf_bits(load8(from + n - 8));
    for (std::size_t i = 0; i + 8 <= n; i += 8) acc |= cr_lf_bits(load8(from + i));
    return acc != 0;
  }
#endif
  if (n >= 8) {
    std::uint64_t a = load8(from), b = load8(from + n - 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
    return (cr_lf_bits(a) | cr_lf_bits(b)) != 0;
  }
  if (n == 0) return false;
  std::uint64_t w = load_short(reinterpret_cast<const unsigned char*>(from), n);
  store_short(to, n, w);
  return cr_lf_bits(w) != 0;
}

// trim_space, for the usual value that has nothing to trim: two table looks.
inline std::string_view trim_for_line(std::string_view v) {
  if (v.empty() || (!kSpaceByte[static_cast<unsigned char>(v.front())] && !kSpaceByte[static_cast<unsigned char>(v.back())]))
    return v;
  return trim_space(v);
}

// Copies a trimmed value, CR and LF inside it becoming blanks.
inline char* put_clean(char* to, std::string_view v) {
  if (copy_checked(to, v.data(), v.size()))
    for (std::size_t i = 0; i < v.size(); ++i)
      if (to[i] == '\r' || to[i] == '\n') to[i] = ' ';
  return to + v.size();
}

}  // namespace

WellKnown well_known_of(std::string_view name) {
  char canonical[kMaxKnown];
  return static_cast<WellKnown>(canonical_known(reinterpret_cast<const unsigned char*>(name.data()), name.size(), canonical));
}

void append_clean_value(std::string& out, std::string_view v) {
  // CR and LF count as blanks, so trimming sees them as such.
  v = trim_space(v);
  std::size_t start = out.size();
  out.resize(start + v.size());
  put_clean(out.data() + start, v);
}

namespace {

// Copies n bytes and counts the CR and LF bytes among them.
inline std::size_t copy_counting_line_ends(char* to, const char* from, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
    // Per-byte counts (a match is -1, subtracted), summed before they can
    // overflow: every 255 rounds.
    auto sum = [zero](__m128i acc) {
      const __m128i s = _mm_sad_epu8(acc, zero);
      return static_cast<std::size_t>(_mm_cvtsi128_si32(s)) + static_cast<std::size_t>(_mm_extract_epi16(s, 4));
    };
    std::size_t count = 0;
    const std::size_t full = n & ~std::size_t{15};
    for (std::size_t i = 0; i < full;) {
      const std::size_t stop = std::min(full, i + 255 * 16);
      __m128i acc = zero;
      __m128i acc2 = zero;
      for (; i + 32 <= stop; i += 32) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), y);
        acc = _mm_sub_epi8(acc, _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)));
        acc2 = _mm_sub_epi8(acc2, _mm_or_si128(_mm_cmpeq_epi8(y, cr), _mm_cmpeq_epi8(y, lf)));
      }
      if (i < stop) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), x);
        acc = _mm_sub_epi8(acc, _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)));
        i += 16;
      }
      count += sum(acc) + sum(acc2);
    }
    if (full != n) {
      // The last 16 bytes again, with the ones already counted masked off.
      alignas(16) static constexpr unsigned char kTail[32] = {
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), x);
      const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTail + (n - full)));
      count += sum(_mm_and_si128(keep, _mm_sub_epi8(zero, _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)))));
    }
    return count;
  }
#endif
  std::memcpy(to, from, n);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += (from[i] == '\r') | (from[i] == '\n');
  return count;
}

#if defined(__SSE2__)
// Copies one line of 8 to 32 bytes, as two overlapping moves, and tells
// whether its only CR and LF are the two at its end.
[[gnu::always_inline]] inline bool copy_one_line(char* to, const char* from, std::size_t n) {
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  auto ends = [&](__m128i x) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf))));
  };
  std::uint32_t m;
  if (n >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), b);
    m = ends(a) | (ends(b) << (n - 16));
  } else {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + n - 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), a);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + n - 8), b);
    m = (ends(a) & 0xffu) | ((ends(b) & 0xffu) << (n - 8));
  }
  return m == (3u << (n - 2));
}
#endif

// The lines of one field, written piece by piece: name, ": ", the value
// trimmed and cleaned, CR LF.
inline char* put_field(char* p, const HeaderMap::Field& f) {
  for (std::string_view v : f.values) {
    copy_name(p, f.name.data(), f.name.size());
    p += f.name.size();
    *p++ = ':';
    *p++ = ' ';
    p = put_clean(p, trim_for_line(v));
    *p++ = '\r';
    *p++ = '\n';
  }
  return p;
}

// Room for the lines of a map's fields. Every value lies in the map's
// bytes, so those bound the values without a walk over them; each line
// adds its name and four bytes. With no name holding a second value, the
// names (at most the map's bytes) bound themselves.
template <class E>
std::size_t line_bound(const E* entries, std::size_t n, std::size_t bytes, bool one_value_each) {
  if (one_value_each) return 2 * bytes + 4 * n;
  std::size_t total = bytes;
  for (std::size_t i = 0; i < n; ++i) total += entries[i].count * (entries[i].name.len + 4);
  return total;
}

}  // namespace

// Sized once: every value lies in the map's bytes, so those bound the values
// without a walk over them; each line adds its name and four bytes. With no
// name holding a second value, the names (at most the map's bytes) bound
// themselves.
//
// A field's line lies in the map's bytes as it goes out when the bytes from
// its name on are "Name: value\r\n", as a head read in or a name added with
// its value mostly has it. A value stored two bytes after its name with ": "
// between has no blank or tab at either end (the reader trims them, add()
// stores no such value this way); a CR or LF in it is found as it is copied.
template <bool kInOrder>
void HeaderMap::write_lines(std::string& out, const std::uint32_t* order, std::size_t n,
                            const WellKnownSet& skip) const {
  // Sized once, written in place, then cut to what was written.
  const Entry* entries = entries_.data();
  const std::size_t start = out.size();
  out.resize(start + line_bound(entries, entries_.size(), arena_.size(), values_.empty()));
  char* p = out.data() + start;
  const char* base = arena_.data();
  const std::size_t size = arena_.size();
  const WellKnownSet left_out = kInOrder ? (known_ & skip) : WellKnownSet{};
  const bool skipping = !left_out.empty();
  // The entry at place k, or nullptr when it is left out.
  auto at = [&](std::size_t k) -> const Entry* {
    if constexpr (kInOrder) {
      const Entry* e = entries + k;
      return skipping && left_out.has(static_cast<WellKnown>(e->id)) ? nullptr : e;
    } else {
      return order[k] == SortedOrder::kDropped ? nullptr : entries + order[k];
    }
  };
  // The end of the field's line when it lies as it goes out, else 0.
  auto line_end = [base, size](const Entry& e) -> std::size_t {
    const std::size_t name_end = std::size_t{e.name.off} + e.name.len, end = std::size_t{e.first.off} + e.first.len;
    if (e.count != 1 || e.first.off != name_end + 2 || end + 2 > size) return 0;
    std::uint16_t sep, eol;
    std::memcpy(&sep, base + name_end, 2);
    std::memcpy(&eol, base + end, 2);
    constexpr std::uint16_t kSep = ':' | (' ' << 8), kEol = '\r' | ('\n' << 8);
    if constexpr (std::endian::native != std::endian::little) return 0;
    return sep == kSep && eol == kEol ? end + 2 : 0;
  };
  auto field_of = [this](const Entry& e) {
    return Field{text(e.name), Values{this, e}, static_cast<WellKnown>(e.id)};
  };
  for (std::size_t k = 0; k < n; ++k) {
    const Entry* e = at(k);
    if (e == nullptr) continue;
    std::size_t end = line_end(*e);
    if (end == 0) {
      p = put_field(p, field_of(*e));
      continue;
    }
    // Lines as they go out, one after the other in the map's bytes as in
    // the order: one copy for the lot, whose only CRs and LFs must be the
    // line ends; else they are written one by one.
    const std::size_t first = k;
    const char* from = base + e->name.off;
    while (k + 1 < n) {
      const Entry* next = at(k + 1);
      if (next == nullptr || next->name.off != end) break;
      const std::size_t next_end = line_end(*next);
      if (next_end == 0) break;
      end = next_end;
      ++k;
    }
    const auto len = static_cast<std::size_t>(base + end - from);
#if defined(__SSE2__)
    if (k == first && len >= 8 && len <= 32) {
      // One short line, as most are when names are not in the map's order.
      p = copy_one_line(p, from, len) ? p + len : put_field(p, field_of(*e));
      continue;
    }
#endif
    if (copy_counting_line_ends(p, from, len) == 2 * (k - first + 1)) {
      p += len;
      continue;
    }
    for (std::size_t j = first; j <= k; ++j) p = put_field(p, field_of(*at(j)));
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

namespace {

// Trivial, so the array on the stack costs no initialisation.
struct Keyed {
  std::uint64_t prefix;
  std::uint32_t index;
};

// The first eight bytes of the entry's name, big-endian and zero-padded
// (comparing these orders names as their bytes do, unless they are equal),
// for an entry of the map whose bytes start at base.
template <class E>
[[gnu::always_inline]] inline std::uint64_t key_of(const char* base, const E& e) {
  return order_key(e.id, base + e.name.off, e.name.len);
}

#if defined(__SSE2__)
// Copies one line of 18 bytes or more, sixteen at a time, and tells whether
// its only CR and LF are the two at its end.
[[gnu::always_inline]] inline bool copy_long_line(char* to, const char* from, std::size_t n) {
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  __m128i acc = _mm_setzero_si128();
  auto step = [&](std::size_t at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), x);
    return x;
  };
  // Every byte before the line end is looked at; the last sixteen of them
  // again where they overlap, then the sixteen that end the line.
  const std::size_t body = n - 2;
  for (std::size_t i = 0; i + 16 <= body; i += 16) {
    const __m128i x = step(i);
    acc = _mm_or_si128(acc, _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)));
  }
  const __m128i x = step(body - 16);
  acc = _mm_or_si128(acc, _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)));
  step(n - 16);
  return _mm_movemask_epi8(acc) == 0;
}
#endif

// Visits the names of a small map (up to kSmallSorted, no index) in
// ascending byte order, with their places in the map: the well-known ones
// of `known` come in order from that set (their numbers order them), each
// found through a table of places filled in one pass; every other name is
// visited too, the few of them sorted among themselves by insertion and
// merged in. Equal prefixes (names of eight bytes in common) are settled by
// the names.
constexpr std::size_t kSmallSorted = 32;

template <class E, class F>
void for_each_sorted_small(const E* entries, std::size_t n, const char* base, const WellKnownSet& known, F&& visit) {
  std::uint8_t place[kWellKnownCount + 1];  // read only for present names
  Keyed others[kSmallSorted];
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (entries[i].id != 0)
      place[entries[i].id] = static_cast<std::uint8_t>(i);
    else
      others[m++] = Keyed{key_of(base, entries[i]), static_cast<std::uint32_t>(i)};
  }
  auto less = [base, entries](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return entry_before(base, entries[a.index], entries[b.index]);
  };
  for (std::size_t i = 1; i < m; ++i) {
    Keyed k = others[i];
    std::size_t j = i;
    for (; j > 0 && less(k, others[j - 1]); --j) others[j] = others[j - 1];
    others[j] = k;
  }
  std::size_t o = 0;
  for (unsigned w = 0; w < 2; ++w)
    for (std::uint64_t bits = known.word(w); bits != 0; bits &= bits - 1) {
      const unsigned id = w * 64 + static_cast<unsigned>(std::countr_zero(bits));
      if (o < m) {
        const Keyed k{kKnownKeys[id], place[id]};
        while (o < m && less(others[o], k)) visit(others[o++].index);
      }
      visit(std::uint32_t{place[id]});
    }
  while (o < m) visit(others[o++].index);
}

// The lines of a small map's names in order, written in the same walk. A
// line that lies in the map's bytes as it goes out ("Name: value\r\n")
// leaves with one copy, whose only CR and LF must be its end; any other is
// written piece by piece.
template <class E>
char* put_sorted_small(char* p, const HeaderMap& h, const E* entries, std::size_t n, const char* base,
                       std::size_t size, const WellKnownSet& known) {
  auto put = [&h, base, size](char* to, const E& e) {
#if defined(__SSE2__)
    const std::size_t name_end = std::size_t{e.name.off} + e.name.len, end = std::size_t{e.first.off} + e.first.len + 2;
    if constexpr (std::endian::native == std::endian::little) {
      if (e.count == 1 && e.first.off == name_end + 2 && end <= size) {
        std::uint16_t sep, eol;
        std::memcpy(&sep, base + name_end, 2);
        std::memcpy(&eol, base + end - 2, 2);
        constexpr std::uint16_t kSep = ':' | (' ' << 8), kEol = '\r' | ('\n' << 8);
        const std::size_t len = end - e.name.off;
        if (sep == kSep && eol == kEol && len >= 8 &&
            (len <= 32 ? copy_one_line(to, base + e.name.off, len) : copy_long_line(to, base + e.name.off, len)))
          return to + len;
      }
    }
#else
    (void)size;
#endif
    return put_field(to, HeaderMap::Field{std::string_view(base + e.name.off, e.name.len), HeaderMap::Values{&h, e},
                                          static_cast<WellKnown>(e.id)});
  };
  for_each_sorted_small(entries, n, base, known, [&](std::uint32_t i) { p = put(p, entries[i]); });
  return p;
}

}  // namespace

void append_sorted_lines(std::string& out, const HeaderMap& h, const HeaderMap::SortedOrder& order) {
  h.write_lines<false>(out, order.data(), order.size(), {});
}

void append_header_lines(std::string& out, const HeaderMap& h) {
  // Names already in order are written as they are.
  if (h.in_order_) {
    h.write_lines<true>(out, nullptr, h.entries_.size(), {});
    return;
  }
  HeaderMap::SortedOrder order(h);
  append_sorted_lines(out, h, order);
}

void append_header_lines_except(std::string& out, const HeaderMap& h, const WellKnownSet& skip) {
  // Every name left out (a request with no field but those its head
  // writes itself): nothing to write.
  const WellKnownSet left_out = h.known_ & skip;
  std::size_t n_left_out = 0;  // a few bits at most: counted one by one
  for (unsigned w = 0; w < 2; ++w)
    for (std::uint64_t bits = left_out.word(w); bits != 0; bits &= bits - 1) ++n_left_out;
  if (h.entries_.size() == n_left_out) return;
  if (h.in_order_) {
    h.write_lines<true>(out, nullptr, h.entries_.size(), skip);
    return;
  }
  if (h.index_.empty() && h.entries_.size() <= kSmallSorted) {
    // The usual head: put in order and written in one walk, into room
    // sized as write_lines sizes it.
    const std::size_t start = out.size();
    out.resize(start + line_bound(h.entries_.data(), h.entries_.size(), h.arena_.size(), h.values_.empty()));
    char* end = put_sorted_small(out.data() + start, h, h.entries_.data(), h.entries_.size(), h.arena_.data(),
                                 h.arena_.size(), WellKnownSet::difference(h.known_, skip));
    out.resize(static_cast<std::size_t>(end - out.data()));
    return;
  }
  HeaderMap::SortedOrder order(h, skip);
  append_sorted_lines(out, h, order);
}

// --- the sorted order ----------------------------------------------------------

HeaderMap::SortedOrder::SortedOrder(const HeaderMap& h) : SortedOrder(h, WellKnownSet{}) {}

// Names to leave out are dropped; the rest sorted unless they already are.
// The usual head (up to kSmall names): the well-known names come in order
// from the set of those present (their numbers order them), each found
// through a table of places filled in one pass; the few other names are
// sorted among themselves and merged in. A head's names are few, and often
// nearly in order: up to kSmall of them are put in order by insertion.
// Equal prefixes (names of eight bytes in common) are settled by the names.
HeaderMap::SortedOrder::SortedOrder(const HeaderMap& h, const WellKnownSet& skip) : n_(h.entries_.size()) {
  if (n_ > kSmall) {
    big_.resize(n_);
    p_ = big_.data();
  }
  const Entry* entries = h.entries_.data();
  const char* base = h.arena_.data();
  const bool any_skip = h.has_any(skip);
  if (h.in_order_) {
    for (std::size_t i = 0; i < n_; ++i) p_[i] = static_cast<std::uint32_t>(i);
    if (any_skip)
      for (std::size_t i = 0; i < n_; ++i)
        if (entries[i].id != 0 && skip.has(static_cast<WellKnown>(entries[i].id))) p_[i] = kDropped;
    return;
  }
  if (n_ <= kSmall) {
    // The usual head: well-known names by number, the others merged in.
    static_assert(kSmall == kSmallSorted);
    const WellKnownSet known = any_skip ? WellKnownSet::difference(h.known_, skip) : h.known_;
    std::size_t out = 0;
    for_each_sorted_small(entries, n_, base, known, [&](std::uint32_t i) { p_[out++] = i; });
    n_ = out;
    return;
  }
  Keyed small[kSmall];
  std::vector<Keyed> big;
  Keyed* keys = small;
  if (n_ > kSmall) {
    big.resize(n_);
    keys = big.data();
  }
  std::size_t m = 0;
  for (std::size_t i = 0; i < n_; ++i) {
    if (any_skip && entries[i].id != 0 && skip.has(static_cast<WellKnown>(entries[i].id))) continue;
    keys[m++] = Keyed{key_of(base, entries[i]), static_cast<std::uint32_t>(i)};
  }
  auto less = [base, entries](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return entry_before(base, entries[a.index], entries[b.index]);
  };
  if (m <= kSmall) {
    for (std::size_t i = 1; i < m; ++i) {
      Keyed k = keys[i];
      std::size_t j = i;
      for (; j > 0 && less(k, keys[j - 1]); --j) keys[j] = keys[j - 1];
      keys[j] = k;
    }
  } else {
    std::sort(keys, keys + m, less);
  }
  for (std::size_t i = 0; i < m; ++i) p_[i] = keys[i].index;
  n_ = m;
}

std::vector<HeaderMap::Field> HeaderMap::sorted() const {
  SortedOrder order(*this);
  std::vector<Field> out;
  out.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) out.push_back(field(order[k]));
  return out;
}

}  // namespace ug::http
