#pragma once
// The upstream client's fixed settings. main fills them once with the values
// below; tests shorten the time-outs so time-dependent behaviour runs fast.
//
// May use: the standard library alone. Plain values, read by every part of
// upstream and filled by the service.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ug::upstream {

struct Settings {
  // Destination of every connection; an IP literal (no name resolution).
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  // One connection attempt gives up after this long ("i/o timeout").
  std::chrono::milliseconds dial_timeout{30000};
  // TCP keep-alive idle time and probe interval (whole seconds, rounded up).
  std::chrono::milliseconds keepalive{30000};
  // An idle connection nobody takes for this long is closed.
  std::chrono::milliseconds idle_conn_timeout{90000};
  // Idle connections kept for the destination, and in all.
  std::size_t max_idle_per_host = 2;
  std::size_t max_idle_total = 100;
  // How long a request with "Expect: 100-continue" holds back its body.
  std::chrono::milliseconds expect_continue_timeout{1000};
  // Bytes one answer head (each interim answer anew) may cost.
  std::size_t max_response_header_bytes = 10485760;
  // Longest pause of an exchange: a write of the request, the wait for the
  // answer head (counted from the last request byte written) or a read of
  // the answer body that moves no byte for this long fails with a stall
  // error. Zero: none, and only cancellation ends a wait.
  std::chrono::milliseconds stall_timeout{0};
  // Interim (1xx) answers tolerated per exchange; one more fails it.
  int max_interim_answers = 5;
  // How long a finished answer waits for the request writing before the
  // connection counts as not reusable.
  std::chrono::milliseconds write_wait_before_reuse{50};
};

}  // namespace ug::upstream
