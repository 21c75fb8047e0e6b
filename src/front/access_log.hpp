#pragma once
// The access log: one line per finished request, in the combined log format
// that web log analysers read, with the request's duration in seconds and
// how it ended appended:
//
//   - - - [09/Mar/2024:07:05:03 +0100] "GET /a?b=1 HTTP/1.1" 200 5120 "-" "curl/8.5.0" 0.003 -
//
// The byte count is what reached the client's socket of the answer body, and
// the last field "-" when the whole answer did, else the word of the first
// cause that ended it (request_end.hpp).
//
// Workers hand finished requests to record(), which formats the line into a
// buffer of the calling thread and returns; a dedicated writer thread moves
// the buffered lines to the target at least once per flush interval. A slow
// or failing target never holds up a worker: a buffer that is full drops the
// line, a write that fails loses the lines it carried, and both are counted
// and reported on standard error once per report interval.
//
// May touch: its target (a file or standard output), its ring of lines and its
// writer thread; nothing of connections. Used by the front connection (record),
// start-up (open, reopen, write out) and their tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "front/request_end.hpp"

namespace ug::front {

// What the line of one finished request is made of. The views only need to
// live for the call of record().
struct AccessRecord {
  // The client's socket name; "@" or empty (no name) shows as "-".
  std::string_view client;
  // The client's uid, when the server reads its credentials; -1 shows as "-".
  std::int64_t user = -1;
  // The request line's three parts; an empty method means that no request
  // line was read, and the line shows "-" in its place.
  std::string_view method;
  std::string_view target;
  std::string_view proto;
  int status = 0;
  // Bytes of the answer body the client's socket took (framing not counted).
  std::uint64_t body_bytes = 0;
  // Empty shows as "-".
  std::string_view referer;
  std::string_view user_agent;
  // When the server began to read the request, and how long it took until
  // the answer was complete.
  std::chrono::system_clock::time_point start{};
  std::chrono::nanoseconds duration{};
  RequestEnd end = RequestEnd::whole;
};

// Local time as the line shows it, with the zone's offset from UTC.
struct AccessTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long utc_offset = 0;  // seconds east of UTC
};

// The longest line record() writes; longer fields are cut to their share.
inline constexpr std::size_t kMaxAccessLine = 12288;

// Formats the line of r, with its newline, into buf (kMaxAccessLine bytes
// are always enough) and returns its length. The request line, referer and
// user agent are quoted; in them (and in the client name, which also has its
// blanks escaped) a double quote, a backslash, control bytes and bytes from
// 0x7f on are written as \xHH, so the line never holds a raw control byte or
// an unescaped quote. Fields too long for their share of the line are cut at
// a whole byte or escape.
std::size_t format_access_line(const AccessRecord& r, const AccessTime& t, std::span<char> buf);

// The local time of a moment, in the zone the standard log lines use.
AccessTime access_time(std::chrono::system_clock::time_point t);

class AccessLog {
 public:
  struct Settings {
    // Buffered lines reach the target at least this often.
    std::chrono::milliseconds flush_interval{1000};
    // Lost lines are reported at most this often (and only when there are).
    std::chrono::milliseconds report_interval{60000};
    // Bytes buffered per recording thread; a line that does not fit is
    // dropped. Rounded up to a power of two, at least 2 * kMaxAccessLine.
    std::size_t buffer_bytes = 128 * 1024;
  };

  // Opens path for appending (created with mode 0644 less the umask), or
  // uses standard output for "-". On failure returns null with err set to
  // "access log: open PATH: REASON".
  static std::unique_ptr<AccessLog> open(const std::string& path, std::string& err);
  static std::unique_ptr<AccessLog> open(const std::string& path, std::string& err, Settings s);

  // Writes to fd, which it closes at the end when owned. `name` is the
  // target as error texts name it. Starts the writer thread. Broken-pipe
  // must be ignored by the process (start-up does that) for a pipe target.
  AccessLog(int fd, bool owned, std::string name, Settings s);
  // Writes what is still buffered (giving up after one flush interval on a
  // target that takes nothing) and stops the writer. No record() may run
  // any more.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Buffers the line of one finished request. Never blocks and, after the
  // first call on a thread, never allocates.
  void record(const AccessRecord& r) noexcept;

  // Opens the file again, by its path, once the lines buffered so far have
  // gone to the old one: after a rotation that renamed it, new lines go to
  // a new file and no line is split between the two. A file that cannot be
  // opened keeps the old one in use, with one standard log line "access log:
  // reopen PATH: REASON". Standard output is not reopened. Callable from any
  // thread (a signal's); returns at once.
  void reopen();
  // Writes every line recorded before the call to the target and returns
  // once that is done (giving up after one flush interval on a target that
  // takes nothing): the end of a graceful stop. record() may still run.
  void write_out();

  // Lines lost so far: dropped because a buffer was full, or carried by a
  // write that failed.
  std::uint64_t lines_lost() const;
  // Lines that reached the target so far.
  std::uint64_t lines_written() const { return written_.load(std::memory_order_relaxed); }

 private:
  struct Ring;
  Ring* ring_of_this_thread();
  void wake();
  void writer_main();
  // Moves the buffered lines of every ring to the target, in the order the
  // requests finished; waits for a target that cannot take more at most
  // until `give_up`.
  void drain(std::chrono::steady_clock::time_point give_up);
  // Writes the batch; false when the target took nothing more before
  // give_up (the rest stays for the next time).
  bool write_batch(std::chrono::steady_clock::time_point give_up);
  void report_losses();
  void reopen_now();

  // Writer thread only once it runs: reopen() changes them there.
  int fd_;
  const bool owned_;
  bool regular_;  // a regular file: writes never wait for a reader
  const std::string name_;
  const Settings settings_;
  const std::uint64_t id_;  // tells this log apart from any earlier one at the same address
  int wake_fd_ = -1;        // eventfd: a ring fills up, or the log stops

  std::mutex rings_mu_;               // registration of rings
  std::atomic<Ring*> rings_{nullptr};  // newest first; rings live as long as the log

  std::atomic<bool> stop_{false};
  std::atomic<bool> reopen_{false};  // asked by reopen(), done by the writer
  // write_out(): tickets asked and served, under out_mu_.
  std::mutex out_mu_;
  std::condition_variable out_cv_;
  std::uint64_t out_asked_ = 0;
  std::uint64_t out_done_ = 0;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> write_lost_{0};  // lines in writes that failed
  // Writer thread only: the lines taken from the rings and not yet written.
  std::unique_ptr<char[]> batch_;
  std::size_t batch_len_ = 0;
  std::size_t batch_off_ = 0;  // written so far
  std::uint64_t reported_lost_ = 0;
  std::string last_cause_;
  std::thread writer_;
};

}  // namespace ug::front
