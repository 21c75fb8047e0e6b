#include "http/header_map.hpp"

#include "http/list.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ug::http {

namespace {

constexpr std::array<bool, 256> make_table(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr std::array<bool, 256> kTokenTableB = make_table("!#$%&'*+-.^_`|~");
// As bytes, so the token check can be a branch-free AND over a name.
constexpr std::array<unsigned char, 256> to_bytes(const std::array<bool, 256>& b) {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = b[c];
  return t;
}
constexpr auto kTokenTable = to_bytes(kTokenTableB);
constexpr auto kHostTable = make_table("!$%&'()*+,-.:;=[]_~");

constexpr std::array<unsigned char, 512> make_case_table() {
  std::array<unsigned char, 512> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    t[256 + c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return t;
}
constexpr auto kCaseTable = make_case_table();

constexpr std::array<bool, 256> kSpaceByte = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\r'] = t['\n'] = true;
  return t;
}();
// A value that trimming for a line leaves as it is: empty, or neither end a
// blank, tab, CR or LF.
inline bool ends_clean(const char* v, std::size_t n) {
  return n == 0 || (!kSpaceByte[static_cast<unsigned char>(v[0])] && !kSpaceByte[static_cast<unsigned char>(v[n - 1])]);
}

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// One table for the canonical pass, 256 entries for a byte that is lowered
// and 256 for one that is raised (the first, and one after "-"). Each entry:
// the byte to write in the low 8 bits, 0x100 when the byte is no token
// character, 0x200 when the next byte is raised (this one is "-"), so
// (entry >> 1) & 0x100 selects the half for the next byte.
constexpr std::array<std::uint16_t, 512> make_canon_table() {
  std::array<std::uint16_t, 512> t{};
  for (int half = 0; half < 2; ++half)
    for (int c = 0; c < 256; ++c) {
      unsigned out = kCaseTable[half * 256 + c];
      if (!kTokenTable[c]) out |= 0x100;
      if (c == '-') out |= 0x200;
      t[half * 256 + c] = static_cast<std::uint16_t>(out);
    }
  return t;
}
constexpr auto kCanonTable = make_canon_table();

// The canonical form byte by byte: one pass maps the case and checks the
// bytes; the rare non-token name is copied over afterwards. Returns whether
// the name is made of token characters.
bool canonical_bytes(const unsigned char* in, std::size_t n, char* out) {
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
std::uint64_t load_short(const unsigned char* in, std::size_t n) {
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
std::uint64_t sort_key(const unsigned char* in, std::size_t n) {
  std::uint64_t k;
  if (n >= 8) {
    std::memcpy(&k, in, 8);
  } else {
    k = n == 0 ? 0 : load_short(in, n);
  }
  if constexpr (std::endian::native == std::endian::little) k = __builtin_bswap64(k);
  return k;
}

void store_short(char* out, std::size_t n, std::uint64_t w) {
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

// Writes the canonical form of name to out, which must not overlap it: the
// name unchanged when it holds a non-token byte. Returns whether the name is
// made of token characters; id: its WellKnown number, or 0.
[[gnu::always_inline]] inline bool canonical_into(std::string_view name, char* out, unsigned& id) {
  const auto* in = reinterpret_cast<const unsigned char*>(name.data());
  id = canonical_known(in, name.size(), out);
  if (id != 0) return true;
  return canonical_bytes(in, name.size(), out);
}


// Equal bytes, for names (short): a few word compares in place of a call.
template <class T>
bool same_word(const void* a, const void* b) {
  T x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x == y;
}
bool same_bytes(const void* a, const void* b, std::size_t n) {
  const auto* p = static_cast<const char*>(a);
  const auto* q = static_cast<const char*>(b);
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8)
      if (!same_word<std::uint64_t>(p + i, q + i)) return false;
    return same_word<std::uint64_t>(p + n - 8, q + n - 8);
  }
  if (n >= 4) return same_word<std::uint32_t>(p, q) && same_word<std::uint32_t>(p + n - 4, q + n - 4);
  if (n >= 2) return same_word<std::uint16_t>(p, q) && same_word<std::uint16_t>(p + n - 2, q + n - 2);
  return n == 0 || *p == *q;
}

// Equal ignoring ASCII case, and no byte of 128 or more in the piece.
bool token_equal(std::string_view piece, std::string_view token) {
  if (piece.size() != token.size()) return false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (static_cast<unsigned char>(piece[i]) >= 0x80) return false;
    if (lower(piece[i]) != lower(token[i])) return false;
  }
  return true;
}

bool is_token_boundary(char c) { return c == ' ' || c == '\t' || c == ','; }

}  // namespace

bool is_token_char(unsigned char c) { return kTokenTable[c]; }

namespace detail {
const unsigned char kTokenChars[256] = {
#define UG_T(c) kTokenTable[c]
#define UG_T8(c) UG_T(c), UG_T(c + 1), UG_T(c + 2), UG_T(c + 3), UG_T(c + 4), UG_T(c + 5), UG_T(c + 6), UG_T(c + 7)
#define UG_T64(c) UG_T8(c), UG_T8(c + 8), UG_T8(c + 16), UG_T8(c + 24), UG_T8(c + 32), UG_T8(c + 40), UG_T8(c + 48), UG_T8(c + 56)
    UG_T64(0), UG_T64(64), UG_T64(128), UG_T64(192)
#undef UG_T64
#undef UG_T8
#undef UG_T
};
}  // namespace detail
namespace detail {
const bool kHostChars[256] = {
#define UG_H(c) kHostTable[c]
#define UG_H8(c) UG_H(c), UG_H(c + 1), UG_H(c + 2), UG_H(c + 3), UG_H(c + 4), UG_H(c + 5), UG_H(c + 6), UG_H(c + 7)
#define UG_H64(c) UG_H8(c), UG_H8(c + 8), UG_H8(c + 16), UG_H8(c + 24), UG_H8(c + 32), UG_H8(c + 40), UG_H8(c + 48), UG_H8(c + 56)
    UG_H64(0), UG_H64(64), UG_H64(128), UG_H64(192)
#undef UG_H64
#undef UG_H8
#undef UG_H
};
}  // namespace detail

std::string canonical_key(std::string_view name) {
  std::string s(name);
  unsigned id;
  canonical_into(name, s.data(), id);
  return s;
}

std::string_view well_known_name(WellKnown k) {
  const auto i = static_cast<std::size_t>(k);
  if (i == 0 || i > kWellKnownCount) return {};
  return kKnownNames[i - 1];
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}



// --- HeaderMap -------------------------------------------------------------

std::string_view HeaderMap::Values::operator[](std::size_t i) const {
  auto it = begin();
  for (; i > 0 && it != end(); --i) ++it;
  return it == end() ? std::string_view{} : *it;
}

HeaderMap::HeaderMap(const HeaderMap& o) { copy_from(o); }

void HeaderMap::drop_values(const Entry& e) {
  if (e.count == 0) return;
  dead_bytes_ += e.first.len;
  for (auto i = e.more; i != kNone; i = values_[i].next) {
    dead_bytes_ += values_[i].text.len;
    ++dead_values_;
  }
}

HeaderMap& HeaderMap::operator=(const HeaderMap& o) {
  if (this != &o) {
    clear();
    copy_from(o);
  }
  return *this;
}

void HeaderMap::copy_from(const HeaderMap& o) {
  static_assert(std::is_trivial_v<Entry> && std::is_trivial_v<Value>, "copied as blocks");
  if (o.entries_.empty()) return;  // an empty copy needs no storage
  names_ |= o.names_;
  known_ = o.known_;
  in_order_ = o.in_order_;
  odd_names_ = odd_names_ || o.odd_names_;
  const std::size_t bytes = o.arena_.size() - o.dead_bytes_, nvalues = o.values_.size() - o.dead_values_;
  // Room for the few names a copy usually gets next (forwarding headers), so
  // those do not regrow it.
  constexpr std::size_t kSpareNames = 4, kSpareBytes = 128;
  if (2 * bytes >= o.arena_.size() && 2 * nvalues >= o.values_.size()) {
    // Little garbage (a removed Host, a replaced value): three block copies.
    arena_.reserve(o.arena_.size() + kSpareBytes);
    arena_.assign(o.arena_.data(), o.arena_.size());
    entries_.reserve(o.entries_.size() + kSpareNames);
    entries_.assign(o.entries_.data(), o.entries_.size());
    // Most names have one value, held in their entry: often nothing here.
    if (!o.values_.empty()) values_.reserve(o.values_.size() + kSpareNames);
    values_.assign(o.values_.data(), o.values_.size());
    // A small map has no index (this one has none after clear()).
    if (!o.index_.empty() || !index_.empty()) index_ = o.index_;
    hashed_ = o.hashed_;
    dead_bytes_ = o.dead_bytes_;
    dead_values_ = o.dead_values_;
    return;
  }
  // Mostly garbage: rebuild with the live bytes only.
  arena_.reserve(bytes + kSpareBytes);
  entries_.reserve(o.entries_.size() + kSpareNames);
  if (nvalues != 0) values_.reserve(nvalues);
  for (const auto& oe : o.entries_) {
    Entry e = oe;
    e.name = store(o.text(oe.name));
    e.more = e.tail = kNone;
    e.count = 0;
    for (std::string_view v : Values{&o, oe}) append_value(e, v);
    entries_.push_back(e);
  }
  // The entries keep their places, so the index still fits them.
  index_ = o.index_;
  hashed_ = o.hashed_;
}

void HeaderMap::reserve(std::size_t names, std::size_t bytes) {
  // Further values of a name (few heads have any) get their room when one
  // comes.
  entries_.reserve(names);
  arena_.reserve(bytes);
}

void HeaderMap::Arena::assign(const char* p, std::size_t n) {
  // Nothing to keep: a block of the needed size.
  size_ = 0;
  if (n > b_.capacity()) {
    b_.release();
    b_.reserve(n, 0);
  }
  if (n != 0) std::memcpy(b_.data(), p, n);
  size_ = n;
}

HeaderMap::Ref HeaderMap::store(std::string_view bytes) {
  Ref r{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(bytes.size())};
  if (bytes.empty()) return r;
  if (owns(bytes)) {
    // The bytes are our own (a value of this map handed back in): keep their
    // offset across a possible reallocation.
    auto off = static_cast<std::size_t>(bytes.data() - arena_.data());
    char* to = arena_.room(bytes.size());
    std::memcpy(to, arena_.data() + off, bytes.size());
  } else {
    std::memcpy(arena_.room(bytes.size()), bytes.data(), bytes.size());
  }
  arena_.commit(bytes.size());
  return r;
}

inline void HeaderMap::link_value(Entry& e, Ref r) {
  if (e.count != 0) {
    auto idx = static_cast<std::uint32_t>(values_.size());
    values_.push_back(Value{r, kNone});
    if (e.tail == kNone)
      e.more = idx;
    else
      values_[e.tail].next = idx;
    e.tail = idx;
  } else {
    e.first = r;
  }
  ++e.count;
}

void HeaderMap::append_value(Entry& e, std::string_view value) { link_value(e, store(value)); }

std::uint32_t HeaderMap::name_hash(const char* p, std::size_t n) {
  // Eight bytes at a time, each with its 0x20 bit set, so the two cases of a
  // letter hash alike (other bytes that differ only in that bit collide,
  // which the comparison after the hash sorts out).
  constexpr std::uint64_t kFold = 0x2020202020202020ull, kMul = 0x9e3779b97f4a7c15ull;
  std::uint64_t h = (n + 1) * kMul;
  while (n >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    h = (h ^ (x | kFold)) * kMul;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n != 0) {
    std::uint64_t x = 0;
    std::memcpy(&x, p, n);
    h = (h ^ (x | kFold)) * kMul;
  }
  h ^= h >> 29;
  h *= kMul;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
}

inline bool HeaderMap::name_matches(const Entry& e, const char* p, std::size_t n, int& token) const {
  // Stored names are canonical, and canonicalising is idempotent, so a name
  // of the same bytes matches at once. A token differing only in case
  // canonicalises to the same name (the rule looks at letters, not their
  // case); a non-token name is kept as it is and matches only itself. This
  // saves building the canonical form of every key looked up.
  if (e.name.len != n) return false;
  if (n == 0) return true;
  const auto* s = reinterpret_cast<const unsigned char*>(arena_.data() + e.name.off);
  const auto* q = reinterpret_cast<const unsigned char*>(p);
  if (kCaseTable[s[0]] != kCaseTable[q[0]]) return false;
  if (same_bytes(s, q, n)) return true;
  for (std::size_t k = 1; k < n; ++k)
    if (kCaseTable[s[k]] != kCaseTable[q[k]]) return false;
  if (token < 0) token = is_token({p, n}) ? 1 : 0;
  return token == 1;
}

inline std::size_t HeaderMap::push_entry(Ref name, std::uint32_t h, unsigned id) {
  // The name's bytes are in place (perhaps not yet committed to the arena).
  names_ |= name_bit(arena_.data() + name.off, name.len);
  Entry e;
  e.name = name;
  e.first = Ref{0, 0};
  e.more = e.tail = kNone;
  e.count = 0;
  e.hash = h;
  e.id = static_cast<std::uint8_t>(id);
  if (id != 0) known_.add(static_cast<WellKnown>(id));
  if (in_order_ && !entries_.empty() && !entry_less(entries_.back(), e)) in_order_ = false;
  entries_.push_back(e);
  if (entries_.size() > kIndexFrom) index_last_entry();
  return entries_.size() - 1;
}

std::ptrdiff_t HeaderMap::find_indexed_exact(const char* p, std::size_t n, std::uint32_t h) const {
  const char* base = arena_.data();
  const std::size_t mask = index_.size() - 1;
  for (std::size_t k = h & mask;; k = (k + 1) & mask) {
    const std::uint64_t slot = index_[k];
    if (slot == 0) return -1;
    if ((slot >> 32) != h) continue;
    const auto i = static_cast<std::uint32_t>(slot) - 1;
    const Entry& e = entries_[i];
    if (e.name.len == n && same_bytes(base + e.name.off, p, n)) return static_cast<std::ptrdiff_t>(i);
  }
}

inline std::ptrdiff_t HeaderMap::find_exact(const char* p, std::size_t n, std::uint32_t& h) const {
  if (!index_.empty()) {
    h = name_hash(p, n);
    return find_indexed_exact(p, n, h);
  }
  if ((names_ & name_bit(p, n)) == 0) return -1;
  const char* base = arena_.data();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Ref& r = entries_[i].name;
    // Canonical names of one length mostly differ in their first letter.
    if (r.len == n && (n == 0 || (base[r.off] == p[0] && same_bytes(base + r.off, p, n))))
      return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::ptrdiff_t HeaderMap::find_present(WellKnown k) const {
  if (!index_.empty()) return find_slow(well_known_name(k));
  const auto id = static_cast<std::uint8_t>(k);
  const Entry* e = entries_.data();
  for (std::size_t i = 0, n = entries_.size(); i < n; ++i)
    if (e[i].id == id) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

std::ptrdiff_t HeaderMap::find_slow(std::string_view name) const {
  const char* p = name.data();
  const std::size_t n = name.size();
  int token = -1;  // the key is a token: not yet known
  if (!index_.empty()) {
    const std::uint32_t h = name_hash(p, n);
    const std::size_t mask = index_.size() - 1;
    for (std::size_t k = h & mask;; k = (k + 1) & mask) {
      const std::uint64_t slot = index_[k];
      if (slot == 0) return -1;
      if ((slot >> 32) != h) continue;
      const auto i = static_cast<std::uint32_t>(slot) - 1;
      if (name_matches(entries_[i], p, n, token)) return static_cast<std::ptrdiff_t>(i);
    }
  }
  // A well-known name in any case is found by its number.
  char canonical[kMaxKnown];
  if (unsigned id = canonical_known(reinterpret_cast<const unsigned char*>(p), n, canonical); id != 0)
    return find(static_cast<WellKnown>(id));
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name.len == n && name_matches(entries_[i], p, n, token)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void HeaderMap::index_insert(std::uint32_t i) {
  const std::size_t mask = index_.size() - 1;
  const std::uint32_t h = entries_[i].hash;
  std::size_t k = h & mask;
  while (index_[k] != 0) k = (k + 1) & mask;
  index_[k] = (std::uint64_t{h} << 32) | (i + 1);
}

void HeaderMap::rebuild_index() {
  const std::size_t n = entries_.size();
  if (n <= kIndexFrom) {
    index_.clear();
    return;
  }
  // At most half full, between a quarter and a half after building;
  // rebuilt once half full, so the cost of building is spread over as many
  // new names as it covers. Hashes already known are kept.
  index_.assign(std::bit_ceil(2 * n + 1), 0);
  for (std::size_t i = hashed_; i < n; ++i) {
    Entry& e = entries_[i];
    e.hash = name_hash(arena_.data() + e.name.off, e.name.len);
  }
  hashed_ = n;
  for (std::size_t i = 0; i < n; ++i) index_insert(static_cast<std::uint32_t>(i));
}

void HeaderMap::index_last_entry() {
  const std::size_t n = entries_.size();
  if (index_.size() < 2 * n) {
    // The new entry's hash is known when the index was there to look it up.
    if (!index_.empty() && hashed_ == n - 1) hashed_ = n;
    rebuild_index();
  } else {
    // Indexed before: the lookup that found the name new computed its hash.
    hashed_ = n;
    index_insert(static_cast<std::uint32_t>(n - 1));
  }
}

std::size_t HeaderMap::find_or_create(std::string_view name, std::size_t extra) {
  if (owns(name)) {
    // Making room may move the arena under the name.
    std::string copy(name);
    return find_or_create(copy, extra);
  }
  // The canonical key is built in the arena's spare room, where a new name
  // stays; room for `extra` more bytes (a value to follow) is made with it.
  const std::size_t n = name.size();
  char* key = arena_.room(n + extra);
  unsigned id;
  if (!canonical_into(name, key, id)) odd_names_ = true;
  std::uint32_t h = 0;
  if (auto i = find_exact(key, n, h); i >= 0) return static_cast<std::size_t>(i);
  Ref r{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(n)};
  arena_.commit(n);
  return push_entry(r, h, id);
}

bool HeaderMap::owns(std::string_view s) const {
  // One unsigned comparison: a view before the arena wraps round to a huge
  // offset.
  return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(s.data()) -
                                  reinterpret_cast<std::uintptr_t>(arena_.data())) < arena_.size();
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  if (owns(name) || owns(value)) {
    // Storing the name may move the arena under the value: copy both first.
    std::string n(name), v(value);
    add(n, v);
    return;
  }
  if (entries_.empty() && arena_.capacity() == 0) reserve(8, 256);
  // find_or_create and append_value in one, for the parsers' hot path: one
  // room check for name and value, the key built where a new name stays.
  // A new name is stored with its value as the line a writer puts out,
  // "Name: value\r\n", so writing it is one copy.
  const std::size_t n = name.size(), vn = value.size();
  char* key = arena_.room(n + vn + 4);
  unsigned id;
  if (!canonical_into(name, key, id)) odd_names_ = true;
  std::uint32_t h = 0;
  std::ptrdiff_t i = find_exact(key, n, h);
  auto at = static_cast<std::uint32_t>(arena_.size());
  if (i >= 0) {
    if (vn != 0) std::memcpy(key, value.data(), vn);
    arena_.commit(vn);
    link_value(entries_[static_cast<std::size_t>(i)], Ref{at, static_cast<std::uint32_t>(vn)});
    return;
  }
  i = static_cast<std::ptrdiff_t>(push_entry(Ref{at, static_cast<std::uint32_t>(n)}, h, id));
  // A value with a blank or tab at an end is trimmed when written: it gets
  // no ": " before it, so a writer never copies it as it is.
  key[n] = ends_clean(value.data(), vn) ? ':' : '\0';
  key[n + 1] = ' ';
  if (vn != 0) std::memcpy(key + n + 2, value.data(), vn);
  key[n + 2 + vn] = '\r';
  key[n + 3 + vn] = '\n';
  arena_.commit(n + vn + 4);
  dead_bytes_ += 4;
  Entry& e = entries_[static_cast<std::size_t>(i)];
  e.first = Ref{at + static_cast<std::uint32_t>(n) + 2, static_cast<std::uint32_t>(vn)};
  e.count = 1;
}


void HeaderMap::add_raw(char* name, std::size_t n, const char* value, std::size_t vn) {
  // In place: a known name is read whole before its canonical form is
  // written; any other token is rewritten byte by byte; a name that is no
  // token stays as it is.
  const unsigned id = canonical_known(reinterpret_cast<const unsigned char*>(name), n, name);
  if (id == 0) canonical_in_place(name, n);
  const char* base = arena_.data();
  const Ref text{static_cast<std::uint32_t>(value - base), static_cast<std::uint32_t>(vn)};
  dead_bytes_ -= vn;
  if (index_.empty() && entries_.size() < kIndexFrom && entries_.size() < entries_.capacity()) {
    // A small map with room: a well-known name is found by its number, any
    // other by its bit and a walk; the new entry is written where it goes.
    const Ref nref{static_cast<std::uint32_t>(name - base), static_cast<std::uint32_t>(n)};
    if (id != 0) {
      if (known_.has(static_cast<WellKnown>(id))) {
        link_value(entries_[static_cast<std::size_t>(find(static_cast<WellKnown>(id)))], text);
        return;
      }
      known_.add(static_cast<WellKnown>(id));
      names_ |= name_bit(name, n);
    } else {
      const std::uint64_t bit = name_bit(name, n);
      if ((names_ & bit) != 0)
        for (Entry& e : entries_)
          if (e.name.len == n && (n == 0 || (base[e.name.off] == name[0] && same_bytes(base + e.name.off, name, n)))) {
            link_value(e, text);
            return;
          }
      names_ |= bit;
    }
    dead_bytes_ -= n;
    // Heads read in are seldom in order; a writer sorts them.
    if (!entries_.empty()) in_order_ = false;
    entries_.push_back(Entry{nref, text, kNone, kNone, 1, 0, static_cast<std::uint8_t>(id)});
    return;
  }
  std::uint32_t h = 0;
  std::ptrdiff_t i = find_exact(name, n, h);
  if (i < 0) {
    i = static_cast<std::ptrdiff_t>(
        push_entry(Ref{static_cast<std::uint32_t>(name - base), static_cast<std::uint32_t>(n)}, h, id));
    dead_bytes_ -= n;
  }
  link_value(entries_[static_cast<std::size_t>(i)], text);
}

void HeaderMap::add_raw_fields(const RawField* f, std::size_t count) {
  if (!index_.empty() || entries_.size() + count > kIndexFrom) {
    for (std::size_t i = 0; i < count; ++i) add_raw(f[i].name, f[i].n, f[i].value, f[i].vn);
    return;
  }
  // A small map: the usual head. The map's state stays in registers across
  // the fields; a well-known name is found by its number, any other by its
  // bit and a walk.
  entries_.reserve(entries_.size() + count);
  const char* base = arena_.data();
  // The bit of each well-known name (in any case it is the same).
  static constexpr auto kKnownBits = [] {
    std::array<std::uint64_t, kWellKnownCount + 1> t{};
    for (std::size_t id = 1; id <= kWellKnownCount; ++id)
      t[id] = name_bit(kKnownNames[id - 1].data(), kKnownNames[id - 1].size());
    return t;
  }();
  std::uint64_t names = names_;
  WellKnownSet known = known_;
  std::size_t taken = 0;
  for (std::size_t k = 0; k < count; ++k) {
    char* name = f[k].name;
    const std::size_t n = f[k].n;
    const unsigned id = canonical_known(reinterpret_cast<const unsigned char*>(name), n, name);
    const Ref text{static_cast<std::uint32_t>(f[k].value - base), f[k].vn};
    taken += f[k].vn;
    std::uint64_t bit;
    if (id != 0) {
      bit = kKnownBits[id];
      if (known.has(static_cast<WellKnown>(id))) {
        for (Entry& e : entries_)
          if (e.id == id) {
            link_value(e, text);
            break;
          }
        continue;
      }
      known.add(static_cast<WellKnown>(id));
    } else {
      canonical_in_place(name, n);
      bit = name_bit(name, n);
      if ((names & bit) != 0) {
        Entry* found = nullptr;
        for (Entry& e : entries_)
          if (e.name.len == n && (n == 0 || (base[e.name.off] == name[0] && same_bytes(base + e.name.off, name, n)))) {
            found = &e;
            break;
          }
        if (found != nullptr) {
          link_value(*found, text);
          continue;
        }
      }
    }
    names |= bit;
    taken += n;
    Entry& e = *entries_.append_reserved();
    e.name = Ref{static_cast<std::uint32_t>(name - base), f[k].n};
    e.first = text;
    e.more = e.tail = kNone;
    e.count = 1;
    e.hash = 0;
    e.id = static_cast<std::uint8_t>(id);
  }
  names_ = names;
  known_ = known;
  dead_bytes_ -= taken;
  // Heads read in are seldom in order; a writer sorts them.
  if (entries_.size() > 1) in_order_ = false;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  if (owns(name) || owns(value)) {
    std::string n(name), v(value);
    set(n, v);
    return;
  }
  auto i = find_or_create(name);
  Entry& e = entries_[i];
  drop_values(e);
  e.more = e.tail = kNone;
  e.count = 0;
  append_value(e, value);
}

void HeaderMap::set_values(std::string_view name, const Values& values) {
  auto i = find_or_create(name);
  // The old chain stays intact in values_ while we walk `values`, which may
  // be that very chain.
  Entry fresh = entries_[i];
  fresh.more = fresh.tail = kNone;
  fresh.count = 0;
  for (std::string_view v : values) append_value(fresh, v);
  drop_values(entries_[i]);
  entries_[i] = fresh;
}

void HeaderMap::set_values(std::string_view name, std::initializer_list<std::string_view> values) {
  auto i = find_or_create(name);
  Entry fresh = entries_[i];
  fresh.more = fresh.tail = kNone;
  fresh.count = 0;
  for (std::string_view v : values) append_value(fresh, v);
  drop_values(entries_[i]);
  entries_[i] = fresh;
}

void HeaderMap::declare(std::string_view name) { find_or_create(name); }

bool HeaderMap::erase(std::string_view name) {
  // Most names erased are absent (hop-by-hop names): that case stays a few
  // instructions, the removal is a call of its own.
  auto i = find(name);
  if (i < 0) return false;
  erase_at(static_cast<std::size_t>(i));
  return true;
}

void HeaderMap::erase_at(std::size_t i) {
  drop_values(entries_[i]);
  dead_bytes_ += entries_[i].name.len;
  if (entries_[i].id != 0) known_.remove(static_cast<WellKnown>(entries_[i].id));
  entries_.erase_at(i);
  if (i < hashed_) --hashed_;
  // The entries behind it moved down by one.
  if (!index_.empty()) rebuild_index();
}

void HeaderMap::erase_all_present(const WellKnownSet& s) {
  // The present names of the set (id 0, no name, is in no set).
  const WellKnownSet drop = known_ & s;
  if (index_.empty()) {
    // A small map: each name found by its number and taken out.
    for (unsigned w = 0; w < 2; ++w)
      for (std::uint64_t bits = drop.word(w); bits != 0; bits &= bits - 1) {
        const auto k = static_cast<WellKnown>(w * 64 + static_cast<unsigned>(std::countr_zero(bits)));
        erase_at(static_cast<std::size_t>(find(k)));
      }
    return;
  }
  // Indexed: one pass, one rebuild of the index.
  Entry* e = entries_.data();
  const std::size_t n = entries_.size();
  std::size_t kept = 0, hashed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (drop.has(static_cast<WellKnown>(e[i].id))) {
      drop_values(e[i]);
      dead_bytes_ += e[i].name.len;
      continue;
    }
    if (i < hashed_) ++hashed;
    e[kept++] = e[i];
  }
  known_ = WellKnownSet::difference(known_, drop);
  entries_.shrink_to(kept);
  hashed_ = hashed;
  rebuild_index();
}

void HeaderMap::clear() {
  names_ = 0;
  known_.clear();
  in_order_ = true;
  odd_names_ = false;
  dead_bytes_ = dead_values_ = 0;
  hashed_ = 0;
  index_.clear();
  arena_.clear();
  entries_.clear();
  values_.clear();
}





void HeaderMap::merge_replace(const HeaderMap& other) {
  if (&other == this) return;
  for (auto f : other) set_values(f.name, f.values);
}


namespace {

// Trivial, so the array on the stack costs no initialisation.
struct Keyed {
  std::uint64_t prefix;
  std::uint32_t index;
};

}  // namespace

std::uint64_t HeaderMap::entry_key(const Entry& e) const {
  if (e.id != 0) return kKnownKeys[e.id];
  return sort_key(reinterpret_cast<const unsigned char*>(arena_.data() + e.name.off), e.name.len);
}

bool HeaderMap::entry_less(const Entry& a, const Entry& b) const {
  // Numbers of well-known names are in the names' order.
  if (a.id != 0 && b.id != 0) return a.id < b.id;
  const std::uint64_t ka = entry_key(a), kb = entry_key(b);
  if (ka != kb) return ka < kb;
  return text(a.name) < text(b.name);
}

HeaderMap::SortedOrder::SortedOrder(const HeaderMap& h) : SortedOrder(h, WellKnownSet{}) {}

HeaderMap::SortedOrder::SortedOrder(const HeaderMap& h, const WellKnownSet& skip) : n_(h.entries_.size()) {
  if (n_ > kSmall) {
    big_.resize(n_);
    p_ = big_.data();
  }
  const Entry* entries = h.entries_.data();
  // Names to leave out are dropped; the rest sorted unless they already are.
  const bool any_skip = h.has_any(skip);
  if (h.in_order_) {
    for (std::size_t i = 0; i < n_; ++i) p_[i] = static_cast<std::uint32_t>(i);
    if (any_skip)
      for (std::size_t i = 0; i < n_; ++i)
        if (entries[i].id != 0 && skip.has(static_cast<WellKnown>(entries[i].id))) p_[i] = kDropped;
    return;
  }
  if (n_ <= kSmall) {
    // The usual head: the well-known names come in order from the set of
    // those present (their numbers order them), each found through a table
    // of places filled in one pass; the few other names are sorted among
    // themselves and merged in.
    std::uint8_t place[kWellKnownCount + 1];  // read only for present names
    Keyed others[kSmall];
    std::size_t m = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      if (entries[i].id != 0) {
        place[entries[i].id] = static_cast<std::uint8_t>(i);
      } else {
        others[m++] = Keyed{h.entry_key(entries[i]), static_cast<std::uint32_t>(i)};
      }
    }
    auto less = [&h, entries](const Keyed& a, const Keyed& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return h.entry_less(entries[a.index], entries[b.index]);
    };
    for (std::size_t i = 1; i < m; ++i) {
      Keyed k = others[i];
      std::size_t j = i;
      for (; j > 0 && less(k, others[j - 1]); --j) others[j] = others[j - 1];
      others[j] = k;
    }
    const WellKnownSet known = any_skip ? WellKnownSet::difference(h.known_, skip) : h.known_;
    std::size_t out = 0, o = 0;
    for (unsigned w = 0; w < 2; ++w)
      for (std::uint64_t bits = known.word(w); bits != 0; bits &= bits - 1) {
        const unsigned id = w * 64 + static_cast<unsigned>(std::countr_zero(bits));
        const Keyed k{kKnownKeys[id], place[id]};
        while (o < m && less(others[o], k)) p_[out++] = others[o++].index;
        p_[out++] = k.index;
      }
    while (o < m) p_[out++] = others[o++].index;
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
    keys[m++] = Keyed{h.entry_key(entries[i]), static_cast<std::uint32_t>(i)};
  }
  // Equal prefixes (names of eight bytes in common) are settled by the names.
  auto less = [&h, entries](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return h.entry_less(entries[a.index], entries[b.index]);
  };
  if (m <= kSmall) {
    // Insertion sort: a head's names are few, and often nearly in order.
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

// --- token tests -----------------------------------------------------------

bool list_has_token(std::string_view value, std::string_view token) {
  // The usual value is one token.
  if (value.find(',') == std::string_view::npos) return token_equal(trim_blanks(value), token);
  for (std::string_view piece : list_elements(value, trim_blanks))
    if (token_equal(piece, token)) return true;
  return false;
}

bool list_has_token(const HeaderMap::Values& values, std::string_view token) {
  for (std::string_view v : values)
    if (list_has_token(v, token)) return true;
  return false;
}

bool first_value_has_token(std::string_view v, std::string_view token) {
  if (token.empty() || token.size() > v.size()) return false;
  for (std::size_t sp = 0; sp + token.size() <= v.size(); ++sp) {
    if (sp > 0 && !is_token_boundary(v[sp - 1])) continue;
    std::size_t end = sp + token.size();
    if (end != v.size() && !is_token_boundary(v[end])) continue;
    if (equal_fold(v.substr(sp, token.size()), token)) return true;
  }
  return false;
}

// --- host:port ---------------------------------------------------------------

std::optional<HostPort> split_host_port(std::string_view s) {
  auto last = s.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 != last) return std::nullopt;
    if (s.find('[', 1) != std::string_view::npos) return std::nullopt;
    if (s.find(']', close + 1) != std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
  } else {
    host = s.substr(0, last);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    if (s.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  return HostPort{host, s.substr(last + 1)};
}

// --- writing -----------------------------------------------------------------

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;

std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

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

}  // namespace

template <bool kInOrder>
void HeaderMap::write_lines(std::string& out, const std::uint32_t* order, std::size_t n,
                            const WellKnownSet& skip) const {
  // Sized once, written in place, then cut to what was written. Every value
  // lies in the map's bytes, so those bound the values without a walk over
  // them; each line adds its name and four bytes.
  // With no name holding a second value, the names (at most the map's bytes)
  // bound themselves.
  const Entry* entries = entries_.data();
  std::size_t total = arena_.size();
  if (values_.empty()) {
    total += arena_.size() + 4 * entries_.size();
  } else {
    for (std::size_t i = 0, m = entries_.size(); i < m; ++i) total += entries[i].count * (entries[i].name.len + 4);
  }
  const std::size_t start = out.size();
  out.resize(start + total);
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
  // The end of the field's line when the map's bytes from its name on are
  // that line, "Name: value\r\n", as a head read in or a name added with its
  // value mostly has it; else 0. A value stored two bytes after its name
  // with ": " between has no blank or tab at either end (the reader trims
  // them, add() stores no such value this way); a CR or LF in it is found
  // as it is copied.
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
  if (h.in_order_) {
    h.write_lines<true>(out, nullptr, h.entries_.size(), skip);
    return;
  }
  HeaderMap::SortedOrder order(h, skip);
  append_sorted_lines(out, h, order);
}

void HeaderMap::canonical_in_place(char* name, std::size_t n) {
  const auto* in = reinterpret_cast<const unsigned char*>(name);
  if (n <= 32) {
    // One pass from a copy, which also gives back a name that is no token.
    unsigned char copy[32];
    copy_name(reinterpret_cast<char*>(copy), name, n);
    if (!canonical_bytes(copy, n, name)) odd_names_ = true;
    return;
  }
  if (is_token({name, n}))
    canonical_bytes(in, n, name);
  else
    odd_names_ = true;
}

}  // namespace ug::http
