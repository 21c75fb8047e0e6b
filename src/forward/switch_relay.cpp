#include "forward/switch_relay.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "core/quote.hpp"
#include "core/syserr.hpp"
#include "forward/body_relay.hpp"
#include "forward/forwarder.hpp"
#include "forward/rewrite.hpp"

namespace ug::forward {
namespace {

using Socket = asio::local::stream_protocol::socket;

// "write unix <local>-><peer>: <cause>", the shape of every socket error.
Error socket_error(std::string_view op, Socket& s, const std::error_code& ec) {
  std::string t(op);
  t.append(" unix ");
  std::error_code ignored;
  auto local = s.local_endpoint(ignored);
  auto peer = s.remote_endpoint(ignored);
  std::string lp = local.path(), pp = peer.path();
  t.append(lp.empty() ? "@" : lp).append("->").append(pp.empty() ? "@" : pp).append(": ");
  t.append(ec.category() == std::system_category() ? sys_error_text(ec.value()) : ec.message());
  return Error::other(std::move(t));
}

// What the two copy directions share. It outlives the handling when the
// slower direction is still unwinding from its closed connection; only the
// completion slot, the connections and the upstream stream live here.
struct Relay {
  Relay(Socket s, std::unique_ptr<Reader> up, Writer* up_w, std::string early)
      : client(std::move(s)),
        upstream(std::move(up)),
        upstream_w(up_w),
        early(std::move(early)),
        done(client.get_executor(), 1) {}

  Socket client;
  std::unique_ptr<Reader> upstream;
  Writer* upstream_w;
  // Bytes the client sent behind its upgrade request that the front server
  // had already read: they belong to the new protocol and go first.
  std::string early;
  // One-slot completion: the handling takes the first result; the second
  // fits into the room that leaves, so putting never waits.
  asio::experimental::channel<void(std::error_code, Error)> done;

  void finish(Error e) { done.try_send(std::error_code{}, std::move(e)); }
};

awaitable<void> client_to_upstream(std::shared_ptr<Relay> r) {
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
    auto [ec, n] = co_await r->client.async_read_some(asio::buffer(buf.get(), kCopyBufferSize), use_tuple);
    if (n > 0) {
      WriteResult w = co_await r->upstream_w->write(std::span<const char>(buf.get(), n));
      if (w.err) {
        result = w.err;
        break;
      }
      if (w.n < n) {
        result = Error::other("short write");
        break;
      }
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      result = socket_error("read", r->client, ec);
      break;
    }
  }
  r->finish(std::move(result));
}

awaitable<void> upstream_to_client(std::shared_ptr<Relay> r) {
  Error result;
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  for (;;) {
    ReadResult rr = co_await r->upstream->read(std::span<char>(buf.get(), kCopyBufferSize));
    if (rr.n > 0) {
      auto [ec, n] = co_await asio::async_write(r->client, asio::buffer(buf.get(), rr.n), use_tuple);
      if (ec) {
        result = socket_error("write", r->client, ec);
        break;
      }
      if (n < rr.n) {
        result = Error::other("short write");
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
  char line[64];
  int n = std::snprintf(line, sizeof line, "HTTP/%d.%d %03d ", res.proto_major, res.proto_minor, 101);
  out.append(line, static_cast<std::size_t>(n)).append(reason).append("\r\n");
  if (res.close && !http::first_value_has_token(res.header, "Connection", "close"))
    out.append("Connection: close\r\n");
  if (method == "POST" || method == "PUT") out.append("Content-Length: 0\r\n");
  http::append_header_lines(out, res.header, [](std::string_view name) {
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
  Socket& client = *taken.socket;

  // Client connection first, then the upstream stream, on every path below.
  std::string head = switch_answer_head(res, out.method);
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(head), use_tuple);
  (void)n;
  if (ec) {
    proxy_error(w, socket_error("write", client, ec).wrap("response write"));
    std::error_code ignored;
    client.close(ignored);
    co_return;
  }

  auto relay = std::make_shared<Relay>(std::move(client), std::move(res.body), upstream_w,
                                       std::move(taken.buffered));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, client_to_upstream(relay), asio::detached);
  asio::co_spawn(ex, upstream_to_client(relay), asio::detached);

  // The first direction to end ends the relay; its result is not examined.
  co_await relay->done.async_receive(use_tuple);
  std::error_code ignored;
  relay->client.close(ignored);
  relay->upstream->close();
}

}  // namespace ug::forward
