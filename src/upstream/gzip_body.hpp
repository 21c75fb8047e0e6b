#pragma once
// Transparent decoding of a gzip answer body (one or more members, one after
// another). The end of the decoded body is reported only once the compressed
// body itself has ended, so the connection is reused by the same rules as
// for an undecoded body.
//
// May use: core (the Reader interface) and zlib; knows nothing of
// connections. Used by the exchange (exchange.cpp) on the answer's body.
#include <cstdint>
#include <functional>
#include <memory>

#include <zlib.h>

#include "core/io.hpp"

namespace ug::upstream {

class GzipReader final : public Reader {
 public:
  // `on_end` runs when the decoded body has ended cleanly, before the read
  // that reports the end returns (the connection goes back to the pool
  // then, not when the compressed bytes merely ran out). A failure closes
  // the compressed body.
  explicit GzipReader(std::unique_ptr<Reader> compressed, std::function<awaitable<void>()> on_end = {});
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Errors: "gzip: invalid header", "gzip: invalid checksum", "flate: corrupt
  // input before offset N", "unexpected EOF", and the compressed body's own.
  awaitable<ReadResult> read(std::span<char> buf) override;
  void close() override;

 private:
  enum class State { header, data, trailer, done, failed };
  // Consumes header bytes from the input; true once the header is complete.
  bool parse_header(Error& err);
  bool parse_trailer(Error& err);
  // One inflate step of the member's data into buf: the bytes it produced
  // (counted into the checksum); on to the trailer at the member's end;
  // `err` set when the data is corrupt.
  std::size_t inflate_some(std::span<char> buf, Error& err);
  awaitable<Error> refill();

  std::unique_ptr<Reader> src_;
  std::function<awaitable<void>()> on_end_;
  z_stream z_{};
  bool z_ready_ = false;
  State state_ = State::header;
  bool src_end_ = false;
  Error err_;

  // Compressed input, read from the body in pieces.
  std::unique_ptr<unsigned char[]> in_;
  std::size_t in_pos_ = 0, in_len_ = 0;

  // Header parsing: where in the header the next byte belongs.
  enum class Part { fixed, xlen, extra, name, comment, hcrc, done };
  Part part_ = Part::fixed;
  unsigned char fixed_[10] = {};
  unsigned char two_[2] = {};
  std::size_t got_ = 0;          // bytes of the current part so far
  std::uint32_t extra_left_ = 0;
  std::size_t header_bytes_ = 0;  // bytes of this member's header consumed
  uLong header_crc_ = 0;
  // Trailer bytes (CRC-32 and length) collected so far.
  unsigned char trailer_[8] = {};
  std::size_t trailer_got_ = 0;
  // Checksum and length of the member's decoded bytes.
  uLong crc_ = 0;
  std::uint32_t size_ = 0;
};

}  // namespace ug::upstream
