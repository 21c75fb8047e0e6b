#include "front/fixed_answer.hpp"

#include "http/status_line.hpp"

namespace ug::front {
namespace {

// Indexed by Fixed.
constexpr FixedAnswer kFixedAnswers[] = {
    {400, "Bad Request", {}},
    {403, "Forbidden", {}},
    {431, "Request Header Fields Too Large", {}},
    {501, "Not Implemented", "Unsupported transfer encoding"},
};

// Every fixed answer ends its connection; its body is plain text.
constexpr std::string_view kFixedFields = "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

}  // namespace

const FixedAnswer& fixed_answer_of(Fixed f) { return kFixedAnswers[static_cast<std::size_t>(f)]; }

void compose_fixed_answer(Fixed f, std::optional<std::string_view> why, std::string& head, std::string& body) {
  const FixedAnswer& a = fixed_answer_of(f);
  std::string reason(a.reason);
  if (why) reason.append(": ").append(*why);
  head.clear();
  http::append_status_line(head, 1, 1, a.status, reason);
  if (a.body.empty()) {
    // The status line without its version and its line end.
    body.assign(head, 9, head.size() - 11);
  } else {
    body.assign(a.body);
  }
  head.append(kFixedFields);
}

}  // namespace ug::front
