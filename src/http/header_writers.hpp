#pragma once
// The writers of header lines: a map's fields as "Name: value\r\n" lines,
// names in ascending byte order (HeaderMap::SortedOrder), values cleaned for
// the wire.
//
// May touch: the map's storage (the writers and SortedOrder are its friends
// and members) and http/tokens.hpp. http/header_map.hpp includes this file
// at its end, so every user of the map has the writers; include that one.
#include <cstddef>
#include <string>
#include <string_view>

#include "http/header_map.hpp"
#include "http/tokens.hpp"
#include "http/well_known.hpp"

namespace ug::http {

// The number of a well-known name given in any letter case; none for any
// other name. A map finds such a name by its number with a bit test.
WellKnown well_known_of(std::string_view name);

// Appends a value as it goes on the wire: CR and LF become blanks, then
// blanks, tabs, CR and LF are removed from both ends.
void append_clean_value(std::string& out, std::string_view value);

// Appends one "Name: value\r\n" line per value of every field, names in
// ascending byte order, values cleaned; a name without values writes no line.
// `skip(name)` returning true leaves a field out.
void append_header_lines(std::string& out, const HeaderMap& h);
// The same, leaving out the well-known names of `skip`.
void append_header_lines_except(std::string& out, const HeaderMap& h, const WellKnownSet& skip);
// The lines of the fields in `order` (dropped ones left out), in that order.
void append_sorted_lines(std::string& out, const HeaderMap& h, const HeaderMap::SortedOrder& order);
template <class Skip>
void append_header_lines(std::string& out, const HeaderMap& h, Skip&& skip) {
  HeaderMap::SortedOrder order(h);
  for (std::size_t k = 0; k < order.size(); ++k)
    if (skip(h.at(order[k]).name)) order.drop(k);
  append_sorted_lines(out, h, order);
}
// The same, leaving out every name that is no token as well: the lines a
// head for a client may hold. A CR or LF in a name could read as a line end
// to a lenient client, "Transfer-Encoding " as Transfer-Encoding, and the
// client would then frame the message differently from us.
template <class Skip>
void append_token_header_lines(std::string& out, const HeaderMap& h, Skip&& skip) {
  // The map knows whether it holds any such name at all.
  const bool odd = !h.names_all_tokens();
  append_header_lines(out, h, [&](std::string_view name) { return (odd && !is_token(name)) || skip(name); });
}

}  // namespace ug::http
