#include "front/fixed_answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/status.hpp"

using namespace ug::front;

namespace {

constexpr const char* kFields = "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Every fixed answer, byte for byte: its head (status line and the
// plain-text fields that close the connection) and its body.
TEST(FixedAnswers, Bytes) {
  struct Case {
    Fixed f;
    std::optional<std::string> why;
    std::string line, body;
  } cases[] = {
      {Fixed::bad_request, std::nullopt, "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
      {Fixed::bad_request, "missing required Host header", "HTTP/1.1 400 Bad Request: missing required Host header\r\n",
       "400 Bad Request: missing required Host header"},
      // A named refusal without a text still gets its colon.
      {Fixed::bad_request, "", "HTTP/1.1 400 Bad Request: \r\n", "400 Bad Request: "},
      {Fixed::forbidden, std::nullopt, "HTTP/1.1 403 Forbidden\r\n", "403 Forbidden"},
      {Fixed::head_too_large, std::nullopt, "HTTP/1.1 431 Request Header Fields Too Large\r\n",
       "431 Request Header Fields Too Large"},
      {Fixed::unsupported_coding, std::nullopt, "HTTP/1.1 501 Not Implemented\r\n", "Unsupported transfer encoding"},
  };
  for (const auto& c : cases) {
    std::string head = "left over", body = "left over";
    compose_fixed_answer(c.f, c.why ? std::optional<std::string_view>(*c.why) : std::nullopt, head, body);
    EXPECT_EQ(head, c.line + kFields) << c.line;
    EXPECT_EQ(body, c.body) << c.line;
  }
}

// The table's reasons are the reason phrases of their statuses.
TEST(FixedAnswers, ReasonsAreTheStatusPhrases) {
  for (Fixed f : {Fixed::bad_request, Fixed::forbidden, Fixed::head_too_large, Fixed::unsupported_coding}) {
    const FixedAnswer& a = fixed_answer_of(f);
    EXPECT_EQ(a.reason, ug::http::status_text(a.status)) << a.status;
  }
}

}  // namespace
