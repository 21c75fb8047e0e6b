#include "http/header_map.hpp"

#include <algorithm>
#include <array>
#include <cstring>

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

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Writes the canonical form of name to out, which must not overlap it: the
// name unchanged when it holds a non-token byte. One pass maps the case and
// checks the bytes; the rare non-token name is copied over afterwards.
void canonical_into(std::string_view name, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  unsigned char token = 1;
  // Index 0..255 lowers, 256..511 raises: no branch on the letter's position.
  std::size_t up = 256;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = in[i];
    token &= kTokenTable[c];
    out[i] = static_cast<char>(kCaseTable[up + c]);
    up = static_cast<std::size_t>(c == '-') << 8;
  }
  if (!token && n != 0) std::memcpy(out, name.data(), n);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
bool is_host_char(unsigned char c) { return kHostTable[c]; }

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!kTokenTable[static_cast<unsigned char>(c)]) return false;
  return true;
}

std::string canonical_key(std::string_view name) {
  std::string s(name);
  canonical_into(name, s.data());
  return s;
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// --- HeaderMap -------------------------------------------------------------

std::string_view HeaderMap::Values::operator[](std::size_t i) const {
  auto it = begin();
  for (; i > 0 && it != end(); --i) ++it;
  return it == end() ? std::string_view{} : *it;
}

HeaderMap::HeaderMap(const HeaderMap& o) { copy_from(o); }

HeaderMap& HeaderMap::operator=(const HeaderMap& o) {
  if (this != &o) {
    clear();
    copy_from(o);
  }
  return *this;
}

void HeaderMap::copy_from(const HeaderMap& o) {
  std::size_t bytes = 0, nvalues = 0;
  for (const auto& e : o.entries_) {
    bytes += e.name.len;
    nvalues += e.count;
    for (auto i = e.head; i != kNone; i = o.values_[i].next) bytes += o.values_[i].text.len;
  }
  arena_.reserve(bytes);
  entries_.reserve(o.entries_.size());
  values_.reserve(nvalues);
  for (const auto& oe : o.entries_) {
    Entry e;
    e.name = store(o.text(oe.name));
    for (auto i = oe.head; i != kNone; i = o.values_[i].next) append_value(e, o.text(o.values_[i].text));
    entries_.push_back(e);
  }
}

void HeaderMap::reserve(std::size_t names, std::size_t bytes) {
  entries_.reserve(names);
  values_.reserve(names);
  arena_.reserve(bytes);
}

void HeaderMap::Arena::regrow(std::size_t need) {
  std::size_t cap = std::max<std::size_t>({need, cap_ * 2, 64});
  std::unique_ptr<char[]> p(new char[cap]);
  if (size_ != 0) std::memcpy(p.get(), p_.get(), size_);
  p_ = std::move(p);
  cap_ = cap;
}

void HeaderMap::Arena::assign(const char* p, std::size_t n) {
  if (n > cap_) {
    // Nothing to keep: a fresh block of exactly the needed size.
    p_.reset(new char[n]);
    cap_ = n;
  }
  if (n != 0) std::memcpy(p_.get(), p, n);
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

void HeaderMap::append_value(Entry& e, std::string_view value) {
  auto idx = static_cast<std::uint32_t>(values_.size());
  values_.push_back(Value{store(value), kNone});
  if (e.tail == kNone)
    e.head = idx;
  else
    values_[e.tail].next = idx;
  e.tail = idx;
  ++e.count;
}

std::ptrdiff_t HeaderMap::find_exact(const char* p, std::size_t n) const {
  const char* base = arena_.data();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Ref& r = entries_[i].name;
    // Canonical names of one length mostly differ in their first letter.
    if (r.len == n && (n == 0 || (base[r.off] == p[0] && std::memcmp(base + r.off, p, n) == 0)))
      return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::ptrdiff_t HeaderMap::find(std::string_view name) const {
  // Names are stored canonical, so the canonical form of the key matches
  // byte for byte.
  char small[kSmallName];
  if (name.size() <= sizeof small) {
    canonical_into(name, small);
    return find_exact(small, name.size());
  }
  std::string key = canonical_key(name);
  return find_exact(key.data(), key.size());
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
  canonical_into(name, key);
  if (auto i = find_exact(key, n); i >= 0) return static_cast<std::size_t>(i);
  Entry e;
  e.name = Ref{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(n)};
  arena_.commit(n);
  entries_.push_back(e);
  return entries_.size() - 1;
}

bool HeaderMap::owns(std::string_view s) const {
  return !s.empty() && s.data() >= arena_.data() && s.data() < arena_.data() + arena_.size();
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  if (owns(name) || owns(value)) {
    // Storing the name may move the arena under the value: copy both first.
    std::string n(name), v(value);
    add(n, v);
    return;
  }
  if (entries_.empty() && arena_.capacity() == 0) reserve(8, 256);
  auto i = find_or_create(name, value.size());
  append_value(entries_[i], value);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  if (owns(name) || owns(value)) {
    std::string n(name), v(value);
    set(n, v);
    return;
  }
  auto i = find_or_create(name);
  Entry& e = entries_[i];
  e.head = e.tail = kNone;
  e.count = 0;
  append_value(e, value);
}

void HeaderMap::set_values(std::string_view name, const Values& values) {
  auto i = find_or_create(name);
  // The old chain stays intact in values_ while we walk `values`, which may
  // be that very chain.
  Entry fresh{entries_[i].name, kNone, kNone, 0};
  for (std::string_view v : values) append_value(fresh, v);
  entries_[i] = fresh;
}

void HeaderMap::set_values(std::string_view name, std::initializer_list<std::string_view> values) {
  auto i = find_or_create(name);
  Entry fresh{entries_[i].name, kNone, kNone, 0};
  for (std::string_view v : values) append_value(fresh, v);
  entries_[i] = fresh;
}

void HeaderMap::declare(std::string_view name) { find_or_create(name); }

bool HeaderMap::erase(std::string_view name) {
  auto i = find(name);
  if (i < 0) return false;
  entries_.erase(entries_.begin() + i);
  return true;
}

void HeaderMap::clear() {
  arena_.clear();
  entries_.clear();
  values_.clear();
}

std::string_view HeaderMap::get(std::string_view name) const {
  auto i = find(name);
  if (i < 0 || entries_[i].count == 0) return {};
  return text(values_[entries_[i].head].text);
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  auto i = find(name);
  if (i < 0 || entries_[i].count == 0) return std::nullopt;
  return text(values_[entries_[i].head].text);
}

HeaderMap::Values HeaderMap::values(std::string_view name) const {
  auto i = find(name);
  if (i < 0) return {this, kNone, 0};
  return {this, entries_[i].head, entries_[i].count};
}

bool HeaderMap::has(std::string_view name) const { return find(name) >= 0; }

void HeaderMap::merge_replace(const HeaderMap& other) {
  if (&other == this) return;
  for (auto f : other) set_values(f.name, f.values);
}

HeaderMap::Field HeaderMap::field(std::size_t i) const {
  const Entry& e = entries_[i];
  return {text(e.name), Values{this, e.head, e.count}};
}

std::vector<HeaderMap::Field> HeaderMap::sorted() const {
  std::vector<Field> out;
  out.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) out.push_back(field(i));
  std::sort(out.begin(), out.end(), [](const Field& a, const Field& b) { return a.name < b.name; });
  return out;
}

// --- token tests -----------------------------------------------------------

bool list_has_token(std::string_view value, std::string_view token) {
  while (true) {
    auto comma = value.find(',');
    if (token_equal(trim_blanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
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

void append_clean_value(std::string& out, std::string_view v) {
  // CR and LF count as blanks, so trimming sees them as such.
  std::size_t b = 0, e = v.size();
  while (b < e && is_space(v[b])) ++b;
  while (e > b && is_space(v[e - 1])) --e;
  std::size_t start = out.size();
  out.append(v.data() + b, e - b);
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

void append_header_lines(std::string& out, const HeaderMap& h) {
  append_header_lines(out, h, [](std::string_view) { return false; });
}

}  // namespace ug::http
