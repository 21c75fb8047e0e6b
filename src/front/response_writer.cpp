#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "core/log.hpp"
#include "core/quote.hpp"
#include "front/body_stream.hpp"
#include "front/output.hpp"
#include "front/response.hpp"
#include "front/settings.hpp"
#include "front/sniff.hpp"
#include "http/chunked.hpp"
#include "http/date.hpp"
#include "http/framing.hpp"
#include "http/header_writers.hpp"
#include "http/status.hpp"
#include "http/status_line.hpp"

namespace ug::front {

using namespace std::string_view_literals;
namespace {

constexpr std::string_view kTrailerPrefix = "Trailer:";

// A failure of the handler's own making (a status code out of range); the
// connection logs it like any other handler failure.
struct HandlerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Error hijacked() { return Error::other("http: connection has been hijacked"); }

// Names that may never be announced as trailers: framing, routing,
// authentication and content metadata a recipient needs before the body.
bool forbidden_trailer(std::string_view k) {
  if (k.substr(0, 3) == "If-") return true;
  static constexpr std::string_view kNames[] = {
      "Authorization",    "Cache-Control", "Connection",          "Content-Encoding",
      "Content-Length",   "Content-Range", "Content-Type",        "Expect",
      "Host",             "Keep-Alive",    "Max-Forwards",        "Pragma",
      "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection", "Range",
      "Realm",            "Te",            "Trailer",             "Transfer-Encoding",
      "Www-Authenticate"};
  for (auto n : kNames)
    if (k == n) return true;
  return false;
}

void log_call(std::string_view what, const CallSite& at) {
  std::string m(what);
  m.append(" from "sv).append(at.function).append(" ("sv).append(at.file).append(":"sv);
  m.append(std::to_string(at.line)).append(")"sv);
  log_line(m);
}

// Header entries the head writer leaves out.
enum Removed : unsigned { kRmContentLength = 1, kRmTransferEncoding = 2, kRmContentType = 4, kRmConnection = 8 };

}  // namespace

void Response::reset(const Links& l, IncomingRequest& req) {
  l_ = l;
  req_ = &req;
  handler_.clear();
  if (has_snapshot_) snapshot_.clear();  // only a snapshot taken fills it
  has_snapshot_ = header_asked_ = false;
  status_ = 0;
  declared_ = -1;
  written_ = 0;
  close_after_ = false;
  limit_hit_ = false;
  head_written_ = chunking_ = has_trailers_ = handler_done_ = taken_over_ = false;
  declared_trailers_.clear();
  open_chunk_left_ = 0;
  rlen_ = 0;
  const std::string_view connection = req.header.get(http::WellKnown::connection);
  // Most requests send no Connection: nothing to look at.
  wants10_keepalive_ = req.proto_major == 1 && req.proto_minor == 0 && !connection.empty() &&
                       http::first_value_has_token(connection, "keep-alive");
  wants_close_ = req.close || (!connection.empty() && http::first_value_has_token(connection, "close"));
  // The connection preface request never gets a second request.
  if (req.request_target.size() == 1 && req.request_target[0] == '*' && req.method == "PRI" && req.proto == "HTTP/2.0")
    close_after_ = true;
  head_request_ = req.method.size() == 4 && req.method == "HEAD";
}

http::HeaderMap& Response::header() {
  if (status_ != 0 && !head_written_ && !has_snapshot_) {
    snapshot_ = handler_;
    has_snapshot_ = true;
  }
  header_asked_ = true;
  return handler_;
}

void Response::write_header(int code, CallSite at) {
  if (taken_over_) {
    log_call("http: response.WriteHeader on hijacked connection", at);
    return;
  }
  if (status_ != 0) {
    log_call("http: superfluous response.WriteHeader call", at);
    return;
  }
  if (code < 100 || code > 999) throw HandlerFailure("invalid WriteHeader code " + std::to_string(code));
  status_ = code;
  if (header_asked_ && !has_snapshot_) {
    snapshot_ = handler_;
    has_snapshot_ = true;
  }
  if (auto cl = handler_.first(http::WellKnown::content_length); cl && !cl->empty()) {
    std::int64_t n = parse_content_length(*cl);
    if (n >= 0) {
      declared_ = n;
    } else {
      log_line("http: invalid Content-Length of " + quote(*cl));
      handler_.erase(http::WellKnown::content_length);
    }
  }
}

void Response::write_header_with(int code, http::HeaderMap& fields, CallSite at) {
  if (status_ == 0 && !taken_over_) {
    if (handler_.empty()) {
      // Adding every field to an empty map gives a copy: the fields are
      // taken over whole, and the empty map takes their place (both keep
      // their storage for the next request).
      handler_.swap(fields);
    } else {
      for (auto f : fields)
        for (std::string_view v : f.values) handler_.add(f.name, v);
    }
  }
  write_header(code, at);
}

Cancel& Response::client_gone() { return *l_.client_gone; }

void Response::note_end(RequestEnd why) { l_.watch->note_end(why); }

void Response::mark_request_too_large() {
  close_after_ = true;
  limit_hit_ = true;
  if (status_ == 0) handler_.set("Connection", "close");
}

bool Response::length_satisfied() const {
  if (head_request_ || !http::status_allows_body(status_)) return true;
  if (open_chunk_left_ > 0) return false;
  return declared_ == -1 || declared_ == written_;
}

awaitable<WriteResult> Response::write_body(std::span<const char> bytes, CallSite at) {
  if (taken_over_) {
    if (!bytes.empty()) log_call("http: response.Write on hijacked connection", at);
    co_return WriteResult{0, hijacked()};
  }
  if (status_ == 0) write_header(200, at);
  if (bytes.empty()) co_return WriteResult{};
  if (!http::status_allows_body(status_))
    co_return WriteResult{0, Error::other("http: request method or response status code does not allow body")};
  written_ += static_cast<std::int64_t>(bytes.size());
  if (declared_ != -1 && written_ > declared_)
    co_return WriteResult{0, Error::other("http: wrote more than the declared Content-Length")};

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > kBufSize - rlen_) {
    if (rlen_ == 0) {
      // Nothing to merge with: frame the whole write as one piece.
      Error e = co_await frame({p, left});
      if (e) co_return WriteResult{bytes.size() - left, std::move(e)};
      co_return WriteResult{bytes.size(), {}};
    }
    std::size_t k = kBufSize - rlen_;
    std::memcpy(rbuf_.data() + rlen_, p, k);
    rlen_ = kBufSize;
    p += k;
    left -= k;
    Error e = co_await frame({rbuf_.data(), rlen_});
    rlen_ = 0;
    if (e) co_return WriteResult{bytes.size() - left, std::move(e)};
  }
  std::memcpy(rbuf_.data() + rlen_, p, left);
  rlen_ += left;
  if (const Error& w = l_.out->failure()) co_return WriteResult{bytes.size(), w};
  co_return WriteResult{bytes.size(), {}};
}

bool Response::write_buffered(std::span<const char> bytes, WriteResult& r) {
  const std::span<char> room = read_room(bytes.size());
  if (room.empty()) return false;
  std::memcpy(room.data(), bytes.data(), bytes.size());
  took_read(bytes.size(), r);
  return true;
}

std::span<char> Response::read_room(std::size_t n) {
  if (taken_over_ || status_ == 0 || n == 0 || !http::status_allows_body(status_)) return {};
  if (n > kBufSize - rlen_) return {};
  if (declared_ != -1 && written_ + static_cast<std::int64_t>(n) > declared_) return {};
  return {rbuf_.data() + rlen_, n};
}

void Response::took_read(std::size_t n, WriteResult& r) {
  written_ += static_cast<std::int64_t>(n);
  rlen_ += n;
  r.n = n;
  if (const Error& w = l_.out->failure()) r.err = w;
}

SpliceWriter* Response::splice_writer() {
  // Close-delimited answers (HTTP/1.0 clients) go the usual way.
  if (taken_over_ || !head_written_ || (!chunking_ && declared_ == -1) || rlen_ > 0) return nullptr;
  if (head_request_ || !http::status_allows_body(status_) || l_.out->failure()) return nullptr;
  return this;
}

Error Response::before_splice(SplicePipe& p, std::uint64_t run) {
  // A chunked answer frames the reader's whole run as one chunk: its size
  // line goes into the pipe ahead of the first bytes.
  if (!chunking_ || open_chunk_left_ > 0 || run == 0) return {};
  char line[http::kMaxChunkSizeLine];
  std::size_t n = http::format_chunk_size_line(run, line);
  if (Error e = pipe_put(p, {line, n})) return e;
  open_chunk_left_ = run;
  return {};
}

awaitable<WriteResult> Response::splice_from(SplicePipe& p, std::size_t n) {
  written_ += static_cast<std::int64_t>(n);
  if (chunking_) {
    if (n > open_chunk_left_) co_return WriteResult{0, Error::other("http: spliced bytes outside their chunk")};
    open_chunk_left_ -= n;
  } else if (written_ > declared_) {
    co_return WriteResult{0, Error::other("http: wrote more than the declared Content-Length")};
  }
  // The pipe holds these bytes and any size line put ahead of them.
  Error e = co_await l_.out->splice(&p, p.held, n);
  // The end of the chunk waits in the output buffer for what follows, as
  // behind a chunk written the usual way.
  if (!e && chunking_ && open_chunk_left_ == 0) e = co_await l_.out->write(http::kChunkDataEnd);
  if (e) co_return WriteResult{0, std::move(e)};
  co_return WriteResult{n, {}};
}

awaitable<Error> Response::flush() {
  if (taken_over_) co_return hijacked();
  if (status_ == 0) write_header(200);
  if (rlen_ > 0) {
    Error e = co_await frame({rbuf_.data(), rlen_});
    rlen_ = 0;
    if (e) co_return e;
  }
  if (!head_written_)
    if (Error e = co_await write_head({})) co_return e;
  co_return co_await l_.out->flush();
}

awaitable<Error> Response::frame(std::string_view piece) {
  if (!head_written_)
    if (Error e = co_await write_head(piece)) co_return e;
  // A HEAD answer only counts its body.
  if (head_request_) co_return Error{};
  if (chunking_) {
    if (open_chunk_left_ > 0 && !piece.empty()) {
      // The rest of a chunk already announced, then its end.
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(open_chunk_left_, piece.size()));
      if (Error e = co_await l_.out->write(piece.substr(0, k), true)) co_return e;
      open_chunk_left_ -= k;
      piece.remove_prefix(k);
      if (open_chunk_left_ == 0)
        if (Error e = co_await l_.out->write(http::kChunkDataEnd)) co_return e;
    }
    if (piece.empty()) co_return Error{};
    char line[http::kMaxChunkSizeLine];
    std::size_t n = http::format_chunk_size_line(piece.size(), line);
    if (Error e = co_await l_.out->write({line, n})) co_return e;
    if (Error e = co_await l_.out->write(piece, true)) co_return e;
    co_return co_await l_.out->write(http::kChunkDataEnd);
  }
  if (l_.out->buffer(piece, true)) co_return Error{};
  co_return co_await l_.out->write(piece, true);
}

namespace {

// The fields of a head that its writing depends on, found in one walk.
struct HeadFields {
  bool has_length = false, has_connection = false, has_type = false, has_date = false;
  bool trailer_prefixed = false;  // a "Trailer:"-prefixed name
  std::string_view length_value, connection_value, encoding_value;
  http::HeaderMap::Values announced;  // the Trailer header's values
};

// The fields the head depends on, by their well-known numbers: for an
// absent name a bit test, for a present one a short walk. A "Trailer:"
// name is no token, so only a map that holds such a name is walked for it.
HeadFields scan_head_fields(const http::HeaderMap& h) {
  using http::WellKnown;
  HeadFields r;
  r.has_date = h.has(WellKnown::date);
  r.has_type = h.has(WellKnown::content_type);
  r.has_length = h.has(WellKnown::content_length);
  if (r.has_length) r.length_value = h.get(WellKnown::content_length);
  r.has_connection = h.has(WellKnown::connection);
  if (r.has_connection) r.connection_value = h.get(WellKnown::connection);
  r.encoding_value = h.get(WellKnown::content_encoding);
  r.announced = h.values(WellKnown::trailer);
  if (!h.names_all_tokens())
    for (const auto& f : h)
      if (f.name.substr(0, kTrailerPrefix.size()) == kTrailerPrefix) r.trailer_prefixed = true;
  return r;
}

}  // namespace

bool Response::start_head(std::string_view p, HeadPlan& plan) {
  head_written_ = true;
  const http::HeaderMap& h = has_snapshot_ ? snapshot_ : handler_;
  const bool is_head = head_request_;
  const bool allows_body = http::status_allows_body(status_);
  const bool proto11 = req_->proto_at_least(1, 1);
  BodyStream& body = *l_.body;
  plan = HeadPlan{};

  // Trailers: "Trailer:"-prefixed names and the names the Trailer header
  // announces.
  declared_trailers_.clear();
  const HeadFields fields = scan_head_fields(h);
  const bool has_length = fields.has_length, has_connection = fields.has_connection;
  const std::string_view length_value = fields.length_value, connection_value = fields.connection_value;
  plan.has_date = fields.has_date;
  has_trailers_ = fields.trailer_prefixed;
  if (!fields.announced.empty()) {
    has_trailers_ = true;
    http::for_each_declared_trailer(fields.announced, [this](std::string key) {
      if (!forbidden_trailer(key)) declared_trailers_.push_back(std::move(key));
      return true;
    });
  }
  // What the rest needs of those values, taken now: draining the request
  // body may suspend before the head is composed, and no view into the map
  // is held across it.
  const bool connection_close = connection_value == "close";
  plan.connection_close_token = !connection_value.empty() && http::first_value_has_token(connection_value, "close");
  plan.wants_sniff = !fields.has_type && fields.encoding_value.empty();

  // A body that fitted into the response buffer gets its length computed,
  // so it needs no chunks and an HTTP/1.0 client can keep the connection.
  if (handler_done_ && !has_trailers_ && allows_body && !has_length && (!is_head || !p.empty())) {
    declared_ = static_cast<std::int64_t>(p.size());
    plan.add_length = true;
  }

  if (wants10_keepalive_ && !length_value.empty() && connection_value == "keep-alive") close_after_ = false;

  std::string_view& conn_line = plan.conn_line;
  // A stopping server keeps no connection: the answer says so.
  const bool draining = l_.watch->draining();
  if (wants10_keepalive_ && !draining && (is_head || declared_ != -1 || !allows_body)) {
    if (!has_connection) conn_line = "keep-alive";
  } else if (!proto11 || wants_close_ || draining) {
    close_after_ = true;
  }
  if (connection_close) close_after_ = true;
  if (body.expects_continue() && !body.at_end()) close_after_ = true;
  // Leftover request body: dealt with before the rest of the head.
  return req_->content_length != 0 && !close_after_;
}

// The leftover request body: drained now (bounded) so the connection can
// carry the next request, or the connection is given up.
awaitable<void> Response::settle_request_body(HeadPlan& plan) {
  BodyStream& body = *l_.body;
  const std::size_t limit = l_.settings->unread_body_limit;
  bool discard = false, too_big = false;
  if (body.busy()) {
    // Another task is in the middle of reading it; do not interleave.
    close_after_ = true;
  } else if (body.expects_continue()) {
    discard = body.continue_sent();
  } else if (body.closed()) {
    co_await body.complete_close(limit);
    if (!body.at_end()) close_after_ = true;
  } else if (body.unread_declared() >= static_cast<std::int64_t>(limit)) {
    too_big = true;
  } else {
    discard = true;
  }
  if (discard && !body.closed()) {
    DiscardOutcome d = co_await body.discard(limit + 1);
    if (d.n >= limit + 1)
      too_big = true;
    else if (d.ended)
      body.close();
    else if (d.err)
      close_after_ = true;
  }
  if (too_big) {
    close_after_ = true;
    limit_hit_ = true;
    plan.removed |= kRmConnection;
    plan.conn_line = "close";
  }
}

void Response::compose_head(std::string_view p, HeadPlan& plan) {
  const http::HeaderMap& h = has_snapshot_ ? snapshot_ : handler_;
  const bool is_head = head_request_;
  const bool allows_body = http::status_allows_body(status_);
  const bool proto11 = req_->proto_at_least(1, 1);
  unsigned& removed = plan.removed;
  std::string_view& conn_line = plan.conn_line;
  std::string_view content_type;
  if (allows_body) {
    if (plan.wants_sniff && !p.empty()) content_type = sniff_content_type(p);
  } else if (status_ == 304) {
    removed |= kRmContentType | kRmContentLength | kRmTransferEncoding;
  } else {
    removed |= kRmContentLength | kRmTransferEncoding;
  }

  const bool add_date = !plan.has_date;

  bool te_line = false;
  if (!is_head && allows_body) {
    if (declared_ != -1) {
      removed |= kRmTransferEncoding;
    } else if (proto11) {
      chunking_ = true;
      te_line = true;
      removed |= kRmContentLength | kRmTransferEncoding;
    } else {
      // The end of an HTTP/1.0 body without length is the end of the connection.
      close_after_ = true;
      removed |= kRmTransferEncoding;
    }
  }

  if (close_after_ && !plan.connection_close_token) {
    removed |= kRmConnection;
    if (proto11) conn_line = "close";
  }

  std::string& s = head_;
  s.clear();
  http::append_status_line(s, 1, proto11 ? 1 : 0, status_);
  // The names left out are well-known ones, left out by number. "Trailer:"
  // names, and any other that is no token, exist only in a map that holds
  // a name that is no token; only such a map is looked at name by name.
  http::WellKnownSet skip;
  if (removed & kRmContentLength) skip.add(http::WellKnown::content_length);
  if (removed & kRmTransferEncoding) skip.add(http::WellKnown::transfer_encoding);
  if (removed & kRmContentType) skip.add(http::WellKnown::content_type);
  if (removed & kRmConnection) skip.add(http::WellKnown::connection);
  if (h.names_all_tokens()) {
    http::append_header_lines_except(s, h, skip);
  } else {
    http::append_token_header_lines(s, h, [removed](std::string_view name) {
      if (name.substr(0, kTrailerPrefix.size()) == kTrailerPrefix) return true;
      if ((removed & kRmContentLength) && name == "Content-Length") return true;
      if ((removed & kRmTransferEncoding) && name == "Transfer-Encoding") return true;
      if ((removed & kRmContentType) && name == "Content-Type") return true;
      if ((removed & kRmConnection) && name == "Connection") return true;
      return false;
    });
  }
  if (add_date) s.append("Date: "sv).append(http::http_date_now()).append("\r\n"sv);
  if (plan.add_length) {
    char num[24];
    auto end = std::to_chars(num, num + sizeof num, declared_).ptr;
    s.append("Content-Length: "sv).append(num, end).append("\r\n"sv);
  }
  if (!content_type.empty()) s.append("Content-Type: "sv).append(content_type).append("\r\n"sv);
  if (!conn_line.empty()) s.append("Connection: "sv).append(conn_line).append("\r\n"sv);
  if (te_line) s.append("Transfer-Encoding: chunked\r\n"sv);
  s.append("\r\n"sv);
}

awaitable<Error> Response::write_head(std::string_view p) {
  HeadPlan plan;
  if (start_head(p, plan)) co_await settle_request_body(plan);
  compose_head(p, plan);
  if (l_.out->buffer(head_)) co_return Error{};
  co_return co_await l_.out->write(head_);
}

awaitable<void> Response::finish() {
  handler_done_ = true;
  if (status_ == 0) write_header(200);
  if (rlen_ > 0) {
    // The usual end of a short answer: a request without a body, the whole
    // body in the response buffer, head and body taken by the output buffer
    // without a task. The same steps as frame(), which does the rest.
    const std::string_view piece(rbuf_.data(), rlen_);
    if (!head_written_ && req_->content_length == 0) {
      HeadPlan plan;
      (void)start_head(piece, plan);  // no request body to deal with
      compose_head(piece, plan);
      if (!l_.out->buffer(head_)) (void)co_await l_.out->write(head_);
    }
    if (head_written_ && !chunking_ && !head_request_) {
      if (!l_.out->buffer(piece, true)) (void)co_await l_.out->write(piece, true);
    } else {
      co_await frame(piece);
    }
    rlen_ = 0;
  }
  if (!head_written_) co_await write_head({});
  // A chunk left short (its bytes never came) must not be followed by the
  // last chunk: the connection closes instead (length_satisfied).
  if (chunking_ && open_chunk_left_ == 0) {
    // Trailer lines from the handler header map as it is now: the
    // "Trailer:"-prefixed names byte for byte, then the announced names.
    struct Line {
      std::string_view name;
      http::HeaderMap::Values values;
    };
    std::vector<Line> lines;
    // Names that are no tokens are left out, as in the head: a lenient
    // client could read a CR or LF in one as a line end.
    for (const auto& f : handler_) {
      if (f.name.substr(0, kTrailerPrefix.size()) != kTrailerPrefix) continue;
      const std::string_view name = f.name.substr(kTrailerPrefix.size());
      if (http::is_token(name)) lines.push_back({name, f.values});
    }
    for (const auto& k : declared_trailers_)
      if (http::is_token(k)) lines.push_back({k, handler_.values(k)});
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.name < b.name; });
    std::string& s = head_;
    s.assign(http::kLastChunk);
    for (const auto& l : lines)
      for (std::string_view v : l.values) {
        s.append(l.name).append(": "sv);
        http::append_clean_value(s, v);
        s.append("\r\n"sv);
      }
    s.append("\r\n"sv);
    co_await l_.out->write(s);
  }
  co_await l_.out->flush();
  l_.watch->stop_watch();
  co_await l_.body->complete_close(l_.settings->unread_body_limit);
}

awaitable<TakeoverResult> Response::takeover() {
  TakeoverResult r;
  if (taken_over_) {
    r.err = hijacked();
    co_return r;
  }
  if (status_ != 0) {
    if (!head_written_) co_await write_head({});
    co_await l_.out->flush();
  }
  rlen_ = 0;  // unframed body bytes never reach the client
  taken_over_ = true;
  l_.watch->stop_watch();
  Stream& stream = *l_.stream;
  stream.set_read_deadline(kNoDeadline);
  stream.set_write_deadline(kNoDeadline);
  if (l_.settings->stall_timeout.count() > 0) {
    stream.set_read_stall({});
    stream.set_write_stall({});
  }
  BufferedReader& in = *l_.in;
  // A byte the watch read saw waits in the socket behind what is buffered;
  // it cannot join a buffer that is already full.
  if (l_.watch->next_request_seen() && in.buffered() + 1 > BufferedReader::kSize) {
    r.err = Error::other("unexpected Peek failure reading buffered byte: buffer full");
    co_return r;
  }
  r.buffered = in.take_buffered();
  r.socket = &stream;
  l_.watch->handed_over();
  co_return r;
}

}  // namespace ug::front
