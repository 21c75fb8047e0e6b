#pragma once
// A read buffer of up to 4096 bytes in front of a byte source (a connection).
//
// Every read of the source goes through it, so bytes beyond what the current
// parser needs (body bytes after a head, the next pipelined request) stay
// buffered for the next reader. Parsers look at the buffered bytes directly
// and only ask for more when they need them.
//
// The reader can also hold back the source: with an allowance set, it pulls
// at most that many more bytes from the source and then behaves as if the
// source had ended. This is how a caller bounds the bytes one head may cost
// (head read limit, answer-head budget) and then tells "too large" from a real
// end of stream with allowance_used_up().
//
// Errors of the source are passed on as they come (a time-out stays a
// time-out); an end of the source is remembered and reported as Error::eof()
// by every operation that needs more bytes.
//
// Storage: every read of the source goes into a full 4096-byte block, taken
// from the worker's spares (core/spares.hpp). A caller that is about to wait a long time
// with a few bytes buffered (a client sending its head slowly) can shrink()
// the buffer to a small allocation holding just those bytes, or to nothing
// at all; the next operation that needs room takes a full block again.
// Behaviour never depends on the storage: the buffer holds 4096 bytes at
// most, whatever its size at the moment.
//
// May touch: its source, its own storage and the worker's spares. Used by
// the parsers and the connections of front/ and upstream/.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/byte_block.hpp"
#include "core/error.hpp"
#include "core/io.hpp"

namespace ug {

class BufferedReader final : public Reader {
 public:
  static constexpr std::size_t kSize = 4096;
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  explicit BufferedReader(Reader& source);
  ~BufferedReader();
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  Reader& source() const { return *src_; }
  // Starts over on another source: nothing buffered, no allowance, the
  // source not ended. Keeps the storage.
  void reset(Reader& source);

  // --- looking at the buffer -------------------------------------------
  // Bytes buffered and not yet consumed.
  std::size_t buffered() const { return w_ - r_; }
  // The buffered bytes; valid until the next operation that reads or changes
  // the buffer.
  std::string_view buffered_bytes() const { return {buf_ + r_, w_ - r_}; }
  // Consumes n buffered bytes (n is capped at buffered()).
  void discard(std::size_t n);

  // --- storage -----------------------------------------------------------
  // Moves the buffered bytes into an allocation just big enough for them
  // (none when nothing is buffered) and gives the full block back to the
  // worker's spares. Cheap to call again: a buffer already small stays.
  void shrink();
  // Bytes of storage held right now (4096 for a full block).
  std::size_t capacity() const { return cap_; }
  // A full block (kSize bytes) from the worker's spares, or a new one; and
  // giving one back. For the owner of a source that keeps read-ahead bytes
  // of its own in such blocks.
  static char* take_block();
  static void give_block(char* block);
  // The worker's slot for one such block kept at hand between reads (a
  // char* or null, freed with the spares); null on a thread without spares.
  static void** block_at_hand();

  // --- reading without a task ------------------------------------------
  // One read of the source made by the caller itself, synchronously:
  // read(room) gets the room after the buffered bytes (a full block) and
  // returns what a source read would. False, with `err` set, once the
  // source has ended (Error::eof()) or failed, or the buffer is full or the
  // allowance used up; true otherwise, also when the read brought nothing
  // (the caller waits for readiness and calls again).
  template <class F>
  bool fill_now(F&& read, Error& err) {
    release_long_line();
    std::span<char> room;
    if (!pull_room(room, err)) return false;
    ReadResult res = read(room);
    if (!pull_done(res, err)) return true;
    return !err;
  }

  // One pull written out in the caller's own coroutine (a nested coroutine
  // per read costs a frame), as peek() and read_line() pull:
  //   for (std::span<char> room; in.pull_room(room, err);) {
  //     ReadResult res = co_await in.source().read(room);
  //     if (in.pull_done(res, err)) break;
  //   }
  // pull_room says where the read goes (false with err set when there is
  // nothing to read: eof, "buffer full"); pull_done takes in its outcome
  // (true when the pull is over, err telling how: empty when bytes came;
  // false when the source asks to be read again). Call
  // release_long_line() first, as every reading operation does.
  bool pull_room(std::span<char>& room, Error& err);
  bool pull_done(ReadResult& res, Error& err);

  struct Peek {
    std::string_view bytes;  // everything buffered (at least n unless err)
    Error err;               // why fewer than n bytes are there (eof, time-out, ...)
  };
  // Waits until at least n bytes (n <= kSize) are buffered, or the source
  // ends or fails; consumes nothing.
  awaitable<Peek> peek(std::size_t n);
  // Pulls bytes from the source once, appending to the buffer (compacting it
  // first when needed). Fails with "buffer full" when 4096 bytes are already
  // buffered, with Error::eof() when the source has ended.
  awaitable<Error> fill();

  // --- lines -----------------------------------------------------------
  struct Line {
    std::string_view text;  // the line without its LF (a CR before it is kept)
    Error err;
  };
  // Reads through the next LF. A line longer than the buffer is assembled
  // from several reads. Errors: Error::eof() when the source ended before the
  // first byte; "unexpected EOF" when it ended inside the line; "header line
  // too long" when the line with its LF would take `limit` bytes or more;
  // else the source's error. The view stays valid until the next operation.
  awaitable<Line> read_line(std::size_t limit = kUnlimited);
  // The same without waiting: when a whole line (LF included) shorter than
  // `limit` is already buffered, consumes it, sets `line` and returns true;
  // otherwise changes nothing and returns false.
  bool try_read_line(std::string_view& line, std::size_t limit = kUnlimited);

  // --- plain reading ---------------------------------------------------
  // Buffered bytes first; with an empty buffer a read of at least kSize bytes
  // goes straight to the source, a smaller one fills the buffer once. Returns
  // end once the source has ended and the buffer is empty.
  awaitable<ReadResult> read(std::span<char> buf) override;
  // What read() gives when bytes are buffered and buf is not empty, without
  // a task: true with `res` set. False (nothing done) otherwise.
  bool read_buffered(std::span<char> buf, ReadResult& res);
  // Closes the source.
  void close() override { src_->close(); }

  // --- hand-over -------------------------------------------------------
  // Removes and returns everything buffered (a takeover carries it along).
  std::string take_buffered();
  // Puts bytes back in front of the buffered ones; false (nothing changed)
  // when they do not fit into the 4096 bytes.
  bool unread(std::string_view bytes);

  // --- holding back the source -----------------------------------------
  // From now on pull at most n more bytes from the source.
  void set_allowance(std::size_t n) { allowance_ = n; }
  // Lifts the allowance.
  void clear_allowance() { allowance_ = kUnlimited; }
  // True when an allowance is set and has been used up.
  bool allowance_used_up() const { return allowance_ == 0; }
  // What is left of the allowance (kUnlimited when none is set).
  std::size_t allowance() const { return allowance_; }
  // True once the source has reported its end.
  bool source_ended() const { return src_end_; }

  // --- storage of long lines -------------------------------------------
  // Gives back the storage of a long line that read_line() assembled, when
  // it is large (its view is then invalid). Every operation that reads does
  // this first; a caller that has copied the line and may not read again
  // for a while (a head handed to its handler) can do it at once.
  void release_long_line() {
    if (long_line_ && long_line_->capacity() >= ByteBlock::kPaged) long_line_->clear();
  }

 private:
  // One read of the source into the free space after w_ (compacting first
  // when there is none); returns an error, eof when the source has ended.
  awaitable<Error> pull();
  void compact();
  // Makes the storage a full block (the bytes move to its front).
  void grow();
  void ensure_full() {
    if (cap_ != kSize) grow();
  }
  // Gives the storage back: a full block to the free list, else to the heap.
  void drop_storage();

  Reader* src_;
  char* buf_ = nullptr;     // kSize bytes when cap_ == kSize
  std::uint32_t cap_ = 0;   // bytes of storage at buf_
  std::uint32_t r_ = 0;     // first unconsumed byte
  std::uint32_t w_ = 0;     // end of buffered bytes
  bool src_end_ = false;
  std::size_t allowance_ = kUnlimited;
  // Assembly space for lines longer than the buffer, made when first
  // needed. It grows by what arrives, and a large one is given back by the
  // next operation, once the line it returned is no longer in use.
  std::unique_ptr<ByteString> long_line_;
};

}  // namespace ug
