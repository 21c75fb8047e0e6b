#include "core/syserr.hpp"

#include <cstring>

namespace ug {

std::string sys_error_text(int errnum) {
  // strerrordesc_np gives the plain description, or null for a number the
  // library does not know (strerror would invent "Unknown error N").
  const char* desc = errnum > 0 ? ::strerrordesc_np(errnum) : nullptr;
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(errnum);
  std::string s(desc);
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace ug
