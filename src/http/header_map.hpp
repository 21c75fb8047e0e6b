#pragma once
// Header names and values as both sides of the proxy see them.
//
// A HeaderMap stores every name in canonical form ("content-type" becomes
// "Content-Type"); a name holding any byte that is not a token character has
// no canonical form and is kept byte for byte. Every lookup puts the name it
// is given into the same form. Each name keeps its values in the order they
// were added; a name may also be present with no value at all (a declared
// trailer that has not arrived yet).
//
// All names and values live in one byte arena plus two small index vectors,
// so building the map of a 10-header request costs a handful of allocations,
// not one or more per header. Views handed out (names, values) stay valid
// until the map is next changed; passing a view of a map back into the same
// map (h.set("A", h.get("B"))) is allowed.
//
// May touch: core/byte_block.hpp (the arena's storage) and the header
// family of src/http: tokens, well-known names, host:port, the writers;
// it takes the field lines the head scanner lists as they are.
// This is the header the rest of the system includes for all of them; it
// brings in http/tokens.hpp, http/well_known.hpp, http/host.hpp and, at its
// end, http/header_writers.hpp. The storage, lookups and list tests are in
// header_map.cpp; the writers and the sorted order in header_writers.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_block.hpp"

#include "http/head_scanner.hpp"
#include "http/host.hpp"
#include "http/tokens.hpp"
#include "http/well_known.hpp"

namespace ug::http {

class HeaderMap {
  // Trivial types (every field is set where one is made), so that copying a
  // map's vectors is one block move, not a loop over elements.
  struct Ref {
    std::uint32_t off;
    std::uint32_t len;
  };
  // A name's first value is held in its entry (most names have one); any
  // further values are a chain in values_.
  struct Entry {
    Ref name;
    Ref first;            // the first value, when count > 0
    std::uint32_t more;   // the second value in values_, or kNone
    std::uint32_t tail;   // the last value in values_, for appending in order
    std::uint32_t count;
    std::uint32_t hash;   // name_hash() of the name, for the first hashed_ entries
    std::uint8_t id;      // the name's WellKnown number, 0 for none
  };
  struct Value {
    Ref text;
    std::uint32_t next;
  };
  static constexpr std::uint32_t kNone = 0xffffffffu;

  // A growable array of a trivial type: copied with one block move, grown
  // without initialising the new room.
  template <class T>
  class PodVec {
   public:
    PodVec() = default;
    PodVec(const PodVec& o) { assign(o.data(), o.size_); }
    PodVec& operator=(const PodVec& o) {
      if (this != &o) assign(o.data(), o.size_);
      return *this;
    }
    PodVec(PodVec&& o) noexcept : p_(std::move(o.p_)), size_(o.size_), cap_(o.cap_) { o.size_ = o.cap_ = 0; }
    PodVec& operator=(PodVec&& o) noexcept {
      p_ = std::move(o.p_);
      size_ = o.size_;
      cap_ = o.cap_;
      o.size_ = o.cap_ = 0;
      return *this;
    }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    bool empty() const { return size_ == 0; }
    T* data() { return p_.get(); }
    const T* data() const { return p_.get(); }
    T& operator[](std::size_t i) { return p_[i]; }
    const T& operator[](std::size_t i) const { return p_[i]; }
    T* begin() { return p_.get(); }
    T* end() { return p_.get() + size_; }
    const T* begin() const { return p_.get(); }
    const T* end() const { return p_.get() + size_; }
    T& back() { return p_[size_ - 1]; }
    void clear() { size_ = 0; }
    void reserve(std::size_t n) {
      if (n > cap_) regrow(n);
    }
    void push_back(const T& v) {
      if (size_ == cap_) regrow(std::size_t{cap_} + 1);
      p_[size_++] = v;
    }
    // Takes the first n elements (n <= capacity()), written in place, as
    // the vector's.
    void set_size(std::size_t n) { size_ = static_cast<std::uint32_t>(n); }
    // Shrinks to n (n <= size()).
    void shrink_to(std::size_t n) { size_ = static_cast<std::uint32_t>(n); }
    void erase_at(std::size_t i) {
      std::memmove(static_cast<void*>(p_.get() + i), p_.get() + i + 1, (size_ - i - 1) * sizeof(T));
      --size_;
    }
    void assign(const T* p, std::size_t n) {
      if (n > cap_) {
        // Nothing to keep: a fresh block of exactly the needed size.
        p_.reset(new T[n]);
        cap_ = static_cast<std::uint32_t>(n);
      }
      if (n != 0) std::memcpy(static_cast<void*>(p_.get()), p, n * sizeof(T));
      size_ = static_cast<std::uint32_t>(n);
    }

   private:
    void regrow(std::size_t need) {
      std::size_t cap = std::max<std::size_t>({need, std::size_t{cap_} * 2, 4});
      std::unique_ptr<T[]> p(new T[cap]);
      if (size_ != 0) std::memcpy(static_cast<void*>(p.get()), p_.get(), size_ * sizeof(T));
      p_ = std::move(p);
      cap_ = static_cast<std::uint32_t>(cap);
    }
    std::unique_ptr<T[]> p_;
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 0;
  };
  // Names up to this long are canonicalised on the stack.
  static constexpr std::size_t kSmallName = 64;

  // The byte arena: a growable buffer whose spare room can be written before
  // it is taken into use (a canonical name is built in place and only kept
  // when it is new), without the zero-filling a std::string would do. Its
  // storage grows by doubling while small and page by page once large
  // (core/byte_block.hpp), so a large head costs what it holds; clear()
  // gives a large block back.
  class Arena {
   public:
    Arena() = default;
    Arena(const Arena& o) { assign(o.data(), o.size_); }
    Arena& operator=(const Arena& o) {
      if (this != &o) assign(o.data(), o.size_);
      return *this;
    }
    Arena(Arena&& o) noexcept : b_(std::move(o.b_)), size_(o.size_) { o.size_ = 0; }
    Arena& operator=(Arena&& o) noexcept {
      b_ = std::move(o.b_);
      size_ = o.size_;
      o.size_ = 0;
      return *this;
    }
    const char* data() const { return b_.data(); }
    char* data() { return b_.data(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return b_.capacity(); }
    void clear() {
      size_ = 0;
      if (b_.paged()) b_.release();
    }
    void reserve(std::size_t n) { b_.reserve(n, size_); }
    // Makes room for n more bytes and returns where they go; size() is
    // unchanged until commit(n).
    char* room(std::size_t n) {
      if (b_.capacity() - size_ < n) b_.reserve(size_ + n, size_);
      return b_.data() + size_;
    }
    void commit(std::size_t n) { size_ += n; }
    void assign(const char* p, std::size_t n);

   private:
    ByteBlock b_;
    std::size_t size_ = 0;
  };

 public:
  // The values of one name, in order. A light view: copy it freely; like
  // every view of the map it is valid until the map is next changed.
  class Values {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::string_view;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = std::string_view;
      iterator() = default;
      iterator(const HeaderMap* m, Ref cur, std::uint32_t next, std::uint32_t left)
          : m_(m), cur_(cur), next_(next), left_(left) {}
      std::string_view operator*() const { return m_->text(cur_); }
      iterator& operator++() {
        if (--left_ != 0) {
          const Value& v = m_->values_[next_];
          cur_ = v.text;
          next_ = v.next;
        }
        return *this;
      }
      iterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
      }
      // Counting down, so adding values to the same name while walking it
      // does not extend the walk.
      bool operator==(const iterator& o) const { return left_ == o.left_; }
      bool operator!=(const iterator& o) const { return left_ != o.left_; }

     private:
      const HeaderMap* m_ = nullptr;
      Ref cur_{0, 0};
      std::uint32_t next_ = kNone;
      std::uint32_t left_ = 0;
    };

    Values() = default;
    Values(const HeaderMap* m, const Entry& e) : m_(m), first_(e.first), more_(e.more), count_(e.count) {}
    iterator begin() const { return {m_, first_, more_, count_}; }
    iterator end() const { return {m_, Ref{0, 0}, kNone, 0}; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // First value; "" when there is none.
    std::string_view front() const { return count_ ? m_->text(first_) : std::string_view{}; }
    // The i-th value (linear walk; lists are short).
    std::string_view operator[](std::size_t i) const;

   private:
    const HeaderMap* m_ = nullptr;
    Ref first_{0, 0};
    std::uint32_t more_ = kNone;
    std::uint32_t count_ = 0;
  };

  // One name with its values, as iteration yields it.
  struct Field {
    std::string_view name;
    Values values;
    WellKnown id;  // none unless the name is a well-known one
  };

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Field;
    iterator() = default;
    iterator(const HeaderMap* m, std::size_t i) : m_(m), i_(i) {}
    Field operator*() const { return m_->field(i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const HeaderMap* m_ = nullptr;
    std::size_t i_ = 0;
  };

  HeaderMap() = default;  // allocates nothing until the first name arrives
  // Deep copies: the copy owns its own bytes; when earlier changes left much
  // garbage behind, the copy drops it.
  HeaderMap(const HeaderMap& o);
  HeaderMap& operator=(const HeaderMap& o);
  // A moved-from map is empty and usable.
  HeaderMap(HeaderMap&& o) noexcept
      : arena_(std::move(o.arena_)),
        entries_(std::move(o.entries_)),
        values_(std::move(o.values_)),
        names_(o.names_),
        known_(o.known_),
        odd_names_(o.odd_names_),
        in_order_(o.in_order_),
        index_(std::move(o.index_)),
        hashed_(o.hashed_),
        dead_bytes_(o.dead_bytes_),
        dead_values_(o.dead_values_) {
    std::memcpy(slot_, o.slot_, sizeof slot_);
    o.forget();
  }
  HeaderMap& operator=(HeaderMap&& o) noexcept {
    if (this != &o) {
      arena_ = std::move(o.arena_);
      entries_ = std::move(o.entries_);
      values_ = std::move(o.values_);
      names_ = o.names_;
      known_ = o.known_;
      std::memcpy(slot_, o.slot_, sizeof slot_);
      odd_names_ = o.odd_names_;
      in_order_ = o.in_order_;
      index_ = std::move(o.index_);
      hashed_ = o.hashed_;
      dead_bytes_ = o.dead_bytes_;
      dead_values_ = o.dead_values_;
      o.forget();
    }
    return *this;
  }
  // Exchanges the contents (and storage) of two maps, member by member.
  void swap(HeaderMap& o) noexcept {
    if (this == &o) return;
    using std::swap;
    swap(arena_, o.arena_);
    swap(entries_, o.entries_);
    swap(values_, o.values_);
    swap(names_, o.names_);
    swap(known_, o.known_);
    std::uint8_t slots[sizeof slot_];  // copied as blocks, not byte by byte
    std::memcpy(slots, slot_, sizeof slot_);
    std::memcpy(slot_, o.slot_, sizeof slot_);
    std::memcpy(o.slot_, slots, sizeof slot_);
    swap(odd_names_, o.odd_names_);
    swap(in_order_, o.in_order_);
    index_.swap(o.index_);
    swap(hashed_, o.hashed_);
    swap(dead_bytes_, o.dead_bytes_);
    swap(dead_values_, o.dead_values_);
  }

  // Makes room for `names` names and `bytes` bytes of names and values.
  // Further values of a name (few heads have any) get their room when one
  // comes.
  void reserve(std::size_t names, std::size_t bytes) {
    entries_.reserve(names);
    arena_.reserve(bytes);
  }

  // Appends a value to the name's list (the name is created when absent).
  void add(std::string_view name, std::string_view value);
  // Filling by a parser of header lines, without a copy per field:
  // raw_room(n) makes room for n bytes (lines as read) and returns where they
  // go; add_raw() adds a field whose name and value (trimmed of blanks and
  // tabs) lie in those bytes, the name put into canonical form where it is;
  // raw_done(used) keeps the first
  // `used` bytes. Nothing else may change the map in between.
  char* raw_room(std::size_t n) { return arena_.room(n); }
  void add_raw(char* name, std::size_t n, const char* value, std::size_t vn);
  // Several such fields in one go, in order.
  struct RawField {
    char* name;
    const char* value;
    std::uint32_t n;
    std::uint32_t vn;
  };
  void add_raw_fields(const RawField* f, std::size_t count);
  // Fields of whole lines in raw room as the head scanner lists them: line
  // k ends at lines[k].lf and has its first colon at lines[k].colon
  // (offsets into the head, whose byte `origin` is the room's first); the
  // first line begins at `origin`, every other after the LF before it. The
  // name is the text before the colon (a line whose name is empty is
  // skipped); the value the rest up to the LF, without one CR before it,
  // trimmed of blanks and tabs. Then raw_done() as above.
  void add_raw_lines(char* room, std::size_t origin, const HeadScanner::Line* lines, std::size_t count);
  void raw_done(std::size_t used) {
    arena_.commit(used);
    // add_raw took the field bytes off (wrapping round below zero); what is
    // left are the separators and line ends, which no field refers to.
    dead_bytes_ += used;
  }
  // Replaces every value of the name by this one.
  void set(std::string_view name, std::string_view value);
  // Replaces every value of the name by these (none: the name stays, empty).
  void set_values(std::string_view name, const Values& values);
  void set_values(std::string_view name, std::initializer_list<std::string_view> values);
  // Makes sure the name is present, keeping any values it has.
  void declare(std::string_view name);
  // Removes the name and all its values; true when it was present.
  bool erase(std::string_view name);
  void clear();

  // Lookups are inline so that the usual lookup of an absent name costs a
  // few instructions where it is made.
  // First value of the name, "" when absent or without values.
  std::string_view get(std::string_view name) const {
    auto i = find(name);
    if (i < 0 || entries_[static_cast<std::size_t>(i)].count == 0) return {};
    return text(entries_[static_cast<std::size_t>(i)].first);
  }
  // First value, or nullopt when the name is absent or has no value.
  std::optional<std::string_view> first(std::string_view name) const {
    auto i = find(name);
    if (i < 0 || entries_[static_cast<std::size_t>(i)].count == 0) return std::nullopt;
    return text(entries_[static_cast<std::size_t>(i)].first);
  }
  // All values of the name (empty when absent).
  Values values(std::string_view name) const {
    auto i = find(name);
    if (i < 0) return {};
    return {this, entries_[static_cast<std::size_t>(i)]};
  }
  // True when the name is present, even without values.
  bool has(std::string_view name) const { return find(name) >= 0; }

  // The same lookups by a well-known name's number.
  std::string_view get(WellKnown k) const {
    auto i = find(k);
    if (i < 0 || entries_[static_cast<std::size_t>(i)].count == 0) return {};
    return text(entries_[static_cast<std::size_t>(i)].first);
  }
  std::optional<std::string_view> first(WellKnown k) const {
    auto i = find(k);
    if (i < 0 || entries_[static_cast<std::size_t>(i)].count == 0) return std::nullopt;
    return text(entries_[static_cast<std::size_t>(i)].first);
  }
  Values values(WellKnown k) const {
    auto i = find(k);
    if (i < 0) return {};
    return {this, entries_[static_cast<std::size_t>(i)]};
  }
  bool has(WellKnown k) const { return known_.has(k); }
  // True when some name of the set is present.
  bool has_any(const WellKnownSet& s) const { return !(known_ & s).empty(); }
  // The well-known names present.
  const WellKnownSet& well_known() const { return known_; }
  bool erase(WellKnown k) {
    auto i = find(k);
    if (i < 0) return false;
    erase_at(static_cast<std::size_t>(i));
    return true;
  }
  // Removes every name of the set that is present, in one pass.
  void erase_all(const WellKnownSet& s) {
    if (has_any(s)) erase_all_present(s);
  }

  // For every name of `other`: its values replace this map's values of that
  // name (how trailers join a trailer map).
  void merge_replace(const HeaderMap& other);

  // Number of names.
  std::size_t size() const { return entries_.size(); }
  // Bytes of storage the map holds right now, index included.
  std::size_t storage_bytes() const {
    return arena_.capacity() + entries_.capacity() * sizeof(Entry) + values_.capacity() * sizeof(Value) +
           index_.capacity() * sizeof(std::uint64_t);
  }
  // False once a name with a byte that is no token character was added
  // (until clear()): while true, every name is a token.
  bool names_all_tokens() const { return !odd_names_; }
  bool empty() const { return entries_.empty(); }
  // Names in the order they were first added.
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, entries_.size()}; }
  // Names in ascending byte order, as writers put them on the wire.
  std::vector<Field> sorted() const;
  // The i-th name (i < size()) in the order names were first added.
  Field at(std::size_t i) const { return field(i); }

  // The indices of a map's names in ascending byte order of the names, held
  // on the stack for the usual few dozen names; an entry can be dropped
  // (left out by a writer). Valid until the map is next changed.
  class SortedOrder {
   public:
    explicit SortedOrder(const HeaderMap& h);
    // Leaving out the names of `skip`.
    SortedOrder(const HeaderMap& h, const WellKnownSet& skip);
    SortedOrder(const SortedOrder&) = delete;
    SortedOrder& operator=(const SortedOrder&) = delete;
    std::size_t size() const { return n_; }
    // Index into the map (for at()), or kDropped.
    std::uint32_t operator[](std::size_t k) const { return p_[k]; }
    const std::uint32_t* data() const { return p_; }
    void drop(std::size_t k) { p_[k] = kDropped; }
    static constexpr std::uint32_t kDropped = 0xffffffffu;

   private:
    static constexpr std::size_t kSmall = 32;
    std::uint32_t small_[kSmall];
    std::vector<std::uint32_t> big_;
    std::uint32_t* p_ = small_;
    std::size_t n_ = 0;
  };

 private:
  std::string_view text(Ref r) const { return {arena_.data() + r.off, r.len}; }
  Field field(std::size_t i) const {
    const Entry& e = entries_[i];
    return {text(e.name), Values{this, e}, static_cast<WellKnown>(e.id)};
  }
  // Index of the entry of a well-known name, or -1: a bit test where the
  // lookup is made, then (for a present name) its slot; an indexed map looks
  // the name up by its hash.
  std::ptrdiff_t find(WellKnown k) const {
    if (!known_.has(k)) return -1;
    return find_present(k);
  }
  std::ptrdiff_t find_present(WellKnown k) const {
    if (index_.empty()) return slot_[static_cast<std::size_t>(k)];
    return find_indexed_known(k);
  }
  std::ptrdiff_t find_indexed_known(WellKnown k) const;
  // Sets the slots of the well-known names of entries [from, size()), after
  // entries moved (a small map).
  void reslot_from(std::size_t from);
  [[gnu::noinline]] void erase_all_present(const WellKnownSet& s);
  // The entry's name, in ascending byte order, ahead of the other's. The
  // sorted order (header_writers.cpp) compares by entry_before()
  // (http/canonical_name.hpp), the same order compiled into its own file.
  bool entry_less(const Entry& a, const Entry& b) const;
  // The name's first eight bytes, big-endian and zero-padded: comparing
  // these orders names as their bytes do, unless they are equal.
  std::uint64_t entry_key(const Entry& e) const;
  // Index of the entry for a name, or -1. In a small map most absent names
  // end at the bit test.
  std::ptrdiff_t find(std::string_view name) const {
    if (index_.empty() && (names_ & name_bit(name.data(), name.size())) == 0) return -1;
    return find_slow(name);
  }
  std::ptrdiff_t find_slow(std::string_view name) const;
  // Index of the entry whose name is exactly this canonical key of hash h.
  // When the map is indexed, h is set to the key's hash (for push_entry).
  std::ptrdiff_t find_exact(const char* p, std::size_t n, std::uint32_t& h) const;
  std::ptrdiff_t find_indexed_exact(const char* p, std::size_t n, std::uint32_t h) const;
  // Appends a new entry (no values) and indexes it; returns its index.
  // h: the name's hash when find_exact computed one.
  // id: the name's WellKnown number, or 0.
  std::size_t push_entry(Ref name, std::uint32_t h, unsigned id);
  void index_last_entry();
  // Resets what a move leaves behind to an empty map (the storage went with
  // the move).
  void forget() {
    names_ = 0;
    known_.clear();
    in_order_ = true;
    hashed_ = 0;
    odd_names_ = false;
    dead_bytes_ = dead_values_ = 0;
  }
  // The canonical form of a name that is no well-known one, in place (a
  // name that is no token is left as it is and noted).
  [[gnu::noinline]] void canonical_in_place(char* name, std::size_t n);
  // Removes entry i and its values.
  [[gnu::noinline]] void erase_at(std::size_t i);
  // Counts the values of e (about to be dropped) as garbage.
  void drop_values(const Entry& e);
  // Index of the entry, created (with the canonical name) when absent.
  // `extra`: room to make for bytes stored next (the value of an add).
  std::size_t find_or_create(std::string_view name, std::size_t extra = 0);
  // Adds `count` raw fields in order; next(k, name, n, value, vn) gives the
  // k-th, or false to skip it.
  template <class Next>
  void add_raw_run(std::size_t count, Next&& next);
  Ref store(std::string_view bytes);
  bool owns(std::string_view s) const;
  void append_value(Entry& e, std::string_view value);
  // Adds a value already stored at r as the entry's last.
  void link_value(Entry& e, Ref r);
  void copy_from(const HeaderMap& o);

  // Case-insensitive hash of a name: names that can match each other (the
  // same bytes, or tokens differing only in ASCII case) hash alike.
  static std::uint32_t name_hash(const char* p, std::size_t n);
  // A name's bit in `names_`. Names that can match each other (the same
  // bytes, or tokens differing only in case) share their bit.
  static constexpr std::uint64_t name_bit(const char* p, std::size_t n) {
    unsigned c = n ? (static_cast<unsigned char>(p[0]) | 0x20u) : 0u;
    return std::uint64_t{1} << ((n * 7 + c) & 63);
  }
  // True when the stored (canonical) name of entry e is the name asked for.
  bool name_matches(const Entry& e, const char* p, std::size_t n, int& token) const;
  // The writers (http/header_writers.hpp) read the storage directly; they,
  // SortedOrder and write_lines are defined in header_writers.cpp.
  friend void append_sorted_lines(std::string& out, const HeaderMap& h, const SortedOrder& order);
  friend void append_header_lines(std::string& out, const HeaderMap& h);
  friend void append_header_lines_except(std::string& out, const HeaderMap& h, const WellKnownSet& skip);
  // The lines of the entries order[0..n) (kDropped ones left out), or (in
  // order) of all entries as they are, leaving out the names of skip.
  template <bool kInOrder>
  void write_lines(std::string& out, const std::uint32_t* order, std::size_t n, const WellKnownSet& skip) const;
  // Puts entry i into the index (which has room for it).
  void index_insert(std::uint32_t i);
  // Builds the index afresh for the current entries, or drops it when the
  // map is small.
  void rebuild_index();

  Arena arena_;
  PodVec<Entry> entries_;
  PodVec<Value> values_;
  // The bits of every name added since the last clear (an erased name
  // leaves its bit): most lookups in a small map are for absent names, and
  // most of those end here without a walk over the entries.
  std::uint64_t names_ = 0;
  // The well-known names present: exact (an erased name leaves the set).
  WellKnownSet known_;
  // Where each well-known name present stands in entries_, while the map
  // is small (no index_): a lookup by number is a bit test and a load.
  // Slots of names not in known_ mean nothing.
  std::uint8_t slot_[kWellKnownCount + 1] = {};
  bool odd_names_ = false;  // some name added since clear() is no token
  // The entries are in ascending byte order of their names (as a writer
  // puts them), so writing needs no sort.
  bool in_order_ = true;
  // Once a map holds more than kIndexFrom names, an open-addressed table of
  // entry numbers (plus one, in the low half; 0 is an empty slot) with their
  // name hashes (the high half), keyed by the hashes,
  // makes adding and finding constant time whatever the count; below that
  // a walk over the entries (length and first byte first) is quicker. Its size is a power
  // of two, at least twice the names; empty while there is no table.
  static constexpr std::size_t kIndexFrom = 24;
  static_assert(kIndexFrom < 255, "the entries of a small map fit a slot");
  std::vector<std::uint64_t> index_;
  std::size_t hashed_ = 0;  // entries before this one carry their hash
  // Bytes and values no entry refers to any more (replaced or erased), so a
  // copy knows without a walk whether to compact.
  std::size_t dead_bytes_ = 0;
  std::size_t dead_values_ = 0;
};

// List test: some value, cut at every ",", has a piece that, trimmed of
// blanks and tabs, equals the token ignoring ASCII case; a piece with a byte
// of 128 or more never matches.
bool list_has_token(const HeaderMap::Values& values, std::string_view token);
bool list_has_token(std::string_view value, std::string_view token);
inline bool list_has_token(const HeaderMap& h, std::string_view name, std::string_view token) {
  return list_has_token(h.values(name), token);
}
inline bool list_has_token(const HeaderMap& h, WellKnown name, std::string_view token) {
  return h.has(name) && list_has_token(h.values(name), token);
}

// First-value test: the value contains the token (ASCII case ignored) with
// start, blank, tab or comma before it and end, blank, tab or comma after it.
bool first_value_has_token(std::string_view value, std::string_view token);
inline bool first_value_has_token(const HeaderMap& h, std::string_view name, std::string_view token) {
  return first_value_has_token(h.get(name), token);
}
inline bool first_value_has_token(const HeaderMap& h, WellKnown name, std::string_view token) {
  return h.has(name) && first_value_has_token(h.get(name), token);
}

}  // namespace ug::http

