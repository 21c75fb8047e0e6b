#include "http/header_map.hpp"

#include "http/canonical_name.hpp"
#include "http/list.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

namespace ug::http {

namespace {

using detail::kCaseTable;
using detail::kSpaceByte;
using detail::lower;

// A value that trimming for a line leaves as it is: empty, or neither end a
// blank, tab, CR or LF.
inline bool ends_clean(const char* v, std::size_t n) {
  return n == 0 || (!kSpaceByte[static_cast<unsigned char>(v[0])] && !kSpaceByte[static_cast<unsigned char>(v[n - 1])]);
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
  // The entries keep their places (both ways below), and so do the slots.
  std::memcpy(slot_, o.slot_, sizeof slot_);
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
  if (id != 0) {
    known_.add(static_cast<WellKnown>(id));
    slot_[id] = static_cast<std::uint8_t>(entries_.size());
  }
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

std::ptrdiff_t HeaderMap::find_indexed_known(WellKnown k) const { return find_slow(known_name(k)); }

void HeaderMap::reslot_from(std::size_t from) {
  const Entry* e = entries_.data();
  for (std::size_t i = from, n = entries_.size(); i < n; ++i)
    if (e[i].id != 0) slot_[e[i].id] = static_cast<std::uint8_t>(i);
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
    // Small again: lookups by number go by the slots, set afresh.
    index_.clear();
    reslot_from(0);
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
      slot_[id] = static_cast<std::uint8_t>(entries_.size());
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

template <class Next>
inline void HeaderMap::add_raw_run(std::size_t count, Next&& next) {
  char* name;
  const char* value;
  std::uint32_t n, vn;
  if (!index_.empty() || entries_.size() + count > kIndexFrom) {
    for (std::size_t k = 0; k < count; ++k)
      if (next(k, name, n, value, vn)) add_raw(name, n, value, vn);
    return;
  }
  // A small map: the usual head. The map's state stays in registers across
  // the fields; a well-known name is found by its slot, any other by its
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
  // The entries written through a local pointer and count: the names are
  // canonicalised through char pointers, which may alias anything, and the
  // vector's own fields would be read again after every such store.
  Entry* const entries = entries_.data();
  std::size_t size = entries_.size();
  for (std::size_t k = 0; k < count; ++k) {
    if (!next(k, name, n, value, vn)) continue;
    const unsigned id = canonical_known(reinterpret_cast<const unsigned char*>(name), n, name);
    const Ref text{static_cast<std::uint32_t>(value - base), vn};
    taken += vn;
    std::uint64_t bit;
    if (id != 0) {
      bit = kKnownBits[id];
      if (known.has(static_cast<WellKnown>(id))) {
        link_value(entries[slot_[id]], text);
        continue;
      }
      known.add(static_cast<WellKnown>(id));
      slot_[id] = static_cast<std::uint8_t>(size);
    } else {
      canonical_in_place(name, n);
      bit = name_bit(name, n);
      if ((names & bit) != 0) {
        Entry* found = nullptr;
        for (std::size_t i = 0; i < size; ++i) {
          Entry& e = entries[i];
          if (e.name.len == n && (n == 0 || (base[e.name.off] == name[0] && same_bytes(base + e.name.off, name, n)))) {
            found = &e;
            break;
          }
        }
        if (found != nullptr) {
          link_value(*found, text);
          continue;
        }
      }
    }
    names |= bit;
    taken += n;
    Entry& e = entries[size++];
    e.name = Ref{static_cast<std::uint32_t>(name - base), n};
    e.first = text;
    e.more = e.tail = kNone;
    e.count = 1;
    e.hash = 0;
    e.id = static_cast<std::uint8_t>(id);
  }
  entries_.set_size(size);
  names_ = names;
  known_ = known;
  dead_bytes_ -= taken;
  // Heads read in are seldom in order; a writer sorts them.
  if (entries_.size() > 1) in_order_ = false;
}

void HeaderMap::add_raw_fields(const RawField* f, std::size_t count) {
  add_raw_run(count, [f](std::size_t k, char*& name, std::uint32_t& n, const char*& value, std::uint32_t& vn) {
    name = f[k].name;
    n = f[k].n;
    value = f[k].value;
    vn = f[k].vn;
    return true;
  });
}

void HeaderMap::add_raw_lines(char* room, std::size_t origin, const HeadScanner::Line* lines, std::size_t count) {
  std::size_t begin = origin;  // where the next line begins, in the head
  char* const at = room - origin;
  add_raw_run(count, [&](std::size_t k, char*& name, std::uint32_t& n, const char*& value, std::uint32_t& vn) {
    const HeadScanner::Line& l = lines[k];
    name = at + begin;
    n = static_cast<std::uint32_t>(l.colon - begin);
    const char* v = at + l.colon + 1;
    const char* e = at + l.lf;
    begin = l.lf + 1;
    if (e[-1] == '\r') --e;  // never the colon's own byte: the colon stands before the LF
    while (v != e && (*v == ' ' || *v == '\t')) ++v;
    while (e != v && (e[-1] == ' ' || e[-1] == '\t')) --e;
    value = v;
    vn = static_cast<std::uint32_t>(e - v);
    return n != 0;
  });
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
  if (!index_.empty())
    rebuild_index();
  else
    reslot_from(i);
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

// --- list tests ------------------------------------------------------------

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
    if (detail::equal_fold(v.substr(sp, token.size()), token)) return true;
  }
  return false;
}

}  // namespace ug::http
