#pragma once
// The fixed answers the front server writes itself, to heads it refuses
// before any handler sees them: their statuses, reasons and bodies in one
// table, and the bytes they go out as.
//
// May touch: nothing but the strings it composes into; uses http/ only.
// Used by the front connection (and its tests).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ug::front {

enum class Fixed : std::uint8_t {
  bad_request,         // a head the parser or its checks refused
  forbidden,           // a peer the fence refused, whatever it asked
  head_too_large,      // the head did not fit the head allowance
  unsupported_coding,  // a transfer coding other than chunked
};

struct FixedAnswer {
  int status;
  std::string_view reason;  // the status line's reason phrase
  // The body text; empty: the body repeats the status line after the
  // version ("403 Forbidden"), a reason's detail too.
  std::string_view body;
};

const FixedAnswer& fixed_answer_of(Fixed f);

// The head of the answer, "HTTP/1.1 <status> <reason>[: <why>]\r\n" and the
// plain-text fields that close the connection, and its body. `why`, when
// given, names the fault, after the reason and in the body alike.
void compose_fixed_answer(Fixed f, std::optional<std::string_view> why, std::string& head, std::string& body);

}  // namespace ug::front
