#pragma once
// Time-outs and limits of the front server. Start-up takes the time-outs from
// the command line (defaults below); tests shrink them to milliseconds. A
// time-out of zero is no limit at all.
//
// May touch: nothing: a value type filled by start-up and read by the front
// server.
#include <chrono>
#include <cstddef>

namespace ug::front {

class AccessLog;
class PeerFence;
class ConnectionEnds;

// The head size of a run without -max-header-bytes, and the slack the head
// read limit adds to any head size: the last read of a head goes through
// the read buffer and may bring up to one buffer of bytes beyond the head
// (body bytes, the next request), which must not count against the head.
// The slack is the size of that buffer, so it stays the same whatever the
// head size.
inline constexpr std::size_t kDefaultHeadSize = 1048576;
inline constexpr std::size_t kHeadSlack = 4096;

struct Settings {
  // Reading one request head, counted from the moment the server starts
  // reading it.
  std::chrono::milliseconds header_timeout{20000};
  // Reading the request body, counted from the same moment as the header
  // time-out (so a slow head leaves the body less time).
  std::chrono::milliseconds read_timeout{2000};
  // Every write of one request's answer, counted from the end of its head.
  std::chrono::milliseconds write_timeout{3000};
  // Waiting for the first bytes of the next request on a kept connection.
  std::chrono::milliseconds idle_timeout{30000};
  // Longest pause of a request body or an answer once its head has been
  // read: a read of the body, or a write of the answer, that moves no byte
  // for this long fails. Counted from the last byte moved; zero: none.
  std::chrono::milliseconds stall_timeout{0};
  // Bytes that may be read from the connection while one head is read: the
  // head size (1 MiB by default) plus one read buffer of slack.
  std::size_t head_read_limit = kDefaultHeadSize + kHeadSlack;
  // How long a lingering close waits, after shutting down the sending side,
  // so that the client can read the answer before the socket goes away.
  std::chrono::milliseconds linger{500};
  // Most unread request-body bytes discarded to keep a connection for the
  // next request; a bigger rest is not worth draining.
  std::size_t unread_body_limit = 262144;
  // Where each finished request leaves its line; none when null (the
  // default). Must outlive the server.
  AccessLog* access_log = nullptr;
  // Read each client's user, group and process once, when its connection
  // is set up (SO_PEERCRED): the request carries them (IncomingRequest::peer)
  // and the access log shows the uid. Off by default: no system call.
  bool peer_credentials = false;
  // Who may connect (-allow-uid, -allow-gid); anyone when null. Needs
  // peer_credentials. Must outlive the server.
  PeerFence* fence = nullptr;
  // Told when a connection handed over by Server::serve or serve_here ends
  // (a protocol switch ends with its relay); none when null (the default).
  // Must outlive the server.
  ConnectionEnds* connection_ends = nullptr;
};

// The deadline `limit` after `from`; none (the farthest time point) for a
// limit of zero, or one too far to represent.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from,
                                                            std::chrono::milliseconds limit) {
  using TP = std::chrono::steady_clock::time_point;
  if (limit.count() <= 0) return TP::max();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(TP::max() - from);
  return limit >= room ? TP::max() : from + limit;
}

}  // namespace ug::front
