#pragma once
// The canonical form of header names, inline for the header code of src/http
// (well_known.cpp, header_map.cpp, header_writers.cpp): the perfect hash that
// recognises a well-known name in any letter case, the byte-by-byte
// canonical pass for any other name, and the word loads and stores that move
// short names.
//
// May touch: http/tokens.hpp and http/well_known.hpp; nothing else. Include
// it from those .cpp files only, never from a header: everything here is
// file-local (an anonymous namespace), so each of them compiles it in as
// its own, and the hot paths inline it.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "http/tokens.hpp"
#include "http/well_known.hpp"

namespace ug::http {

namespace {

// One table for the canonical pass, 256 entries for a byte that is lowered
// and 256 for one that is raised (the first, and one after "-"). Each entry:
// the byte to write in the low 8 bits, 0x100 when the byte is no token
// character, 0x200 when the next byte is raised (this one is "-"), so
// (entry >> 1) & 0x100 selects the half for the next byte.
constexpr std::array<std::uint16_t, 512> make_canon_table() {
  std::array<std::uint16_t, 512> t{};
  for (int half = 0; half < 2; ++half)
    for (int c = 0; c < 256; ++c) {
      unsigned out = detail::kCaseTable[half * 256 + c];
      if (!detail::kTokenTable[c]) out |= 0x100;
      if (c == '-') out |= 0x200;
      t[half * 256 + c] = static_cast<std::uint16_t>(out);
    }
  return t;
}
constexpr auto kCanonTable = make_canon_table();

// The canonical form byte by byte: one pass maps the case and checks the
// bytes; the rare non-token name is copied over afterwards. Returns whether
// the name is made of token characters.
[[maybe_unused]] bool canonical_bytes(const unsigned char* in, std::size_t n, char* out) {
  unsigned bad = 0;
  unsigned half = 256;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < n; ++i) {
    unsigned e = kCanonTable[half + in[i]];
    out[i] = static_cast<char>(e);
    bad |= e;
    half = (e >> 1) & 0x100;
  }
  if ((bad & 0x100) != 0) {
    std::memcpy(out, in, n);
    return false;
  }
  return true;
}

// Well-known names, the most of most heads: found by their first eight
// bytes and length, compared and written a word at a time.
constexpr std::string_view kKnownNames[] = {
    "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Accept-Ranges",
    "Access-Control-Allow-Origin", "Age", "Allow", "Authorization", "Cache-Control", "Connection",
    "Content-Disposition", "Content-Encoding", "Content-Language", "Content-Length", "Content-Location",
    "Content-Range", "Content-Security-Policy", "Content-Type", "Cookie", "Date", "Dnt", "Etag", "Expect",
    "Expires", "Forwarded", "From", "Host", "If-Match", "If-Modified-Since", "If-None-Match", "If-Range",
    "If-Unmodified-Since", "Keep-Alive", "Last-Modified", "Link", "Location", "Origin", "Pragma",
    "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection", "Range", "Referer", "Retry-After",
    "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Sec-Fetch-User", "Server", "Set-Cookie",
    "Strict-Transport-Security", "Te", "Trailer", "Transfer-Encoding", "Upgrade", "Upgrade-Insecure-Requests",
    "User-Agent", "Vary", "Via", "Www-Authenticate", "X-Content-Type-Options", "X-Forwarded-For",
    "X-Forwarded-Host", "X-Forwarded-Proto", "X-Frame-Options", "X-Real-Ip", "X-Requested-With",
};

// A name of up to 32 bytes as little-endian words: a shorter name than 8
// bytes is one zero-padded word; a longer one is its first eight bytes, its
// last eight (overlapping), and for more than 16 bytes the words at 8 and 16
// in between (a word reaching past the end is covered by the last).
constexpr std::size_t kMaxKnown = 32;

static_assert(std::size(kKnownNames) == kWellKnownCount);
constexpr bool known_names_ascending() {
  for (std::size_t i = 1; i < std::size(kKnownNames); ++i)
    if (!(kKnownNames[i - 1] < kKnownNames[i])) return false;
  return true;
}
// A name's number orders it among the others.
static_assert(known_names_ascending());
static_assert(kKnownNames[static_cast<std::size_t>(WellKnown::connection) - 1] == "Connection");
static_assert(kKnownNames[static_cast<std::size_t>(WellKnown::x_requested_with) - 1] == "X-Requested-With");

struct Known {
  std::uint8_t len = 0;  // 0: an empty slot
  std::uint8_t id = 0;   // the WellKnown number
  std::uint64_t word[4] = {};     // first, at 8, at 16, last
  std::uint64_t exact[4] = {};    // 0xff in every byte that is no letter, 0xdf in a letter
};

constexpr std::uint64_t kFoldBits = 0x2020202020202020ull;
constexpr std::size_t kKnownSlots = 256;
// From the first and the last word and the length, the letters' case
// folded: a perfect hash of the well-known names (the multiplier was picked
// so that no two of them share a slot, which make_known() checks), so a
// lookup compares one candidate.
constexpr std::size_t known_slot(std::uint64_t first, std::uint64_t last, std::size_t n) {
  return static_cast<std::size_t>((((first | kFoldBits) ^ ((last | kFoldBits) >> 7) ^ n) * 0x458e1241f1684591ull) >> 56);
}

constexpr std::array<Known, kKnownSlots> make_known() {
  std::array<Known, kKnownSlots> t{};
  for (std::size_t id = 1; id <= std::size(kKnownNames); ++id) {
    const std::string_view name = kKnownNames[id - 1];
    Known k;
    const std::size_t n = name.size();
    k.len = static_cast<std::uint8_t>(n);
    k.id = static_cast<std::uint8_t>(id);
    auto put = [&](std::size_t j, std::size_t at) {
      for (std::size_t i = 0; i < 8 && at + i < n; ++i) {
        auto c = static_cast<unsigned char>(name[at + i]);
        k.word[j] |= std::uint64_t{c} << (8 * i);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) k.exact[j] |= std::uint64_t{0x20} << (8 * i);
      }
    };
    if (n < 8) {
      put(0, 0);
      put(3, 0);
    } else {
      put(0, 0);
      if (n > 16) put(1, 8);
      if (n > 24) put(2, 16);
      put(3, n - 8);
    }
    for (auto& m : k.exact) m = ~m;
    const std::size_t s = known_slot(k.word[0], k.word[3], n);
    // Two names in one slot: no constant table, so the build fails here.
    if (t[s].len != 0) throw "well-known names share a slot";
    t[s] = k;
  }
  return t;
}
constexpr auto kKnown = make_known();

// The first word of a name shorter than 8 bytes, read without touching a
// byte past its end.
[[maybe_unused]] std::uint64_t load_short(const unsigned char* in, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, in, 4);
    std::memcpy(&hi, in + n - 4, 4);
    return lo | (std::uint64_t{hi} << (8 * (n - 4)));
  }
  if (n >= 2) {
    std::uint16_t lo, hi;
    std::memcpy(&lo, in, 2);
    std::memcpy(&hi, in + n - 2, 2);
    return lo | (std::uint64_t{hi} << (8 * (n - 2)));
  }
  return in[0];
}

// The first eight bytes of a name, big-endian, zero-padded.
[[maybe_unused]] std::uint64_t sort_key(const unsigned char* in, std::size_t n) {
  std::uint64_t k;
  if (n >= 8) {
    std::memcpy(&k, in, 8);
  } else {
    k = n == 0 ? 0 : load_short(in, n);
  }
  if constexpr (std::endian::native == std::endian::little) k = __builtin_bswap64(k);
  return k;
}

[[maybe_unused]] void store_short(char* out, std::size_t n, std::uint64_t w) {
  if (n >= 4) {
    auto lo = static_cast<std::uint32_t>(w), hi = static_cast<std::uint32_t>(w >> (8 * (n - 4)));
    std::memcpy(out, &lo, 4);
    std::memcpy(out + n - 4, &hi, 4);
  } else if (n >= 2) {
    auto lo = static_cast<std::uint16_t>(w), hi = static_cast<std::uint16_t>(w >> (8 * (n - 2)));
    std::memcpy(out, &lo, 2);
    std::memcpy(out + n - 2, &hi, 2);
  } else {
    out[0] = static_cast<char>(w);
  }
}

// A well-known name in any letter case: its canonical form written to out,
// its number returned (0 for any other name). Other bytes than letters must
// be the name's own.
inline unsigned canonical_known(const unsigned char* in, std::size_t n, char* out) {
  if constexpr (std::endian::native != std::endian::little) return 0;
  if (n - 1 >= kMaxKnown) return 0;  // empty or too long
  std::uint64_t first, last;
  if (n < 8) {
    first = last = load_short(in, n);
  } else {
    std::memcpy(&first, in, 8);
    std::memcpy(&last, in + n - 8, 8);
  }
  // The one name that can be this one: its length and its bytes (letters
  // in either case) must match.
  const Known& k = kKnown[known_slot(first, last, n)];
  if (k.len != n) return 0;
  std::uint64_t diff = ((first ^ k.word[0]) & k.exact[0]) | ((last ^ k.word[3]) & k.exact[3]);
  if (n > 16) {
    std::uint64_t mid1;
    std::memcpy(&mid1, in + 8, 8);
    diff |= (mid1 ^ k.word[1]) & k.exact[1];
    if (n > 24) {
      std::uint64_t mid2;
      std::memcpy(&mid2, in + 16, 8);
      diff |= (mid2 ^ k.word[2]) & k.exact[2];
    }
  }
  if (diff != 0) return 0;
  if (n < 8) {
    store_short(out, n, k.word[0]);
  } else {
    std::memcpy(out, &k.word[0], 8);
    if (n > 16) std::memcpy(out + 8, &k.word[1], 8);
    if (n > 24) std::memcpy(out + 16, &k.word[2], 8);
    std::memcpy(out + n - 8, &k.word[3], 8);
  }
  return k.id;
}

// The first eight bytes of every well-known name, as sort_key() has them.
constexpr std::array<std::uint64_t, kWellKnownCount + 1> make_known_keys() {
  std::array<std::uint64_t, kWellKnownCount + 1> t{};
  for (std::size_t id = 1; id <= kWellKnownCount; ++id) {
    std::string_view name = kKnownNames[id - 1];
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < 8; ++i)
      k = (k << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    t[id] = k;
  }
  return t;
}
constexpr auto kKnownKeys = make_known_keys();

// The canonical form of a well-known name ("" for none), inline.
inline std::string_view known_name(WellKnown k) {
  const auto i = static_cast<std::size_t>(k);
  if (i == 0 || i > kWellKnownCount) return {};
  return kKnownNames[i - 1];
}

// The first eight bytes of a name as sort_key() has them (comparing these
// orders names as their bytes do, unless they are equal), for a well-known
// name (id != 0) from the table.
inline std::uint64_t order_key(unsigned id, const char* name, std::size_t n) {
  if (id != 0) return kKnownKeys[id];
  return sort_key(reinterpret_cast<const unsigned char*>(name), n);
}

// Whether entry a's name, in ascending byte order, comes before entry b's,
// for the entries of a map whose bytes start at base. File-local in each of
// its users, so that a sort's many calls of it cost no more than a local
// call.
template <class E>
bool entry_before(const char* base, const E& a, const E& b) {
  // Numbers of well-known names are in the names' order.
  if (a.id != 0 && b.id != 0) return a.id < b.id;
  const std::uint64_t ka = order_key(a.id, base + a.name.off, a.name.len);
  const std::uint64_t kb = order_key(b.id, base + b.name.off, b.name.len);
  if (ka != kb) return ka < kb;
  return std::string_view(base + a.name.off, a.name.len) < std::string_view(base + b.name.off, b.name.len);
}

// Writes the canonical form of name to out, which must not overlap it: the
// name unchanged when it holds a non-token byte. Returns whether the name is
// made of token characters; id: its WellKnown number, or 0.
[[gnu::always_inline]] inline bool canonical_into(std::string_view name, char* out, unsigned& id) {
  const auto* in = reinterpret_cast<const unsigned char*>(name.data());
  id = canonical_known(in, name.size(), out);
  if (id != 0) return true;
  return canonical_bytes(in, name.size(), out);
}

// Eight bytes from anywhere.
[[maybe_unused]] std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Copies a name (up to 32 bytes in a few overlapping moves).
[[gnu::always_inline]] inline void copy_name(char* to, const char* from, std::size_t n) {
  if (n >= 8 && n <= 32) {
    std::uint64_t a = load8(from), b = load8(from + n - 8);
    if (n > 16) {
      std::uint64_t c = load8(from + 8), d = load8(from + n - 16);
      std::memcpy(to + 8, &c, 8);
      std::memcpy(to + n - 16, &d, 8);
    }
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n != 0) {
    store_short(to, n, load_short(reinterpret_cast<const unsigned char*>(from), n));
  }
}

}  // namespace

}  // namespace ug::http
