#pragma once
// Chunked transfer coding: the decoder both sides read bodies through, and
// the pieces writers need to frame chunks. Part of http/: uses core's
// buffered reader and errors, the header map and the header-block reader;
// the front body, the upstream answer reader and the writers use it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/buffered_reader.hpp"
#include "core/error.hpp"
#include "core/io.hpp"
#include "http/header_map.hpp"

namespace ug::http {

// Reads a chunked body from the connection's buffered reader and yields the
// chunk data. The read that returns the last data already reports end when
// the last chunk and the trailer section are already buffered; otherwise a
// later read reports end. At the end the trailer fields are merged into the
// trailer map (when one is given): every field, declared or not, replaces
// earlier values of its name.
//
// Errors, each final (every later read returns it again):
//  "malformed chunked encoding"      chunk data not followed by CR LF, or a
//                                    size line without any digit
//  "header line too long"            a chunk-size line of 4096 bytes or more
//  "invalid byte in chunk length"    a size with a non-hexadecimal byte
//  "http chunk length too large"     a size of more than 16 digits
//  "http: suspiciously long trailer after chunked body"
//                                    the trailer section does not end with
//                                    CR LF CR LF within the 4096-byte buffer
//  "http: unexpected EOF reading trailer"
//                                    the stream ends inside or right after
//                                    chunk data, or where the trailer begins
//  "unexpected EOF"                  the stream ends where a size line is
//                                    expected or inside one, or after the CR
//                                    behind chunk data
//  the header-block texts            a malformed trailer line
//  "invalid header value"            a trailer value holding a CR (its line
//                                    ended in CR CR LF)
//  "http: invalid Read on closed Body"  a read after close()
// and the source's own errors (a time-out) as they come; those are not final.
// In a size line trailing blanks, tabs, CR and LF are removed, then anything
// from the first ";" on (an extension) is ignored; what is left must be 1 to
// 16 hexadecimal digits.
class ChunkedReader final : public Reader {
 public:
  ChunkedReader(BufferedReader& in, HeaderMap* trailer) : in_(&in), trailer_(trailer) {}

  awaitable<ReadResult> read(std::span<char> buf) override;
  // Marks the body closed; the connection itself is left alone.
  void close() override { closed_ = true; }

  // True once the last chunk and the trailer section have been read.
  bool done() const { return state_ == State::done; }

  // Chunk data the caller may take from the source itself, bypassing the
  // reader: the data left in the current chunk when none of it is buffered,
  // else 0.
  std::uint64_t raw_left() const {
    return state_ == State::data && !closed_ && in_->buffered() == 0 ? remaining_ : 0;
  }
  // Data bytes still to come of the chunk being read, buffered or not (0
  // outside chunk data): at least this many must arrive for the body to end.
  std::uint64_t chunk_left() const { return state_ == State::data ? remaining_ : 0; }
  // Notes n bytes (at most raw_left()) taken from the source that way, or
  // with n 0 that the source ended there, which fails the reader. Returns
  // what a read would have returned.
  ReadResult took_raw(std::size_t n);
  bool closed() const { return closed_; }

 private:
  enum class State { size_line, data, data_crlf, trailer, done, failed };
  // Moves through a size line, the CR LF behind chunk data or the trailer
  // section. With may_wait false it only goes ahead when the bytes it needs
  // are already buffered (so data already read can be returned at once) and
  // sets `waiting` otherwise. Returns a passing error of the source; final
  // errors put the reader into the failed state instead.
  awaitable<Error> step(bool may_wait, bool& waiting);
  // Whether the bytes the current step needs are buffered already.
  bool step_ready() const;
  // The step's outcome once its bytes are there: a size line, the CR LF
  // behind chunk data, the trailer section.
  Error take_size_line(BufferedReader::Line line);
  Error take_data_crlf(BufferedReader::Peek p);
  awaitable<Error> read_trailer();
  void fail(std::string text);

  BufferedReader* in_;
  HeaderMap* trailer_;
  State state_ = State::size_line;
  std::uint64_t remaining_ = 0;  // data bytes left in the current chunk
  bool closed_ = false;
  Error err_;  // the final error once failed
};

// Parses a chunk-size line (without or with its LF) into a size, or returns
// one of the size-line error texts.
Error parse_chunk_size(std::string_view line, std::uint64_t& size);

// --- writing -----------------------------------------------------------
// Longest chunk-size line: 16 hex digits and CR LF.
inline constexpr std::size_t kMaxChunkSizeLine = 18;
// Writes the size in lower-case hex without leading zeros, then CR LF, into
// out; returns the bytes written. Size 0 gives "0\r\n".
std::size_t format_chunk_size_line(std::uint64_t size, char (&out)[kMaxChunkSizeLine]);
void append_chunk_size_line(std::string& out, std::uint64_t size);
// Ends every chunk's data.
inline constexpr std::string_view kChunkDataEnd = "\r\n";
// The last chunk; the trailer lines and an empty line follow it.
inline constexpr std::string_view kLastChunk = "0\r\n";
// Appends the last chunk, the trailer lines (sorted, cleaned, one per value)
// and the empty line that ends the body.
void append_last_chunk(std::string& out, const HeaderMap* trailer);

}  // namespace ug::http
