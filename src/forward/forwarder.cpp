#include "forward/forwarder.hpp"

#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/spares.hpp"
#include "forward/body_relay.hpp"
#include "forward/switch_relay.hpp"

namespace ug::forward {
namespace {

// Raises the request's cancellation when the handling ends, whichever way it
// ends, so that nothing started for it outlives it.
struct RaiseAtEnd {
  Cancel& cancel;
  ~RaiseAtEnd() { cancel.raise(); }
};

// Returns the lent header map to the incoming request; see outgoing_request.
// A move, not a swap: the incoming map was left empty by the lending.
struct GiveHeaderBack {
  http::HeaderMap& in;
  http::HeaderMap& out;
  ~GiveHeaderBack() { in = std::move(out); }
};

// The outgoing request object, from the worker's spares (a new one when
// there is none) and given back when the handling ends: its strings keep
// their storage for the next request, and building it costs no
// construction of its own. One that served a large request (its strings
// grew with it) or one with a trailer is not kept: a worker's spares hold
// small things. A kept one only ever served small requests, and its
// strings hold what copies of those took.
class OutgoingRequest {
  using Spare = SpareShelf<upstream::Request, 16>;
  static constexpr std::size_t kKeepBytes = 1024;

 public:
  explicit OutgoingRequest(const front::IncomingRequest& in)
      : r_(Spare::take()),
        keep_(in.trailer.empty() && in.method.size() + in.request_target.size() + in.host.size() <= kKeepBytes) {
    if (r_ == nullptr) r_ = new upstream::Request;
  }
  ~OutgoingRequest() {
    if (keep_)
      Spare::give(r_);
    else
      delete r_;
  }
  OutgoingRequest(const OutgoingRequest&) = delete;
  OutgoingRequest& operator=(const OutgoingRequest&) = delete;
  upstream::Request& get() const { return *r_; }

 private:
  upstream::Request* r_;
  bool keep_;
};

// Closes an upstream answer body that the handling leaves behind on an
// unexpected way out (a handler failure); closing twice is harmless.
struct CloseBodyAtEnd {
  upstream::Response* res;
  ~CloseBodyAtEnd() {
    if (res && res->body) res->body->close();
  }
};

}  // namespace

void proxy_error(front::ResponseWriter& w, const Error& err) {
  std::string line = "http: proxy error: ";
  line.append(err.text);
  log_line(line);
  // A cancellation comes from the client side, whose failure says how the
  // request ended. An upstream that went quiet past the stall limit is a
  // gateway time-out.
  if (!err.is_canceled()) w.note_end(err.is_stalled() ? front::RequestEnd::stall_timeout : front::RequestEnd::upstream_error);
  w.write_header(err.is_stalled() ? 504 : 502);
}

Forwarder::Forwarder(const http::Url& upstream, upstream::Client& client, std::string peer_header,
                     std::chrono::milliseconds flush_interval)
    : base_(upstream), client_(client),
      peer_header_(peer_header.empty() ? std::string() : http::canonical_key(peer_header)),
      flush_interval_(flush_interval) {}

upstream::Request Forwarder::outgoing_request(front::IncomingRequest& in, Cancel& cancel) const {
  upstream::Request out;
  fill_outgoing_request(out, in, cancel);
  return out;
}

void Forwarder::fill_outgoing_request(upstream::Request& out, front::IncomingRequest& in, Cancel& cancel) const {
  out.method = in.method;
  out.target = in.target;
  out.proto_major = in.proto_major;
  out.proto_minor = in.proto_minor;
  // Lent, not copied: nothing reads the client's fields once its request is
  // being forwarded, and serve() gives the map (now the outgoing fields)
  // back at the end, so its storage serves the connection's next request.
  // Moved (one move, where a swap makes three): the incoming map is left
  // empty, as the caller expects.
  out.header = std::move(in.header);
  // Declared trailer names (a chunked body) travel with the request; most
  // requests have none, and an empty map needs no copy.
  if (!in.trailer.empty() || !out.trailer.empty()) out.trailer = in.trailer;
  // The same stream as the client's body: reading it consumes the request
  // body as it arrives. A declared length of 0 means no body at all.
  out.body = in.content_length == 0 ? nullptr : in.body;
  out.content_length = in.content_length;
  out.chunked = in.chunked;
  out.host = in.host;
  out.cancel = &cancel;

  base_.rewrite(out.target);
  // An origin-form target whose escaping is the canonical one (no escaped
  // form kept) reads on the wire as the client sent it, when no base path
  // or query is joined in front: its bytes go on the request line as they
  // are.
  out.wire_target = {};
  if (base_.path.empty() && base_.raw_query.empty() && out.target.raw_path.empty() &&
      !in.request_target.empty() && in.request_target.front() == '/')
    out.wire_target = in.request_target;
  // An empty User-Agent makes the upstream client send none, so a request
  // without one does not reach the upstream with the client's default.
  if (!out.header.has(http::WellKnown::user_agent)) out.header.add("User-Agent", "");
  // The client's wish to close its connection is not the upstream's business.
  out.close = false;

  std::string upgrade = upgrade_type(out.header);
  remove_connection_listed(out.header);
  remove_hop_by_hop_request(out.header);
  if (!upgrade.empty()) {
    out.header.set("Connection", "Upgrade");
    out.header.set("Upgrade", upgrade);
  }
  set_forwarded_for(out.header, in.remote_addr);
  // Last, after every removal: a Connection that names the header took the
  // client's own away, and this one must stay.
  if (!peer_header_.empty()) set_peer_header(out.header, peer_header_, in.peer);
}

awaitable<void> Forwarder::serve(front::ResponseWriter& w, front::IncomingRequest& in) {
  Cancel cancel;
  cancel.chain_to(*in.cancel);
  // The client-gone watcher: a client that leaves cancels the exchange.
  Cancel::Subscription gone = w.client_gone().on_raise([&cancel] { cancel.raise(); });
  // Destroyed in reverse: the cancellation is raised before the header map
  // goes back, so nothing started for the exchange still reads it.
  OutgoingRequest kept(in);
  upstream::Request& out = kept.get();
  GiveHeaderBack give_back{in.header, out.header};
  RaiseAtEnd raise_at_end{cancel};

  fill_outgoing_request(out, in, cancel);

  auto [res, err] = co_await client_.round_trip(out);
  if (err) {
    proxy_error(w, err);
    co_return;
  }
  // Destroyed in reverse: the body is closed before the answer goes back
  // to the spares.
  struct RecycleAtEnd {
    std::unique_ptr<upstream::Response>& r;
    ~RecycleAtEnd() { upstream::recycle(std::move(r)); }
  } recycle{res};
  CloseBodyAtEnd close_body{res.get()};

  if (res->status == 101) {
    co_await relay_switch(w, out, *res);
    co_return;
  }

  remove_connection_listed(res->header);
  remove_hop_by_hop_answer(res->header);

  bool immediate = wants_immediate_flush(res->header);
  std::size_t announced = res->trailer.size();
  if (announced > 0) {
    // The hop-by-hop clean-up removed the upstream's own Trailer field, so
    // this one comes last, as it would after a copy of the fields.
    std::string names;
    for (auto f : res->trailer) {
      if (!names.empty()) names.append(", ");
      names.append(f.name);
    }
    res->header.add("Trailer", names);
  }
  // The answer's fields are not needed any more: the writer takes them.
  w.write_header_with(res->status, res->header);

  // The body: copied (flushing every piece when `immediate`), the upstream
  // body closed, then either the trailers passed on or, after a failed
  // copy, the client connection aborted (throws AbortHandler). Here rather
  // than in a task of its own: the answer's one body stage.
  Error copy_err = co_await copy_body(w, *res->body, immediate, flush_interval_, res->content_length);
  res->body->close();
  if (copy_err) {
    cancel.raise();
    w.abort();
  }
  // The body ended, so the trailer map holds what arrived. Flushing now
  // sends the head before a length could be computed for a short body: the
  // answer is chunked and trailers can follow it.
  if (res->trailer.empty()) co_return;
  co_await w.flush();
  pass_trailers(w.header(), res->trailer, announced);
}

}  // namespace ug::forward
