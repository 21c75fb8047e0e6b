/*
 * Decodes a chunked body as a state machine and holds the helpers that write chunk framing. read()
 * loops over the state: in chunk data it copies or reads bytes, and for a size line, the CR LF
 * behind the data or the trailer section it goes through step(), which hands over to the matching
 * take_ function or read_trailer(). The state, the bytes remaining in the chunk and the final
 * error are shared by these functions, and final errors go through fail(), so that later reads
 * repeat them. took_raw() keeps the same count for callers that take chunk data from the source
 * themselves.
 */
#include "http/chunked.hpp"

#include <algorithm>
#include <cstring>

#include "http/header_block.hpp"
#include "http/header_writers.hpp"

namespace ug::http {

namespace {

// A chunk-size line, with its LF, must be shorter than the read buffer.
constexpr std::size_t kMaxSizeLine = BufferedReader::kSize;
constexpr std::string_view kDoubleCrlf = "\r\n\r\n";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Blanks are trimmed only at the end of the whole line, before the extension is cut. "1A;x=y\r\n"
// leaves "1A" and gives 26, but "1A ;x" leaves "1A " and fails on the blank. size is written only
// on success.
Error parse_chunk_size(std::string_view line, std::uint64_t& size) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  line = line.substr(0, line.find(';'));
  // No digit at all (an empty line, or only an extension) is no last chunk:
  // a peer that meant one would have sent "0".
  if (line.empty()) return Error::other("malformed chunked encoding");
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    int d = hex_value(line[i]);
    if (d < 0) return Error::other("invalid byte in chunk length");
    // Sixteen digits fill 64 bits, and one more shift would push the top digit out. Leading zeros
    // count as digits too.
    if (i == 16) return Error::other("http chunk length too large");
    n = (n << 4) | static_cast<std::uint64_t>(d);
  }
  size = n;
  return {};
}

void ChunkedReader::fail(std::string text) {
  state_ = State::failed;
  err_ = Error::other(std::move(text));
}

bool ChunkedReader::step_ready() const {
  const std::string_view b = in_->buffered_bytes();
  switch (state_) {
    case State::size_line:
      // A full buffer without an LF cannot take in more, so the step goes ahead and lets read_line
      // settle it.
      return b.find('\n') != std::string_view::npos || b.size() >= kMaxSizeLine;
    case State::data_crlf:
      return b.size() >= 2;
    case State::trailer:
      // An empty trailer section is a bare CR LF, as the last chunk's size line is already
      // consumed; otherwise the section must be there up to its empty line.
      return b.size() >= 2 && (b.substr(0, 2) == "\r\n" || b.find(kDoubleCrlf) != std::string_view::npos);
    default:
      return true;
  }
}

// A final error goes into the state and an empty Error is returned, so read() finds it on its next
// turn. Other errors are returned with the state unchanged, and a later read tries the size line
// again.
Error ChunkedReader::take_size_line(BufferedReader::Line line) {
  if (line.err) {
    if (line.err.is_eof()) {
      fail("unexpected EOF");
    } else if (line.err.text == "unexpected EOF" || line.err.text == "header line too long") {
      fail(std::move(line.err.text));
    } else {
      return std::move(line.err);
    }
    return {};
  }
  std::uint64_t size = 0;
  if (Error e = parse_chunk_size(line.text, size)) {
    fail(std::move(e.text));
    return {};
  }
  remaining_ = size;
  state_ = size == 0 ? State::trailer : State::data;
  return {};
}

Error ChunkedReader::take_data_crlf(BufferedReader::Peek p) {
  if (p.bytes.size() < 2) {
    // Nothing has been discarded yet, so after a passing error the next read peeks at the same
    // place.
    if (!p.err.is_eof()) return std::move(p.err);
    // Nothing at all after the data reads like a body that simply ended
    // without its last chunk.
    fail(p.bytes.empty() ? "http: unexpected EOF reading trailer" : "unexpected EOF");
    return {};
  }
  if (p.bytes.substr(0, 2) != "\r\n") {
    fail("malformed chunked encoding");
    return {};
  }
  in_->discard(2);
  state_ = State::size_line;
  return {};
}

awaitable<Error> ChunkedReader::read_trailer() {
  auto p = co_await in_->peek(2);
  if (p.bytes.size() < 2) {
    if (!p.err.is_eof()) co_return std::move(p.err);
    fail("http: unexpected EOF reading trailer");
    co_return Error{};
  }
  if (p.bytes.substr(0, 2) == "\r\n") {
    in_->discard(2);
    state_ = State::done;
    co_return Error{};
  }
  // Trailer fields: the whole section has to fit into the read buffer,
  // so a peer cannot make us hold an unbounded trailer.
  while (in_->buffered_bytes().find(kDoubleCrlf) == std::string_view::npos) {
    // Checked before fill(), because a full buffer has no room for the missing bytes.
    if (in_->buffered() == BufferedReader::kSize) {
      fail("http: suspiciously long trailer after chunked body");
      co_return Error{};
    }
    Error e = co_await in_->fill();
    if (e.is_eof()) {
      fail("http: suspiciously long trailer after chunked body");
      co_return Error{};
    }
    if (e) co_return e;
  }
  // Collected in a local map, so a malformed trailer leaves the caller's map untouched.
  HeaderMap fields;
  if (Error e = co_await read_header_block(*in_, fields)) {
    fail(std::move(e.text));
    co_return Error{};
  }
  // A line ending in CR CR LF leaves a CR in its value: no valid field.
  for (const auto& f : fields)
    for (std::string_view v : f.values)
      if (v.find('\r') != std::string_view::npos) {
        fail("invalid header value");
        co_return Error{};
      }
  if (trailer_) trailer_->merge_replace(fields);
  state_ = State::done;
  co_return Error{};
}

awaitable<Error> ChunkedReader::step(bool may_wait, bool& waiting) {
  // Must be decided before any read below, since those may suspend while the caller already holds
  // data to return.
  waiting = !may_wait && !step_ready();
  if (waiting) co_return Error{};
  switch (state_) {
    case State::size_line:
      co_return take_size_line(co_await in_->read_line(kMaxSizeLine));
    case State::data_crlf:
      co_return take_data_crlf(co_await in_->peek(2));
    case State::trailer:
      co_return co_await read_trailer();
    case State::data:
    case State::done:
    case State::failed:
      break;
  }
  co_return Error{};
}

ReadResult ChunkedReader::took_raw(std::size_t n) {
  if (n == 0) {
    fail("http: unexpected EOF reading trailer");
    return ReadResult{0, false, err_};
  }
  // The count is unsigned: an n above remaining_ would wrap it and keep the reader in chunk data.
  remaining_ -= n;
  if (remaining_ == 0) state_ = State::data_crlf;
  return ReadResult{n, false, {}};
}

// With "4\r\nWiki\r\n5\r\n" buffered and room for 10 bytes, one call copies "Wiki", passes the CR
// LF and the next size line, then returns 4 because no data is left in the buffer.
awaitable<ReadResult> ChunkedReader::read(std::span<char> buf) {
  if (closed_) co_return ReadResult{0, false, Error::other("http: invalid Read on closed Body")};
  if (buf.empty() && state_ != State::done && state_ != State::failed) co_return ReadResult{};
  std::size_t n = 0;
  while (true) {
    switch (state_) {
      case State::done:
        co_return ReadResult{n, true, {}};
      case State::failed:
        co_return ReadResult{n, false, err_};
      case State::data: {
        // Tested only in chunk data, so a buffer filled exactly at a chunk's end still lets the
        // loop look at the framing behind it and report the end with the last bytes.
        if (n == buf.size()) co_return ReadResult{n, false, {}};
        // The minimum is taken in 64 bits, so the narrowing cast cannot cut off a large chunk
        // size.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size() - n));
        if (in_->buffered() > 0) {
          std::size_t k = std::min(want, in_->buffered());
          std::memcpy(buf.data() + n, in_->buffered_bytes().data(), k);
          in_->discard(k);
          n += k;
          remaining_ -= k;
        } else if (n > 0) {
          // Hand over what we have rather than wait for more.
          co_return ReadResult{n, false, {}};
        } else {
          ReadResult r = co_await in_->read(buf.subspan(n, want));
          n += r.n;
          remaining_ -= r.n;
          if (r.err) co_return ReadResult{n, false, std::move(r.err)};
          if (r.end && remaining_ > 0) {
            fail("http: unexpected EOF reading trailer");
            continue;
          }
        }
        if (remaining_ == 0) state_ = State::data_crlf;
        continue;
      }
      default: {
        bool waiting = false;
        // Waiting is allowed only while nothing has been copied.
        Error e = co_await step(n == 0, waiting);
        if (e) co_return ReadResult{n, false, std::move(e)};
        if (waiting) co_return ReadResult{n, false, {}};
        continue;
      }
    }
  }
}

// --- writing -------------------------------------------------------------------

std::size_t format_chunk_size_line(std::uint64_t size, char (&out)[kMaxChunkSizeLine]) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[16];
  std::size_t k = 0;
  // Runs at least once, so size 0 still yields a digit. Digits come out lowest first, 26 as "a"
  // then "1", and are reversed into "1a" below.
  do {
    digits[k++] = kHex[size & 0xf];
    size >>= 4;
  } while (size != 0);
  std::size_t n = 0;
  while (k > 0) out[n++] = digits[--k];
  out[n++] = '\r';
  out[n++] = '\n';
  return n;
}

void append_chunk_size_line(std::string& out, std::uint64_t size) {
  char line[kMaxChunkSizeLine];
  out.append(line, format_chunk_size_line(size, line));
}

// The closing CR LF is written with or without a trailer, so a null trailer gives "0\r\n\r\n".
void append_last_chunk(std::string& out, const HeaderMap* trailer) {
  out.append(kLastChunk);
  if (trailer) append_header_lines(out, *trailer);
  out.append("\r\n");
}

}  // namespace ug::http
