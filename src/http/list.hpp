#pragma once
// Comma-separated header values: the elements of one value, cut at every
// ",", each trimmed by a chosen rule. Empty elements are yielded too (the
// callers differ on what an empty one means).
//
//   for (std::string_view piece : http::list_elements(value, http::trim_space)) ...
//
// May touch: nothing but the views it is given (header-only, allocates
// nothing). Used by the header code of src/http and by forward.
#include <cstddef>
#include <iterator>
#include <string_view>

namespace ug::http {

using Trim = std::string_view (*)(std::string_view);

class ListElements {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    iterator() = default;
    iterator(std::string_view rest, Trim trim) : rest_(rest), trim_(trim), done_(false) { cut(); }
    std::string_view operator*() const { return piece_; }
    iterator& operator++() {
      if (last_)
        done_ = true;
      else
        cut();
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return done_ == o.done_ && (done_ || rest_.data() == o.rest_.data()); }
    bool operator!=(const iterator& o) const { return !(*this == o); }

   private:
    void cut() {
      std::size_t comma = rest_.find(',');
      std::string_view raw = rest_.substr(0, comma);
      piece_ = trim_ ? trim_(raw) : raw;
      if (comma == std::string_view::npos) {
        last_ = true;
        rest_ = rest_.substr(rest_.size());
      } else {
        rest_.remove_prefix(comma + 1);
      }
    }
    std::string_view rest_;
    std::string_view piece_;
    Trim trim_ = nullptr;
    bool last_ = false;
    bool done_ = true;
  };

  ListElements(std::string_view value, Trim trim) : value_(value), trim_(trim) {}
  iterator begin() const { return {value_, trim_}; }
  iterator end() const { return {}; }

 private:
  std::string_view value_;
  Trim trim_;
};

// The elements of one value: a value without a comma is one element, an
// empty value one empty element.
inline ListElements list_elements(std::string_view value, Trim trim) { return {value, trim}; }

}  // namespace ug::http
