#include "http/well_known.hpp"

#include "http/canonical_name.hpp"

namespace ug::http {

std::string canonical_key(std::string_view name) {
  std::string s(name);
  unsigned id;
  canonical_into(name, s.data(), id);
  return s;
}

std::string_view well_known_name(WellKnown k) { return known_name(k); }

}  // namespace ug::http
