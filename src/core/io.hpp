#pragma once
// The byte-stream vocabulary every body and connection speaks.
//
// A read returns a count and an outcome together: bytes may arrive with the
// end of the body (the read that returns a body's last byte may already report
// end) or with an error. End of body is its own outcome (`end`), not an error.
//
// May touch: nothing: interfaces and value types. Used everywhere above it.
#include <cstddef>
#include <span>

#include "core/error.hpp"
#include "core/task.hpp"

namespace ug {

// Every operation of the request path is a task of the worker's event loop
// (core/task.hpp, core/loop.hpp).
template <class T = void>
using awaitable = Task<T>;

struct ReadResult {
  std::size_t n = 0;  // bytes placed at the front of the buffer
  bool end = false;   // the stream has no more bytes after these
  Error err;          // set when the stream failed; n bytes still count
};

struct WriteResult {
  std::size_t n = 0;  // bytes accepted
  Error err;
};

class SpliceReader;  // core/splice.hpp

// A source of bytes: bodies (declared length, chunked, until-close, gzip,
// expect-continue wrapper), the two-way stream of a protocol switch.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buf.size() bytes. Never returns n == 0 with neither end nor
  // err set unless buf is empty.
  virtual awaitable<ReadResult> read(std::span<char> buf) = 0;
  // Releases the source; later reads fail. Closing twice is harmless.
  virtual void close() {}
  // The same bytes moved socket to pipe, when that is possible right now
  // (raw bytes, nothing buffered in user space); null otherwise.
  virtual SpliceReader* splice_reader() { return nullptr; }
};

// A sink of bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf or fails; n tells how much was taken before a failure.
  virtual awaitable<WriteResult> write(std::span<const char> buf) = 0;
};

}  // namespace ug
