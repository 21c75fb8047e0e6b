#include "forward/switch_relay.hpp"

#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <sys/socket.h>

#include "core/loop.hpp"
#include "core/socket.hpp"
#include "core/waker.hpp"
#include "core/net_error.hpp"
#include "core/quote.hpp"
#include "core/syserr.hpp"
#include "forward/body_relay.hpp"
#include "forward/forwarder.hpp"
#include "forward/rewrite.hpp"
#include "http/header_writers.hpp"
#include "http/status_line.hpp"

namespace ug::forward {
namespace {

// "write unix <local>-><peer>: <cause>", the shape of every socket error.
Error socket_error(std::string_view op, Stream& s, int err) {
  return Error::other(
      net_error_text(op, "unix", unix_socket_name(s.fd(), false), unix_socket_name(s.fd(), true), sys_error_text(err)));
}

// What the two copy directions share. The handling waits until both have
// ended: the client socket is the front connection's, and lives only as
// long as the handler runs.
struct Relay {
  Relay(Stream& s, std::unique_ptr<Reader> up, Writer* up_w, std::string early)
      : client(s), upstream(std::move(up)), upstream_w(up_w), early(std::move(early)) {}

  Stream& client;
  std::unique_ptr<Reader> upstream;
  Writer* upstream_w;
  // Bytes the client sent behind its upgrade request that the front server
  // had already read: they belong to the new protocol and go first.
  std::string early;
  int running = 2;  // directions not yet ended
  bool finished = false;
  Error first;      // the first direction's result
  Waker ended;

  void finish(Error e) {
    if (!finished) {
      finished = true;
      first = std::move(e);
    }
    --running;
    ended.notify();
  }
};

awaitable<void> client_to_upstream(Relay* r) {
  Error result;
  if (!r->early.empty()) {
    WriteResult w = co_await r->upstream_w->write(r->early);
    if (w.err) {
      r->finish(w.err);
      co_return;
    }
    if (w.n < r->early.size()) {
      r->finish(Error::other("short write"));
      co_return;
    }
    std::string().swap(r->early);
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  for (;;) {
    IoOutcome o = co_await r->client.read_some(std::span<char>(buf.get(), kCopyBufferSize));
    if (o.n > 0) {
      WriteResult w = co_await r->upstream_w->write(std::span<const char>(buf.get(), o.n));
      if (w.err) {
        result = w.err;
        break;
      }
      if (w.n < o.n) {
        result = Error::other("short write");
        break;
      }
    }
    if (o.eof || o.closed) break;
    if (o) {
      result = socket_error("read", r->client, o.err);
      break;
    }
  }
  r->finish(std::move(result));
}

awaitable<void> upstream_to_client(Relay* r) {
  Error result;
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  for (;;) {
    ReadResult rr = co_await r->upstream->read(std::span<char>(buf.get(), kCopyBufferSize));
    if (rr.n > 0) {
      IoOutcome o = co_await r->client.write_all(std::span<const char>(buf.get(), rr.n));
      if (o) {
        result = o.closed ? Error::other("use of closed network connection") : socket_error("write", r->client, o.err);
        break;
      }
    }
    if (rr.end || rr.err.is_eof()) break;
    if (rr.err) {
      result = rr.err;
      break;
    }
  }
  r->finish(std::move(result));
}

// Closes the upstream stream when the handling ends, unless the relay took it.
struct CloseAtEnd {
  std::unique_ptr<Reader>& body;
  ~CloseAtEnd() {
    if (body) body->close();
  }
};

}  // namespace

std::string switch_answer_head(const upstream::Response& res, const std::string& method) {
  std::string_view reason = res.status_text;
  if (reason.size() >= 4 && reason.substr(0, 4) == "101 ") reason.remove_prefix(4);
  std::string out;
  out.reserve(256);
  http::append_status_line(out, res.proto_major, res.proto_minor, 101, reason);
  if (res.close && !http::first_value_has_token(res.header, "Connection", "close"))
    out.append("Connection: close\r\n");
  if (method == "POST" || method == "PUT") out.append("Content-Length: 0\r\n");
  http::append_token_header_lines(out, res.header, [](std::string_view name) {
    return name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
  });
  out.append("\r\n");
  return out;
}

awaitable<void> relay_switch(front::ResponseWriter& w, const upstream::Request& out,
                             upstream::Response& res) {
  CloseAtEnd close_upstream{res.body};

  std::string requested = upgrade_type(out.header);
  std::string answered = upgrade_type(res.header);
  if (requested != answered) {
    std::string t = "backend tried to switch protocol ";
    append_quoted(t, answered);
    t.append(" when ");
    append_quoted(t, requested);
    t.append(" was requested");
    proxy_error(w, Error::other(std::move(t)));
    co_return;
  }

  for (auto f : w.header())
    for (std::string_view v : f.values) res.header.add(f.name, v);

  auto* upstream_w = dynamic_cast<Writer*>(res.body.get());
  if (upstream_w == nullptr) {
    proxy_error(w, Error::other("internal error: 101 switching protocols response with non-writable body"));
    co_return;
  }

  front::TakeoverResult taken = co_await w.takeover();
  if (taken.err || !taken.socket) {
    Error why = taken.err ? taken.err : Error::other("no connection handed over");
    proxy_error(w, why.wrap("Hijack failed on protocol switch"));
    co_return;
  }
  Stream& client = *taken.socket;

  // Client connection first, then the upstream stream, on every path below.
  std::string head = switch_answer_head(res, out.method);
  IoOutcome o = co_await client.write_all(std::span<const char>(head));
  if (o) {
    proxy_error(w, socket_error("write", client, o.closed ? EBADF : o.err).wrap("response write"));
    client.close();
    co_return;
  }

  Relay relay(client, std::move(res.body), upstream_w, std::move(taken.buffered));
  Loop& loop = client.loop();
  loop.spawn(client_to_upstream(&relay));
  loop.spawn(upstream_to_client(&relay));

  // The first direction to end ends the relay; its result is not examined.
  // Closing both ends lets the other direction end too, which the relay
  // waits for before its state goes.
  while (!relay.finished) co_await relay.ended.wait();
  client.close();
  relay.upstream->close();
  while (relay.running > 0) co_await relay.ended.wait();
}

}  // namespace ug::forward
