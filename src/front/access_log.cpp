#include "front/access_log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/syserr.hpp"

namespace ug::front {

// --- the line ----------------------------------------------------------------

namespace {

// Shares of the line, in output bytes (escapes counted as written); the
// fixed parts need well under 256 bytes.
constexpr std::size_t kClientShare = 512;
constexpr std::size_t kRequestShare = 8192;
constexpr std::size_t kHeaderShare = 1536;
static_assert(kClientShare + kRequestShare + 2 * kHeaderShare + 256 <= kMaxAccessLine);

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr char kHex[] = "0123456789ABCDEF";

struct Out {
  char* p;
  char* end;

  void put(char c) {
    if (p < end) *p++ = c;
  }
  void put(std::string_view s) {
    std::size_t n = std::min<std::size_t>(s.size(), static_cast<std::size_t>(end - p));
    std::memcpy(p, s.data(), n);
    p += n;
  }
  template <class N>
  void number(N v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    put(std::string_view(b, static_cast<std::size_t>(r.ptr - b)));
  }
  void two(int v) {
    put(static_cast<char>('0' + v / 10 % 10));
    put(static_cast<char>('0' + v % 10));
  }
};

// Bytes written as \xHH: controls, DEL and above, the double quote and the
// backslash; in the client name the blank too, since that field has no quotes.
constexpr std::array<bool, 256> escape_table(bool blank_too) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || (blank_too && c == ' ');
  return t;
}
constexpr std::array<bool, 256> kEscape = escape_table(false);
constexpr std::array<bool, 256> kEscapeBlank = escape_table(true);

// Whether any of eight bytes may need an escape (exact for "none").
bool any_special(std::uint64_t x, bool blank_too) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t hit = ((x - kOnes * 0x20) & ~x & kHigh)  // below 0x20
                      | (x & kHigh)                       // 0x80 and above
                      | has_zero(x ^ (kOnes * 0x7f)) | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\'));
  if (blank_too) hit |= has_zero(x ^ (kOnes * ' '));
  return hit != 0;
}

// The first byte from p on that needs an escape, or end.
const char* next_special(const char* p, const char* end, const std::array<bool, 256>& esc) {
  const bool blank_too = esc[' '];
  while (true) {
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      if (any_special(x, blank_too)) break;
      p += 8;
    }
    const char* stop = std::min(end, p + 8);
    while (p < stop && !esc[static_cast<unsigned char>(*p)]) ++p;
    if (p < stop || p == end) return p;
  }
}

// Writes s escaped, using at most `share` bytes of the line (counted down);
// stops before a byte or escape that would not fit. Runs of plain bytes go
// in one copy.
void put_escaped(Out& o, std::string_view s, std::size_t& share, const std::array<bool, 256>& esc) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* run = p;
    p = next_special(p, end, esc);
    const std::size_t plain = static_cast<std::size_t>(p - run);
    const std::size_t n = std::min(plain, share);
    o.put(std::string_view(run, n));
    share -= n;
    if (n < plain || p == end || share < 4) return;
    const unsigned char c = static_cast<unsigned char>(*p++);
    share -= 4;
    const char e[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    o.put(std::string_view(e, 4));
  }
}

void put_quoted_or_dash(Out& o, std::string_view s, std::size_t share) {
  o.put('"');
  if (s.empty())
    o.put('-');
  else
    put_escaped(o, s, share, kEscape);
  o.put('"');
}

}  // namespace

std::size_t format_access_line(const AccessRecord& r, const AccessTime& t, std::span<char> buf) {
  // One byte stays free for the newline whatever was cut.
  if (buf.empty()) return 0;
  Out o{buf.data(), buf.data() + buf.size() - 1};

  if (r.client.empty() || r.client == "@") {
    o.put('-');
  } else {
    std::size_t share = kClientShare;
    put_escaped(o, r.client, share, kEscapeBlank);
  }
  o.put(" - ");
  if (r.user < 0)
    o.put('-');
  else
    o.number(r.user);
  o.put(" [");
  o.two(t.day);
  o.put('/');
  o.put(kMonths[std::clamp(t.month, 1, 12) - 1]);
  o.put('/');
  if (t.year >= 0 && t.year < 1000) o.put(t.year < 10 ? "000" : t.year < 100 ? "00" : "0");
  o.number(t.year);
  o.put(':');
  o.two(t.hour);
  o.put(':');
  o.two(t.minute);
  o.put(':');
  o.two(t.second);
  o.put(' ');
  long off = t.utc_offset;
  o.put(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  o.two(static_cast<int>(off / 3600 % 100));
  o.two(static_cast<int>(off % 3600 / 60));
  o.put("] \"");
  if (r.method.empty()) {
    o.put('-');
  } else {
    std::size_t share = kRequestShare;
    put_escaped(o, r.method, share, kEscape);
    if (share > 0) {
      o.put(' ');
      --share;
    }
    put_escaped(o, r.target, share, kEscape);
    if (share > 0) {
      o.put(' ');
      --share;
    }
    put_escaped(o, r.proto, share, kEscape);
  }
  o.put("\" ");
  o.number(r.status);
  o.put(' ');
  o.number(r.body_bytes);
  o.put(' ');
  put_quoted_or_dash(o, r.referer, kHeaderShare);
  o.put(' ');
  put_quoted_or_dash(o, r.user_agent, kHeaderShare);
  o.put(' ');
  // Seconds with milliseconds, cut (not rounded) like the usual request
  // times of web servers.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.duration).count();
  if (ms < 0) ms = 0;
  o.number(ms / 1000);
  o.put('.');
  o.put(static_cast<char>('0' + ms % 1000 / 100));
  o.two(static_cast<int>(ms % 100));
  o.put(' ');
  o.put(request_end_text(r.end));
  *o.p++ = '\n';
  return static_cast<std::size_t>(o.p - buf.data());
}

AccessTime access_time(std::chrono::system_clock::time_point tp) {
  std::time_t secs = std::chrono::system_clock::to_time_t(tp);
  // to_time_t may round up; the line shows the second the moment falls in.
  if (std::chrono::system_clock::from_time_t(secs) > tp) --secs;
  struct tm tm {};
  AccessTime t;
  if (log_time_is_utc()) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
    t.utc_offset = tm.tm_gmtoff;
  }
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

// --- buffering ---------------------------------------------------------------

// The bytes one recording thread has buffered: a ring written by that thread
// and read by the writer thread, without a lock. Positions count bytes from
// the start and only grow.
struct AccessLog::Ring {
  explicit Ring(std::size_t cap)
      : mask(cap - 1), data(new char[cap]), scratch(new char[kMaxAccessLine]) {}

  std::size_t capacity() const { return mask + 1; }

  const std::size_t mask;
  std::unique_ptr<char[]> data;
  std::thread::id owner;
  Ring* next = nullptr;

  // Recording thread only: the line being formatted, the time of the last
  // second formatted.
  std::unique_ptr<char[]> scratch;
  std::int64_t time_sec = std::numeric_limits<std::int64_t>::min();
  AccessTime time;

  // Copies n bytes from position pos, across the ring's end if need be.
  void copy_out(std::uint64_t pos, char* dst, std::size_t n) const {
    const std::size_t off = static_cast<std::size_t>(pos & mask);
    const std::size_t first = std::min(n, capacity() - off);
    std::memcpy(dst, data.get() + off, first);
    std::memcpy(dst + first, data.get(), n - first);
  }
  void copy_in(std::uint64_t pos, const char* src, std::size_t n) {
    const std::size_t off = static_cast<std::size_t>(pos & mask);
    const std::size_t first = std::min(n, capacity() - off);
    std::memcpy(data.get() + off, src, first);
    std::memcpy(data.get(), src + first, n - first);
  }

  alignas(64) std::atomic<std::uint64_t> head{0};  // end of the entries buffered
  std::atomic<std::uint64_t> dropped{0};           // lines that did not fit
  alignas(64) std::atomic<std::uint64_t> tail{0};  // end of what the writer took
  // Writer thread only: the end of the entries seen by this drain, the
  // finishing time and length of the next entry, and the drops reported.
  std::uint64_t seen_head = 0;
  std::int64_t next_at = 0;
  std::uint32_t next_len = 0;
  std::uint64_t dropped_seen = 0;
};

namespace {

// Each entry of a ring: when the request finished (nanoseconds since the
// epoch, for the order of the lines across threads), the line's length
// (32 bits), then the line.
constexpr std::size_t kEntryHead = sizeof(std::int64_t) + sizeof(std::uint32_t);
// The writer's batch: lines taken from the rings on their way to the target.
constexpr std::size_t kBatchBytes = 65536;
static_assert(kBatchBytes >= kMaxAccessLine);

std::atomic<std::uint64_t> next_log_id{1};

// The ring of this thread for the log it recorded into last.
struct ThreadRing {
  std::uint64_t log_id = 0;
  void* ring = nullptr;
};
thread_local ThreadRing this_thread_ring;

std::size_t ring_capacity(std::size_t want) {
  std::size_t cap = 1;
  while (cap < 2 * kMaxAccessLine || cap < want) cap *= 2;
  return cap;
}

bool is_regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::size_t count_lines(const char* p, std::size_t n) {
  std::size_t k = 0;
  const char* end = p + n;
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
    ++k;
    ++p;
  }
  return k;
}

// Non-blocking: a FIFO without a reader fails here rather than hanging, and
// a full pipe never holds the writer beyond its wait.
int open_for_append(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
}

int ms_until(std::chrono::steady_clock::time_point t) {
  auto d = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(d, 0, 60000));
}

}  // namespace

std::unique_ptr<AccessLog> AccessLog::open(const std::string& path, std::string& err) {
  return open(path, err, Settings{});
}

std::unique_ptr<AccessLog> AccessLog::open(const std::string& path, std::string& err, Settings s) {
  int fd;
  bool owned;
  std::string name;
  if (path == "-") {
    if (::fcntl(STDOUT_FILENO, F_GETFL) < 0) {
      err = "access log: standard output: " + sys_error_text(errno);
      return nullptr;
    }
    fd = STDOUT_FILENO;
    owned = false;
    name = "standard output";
  } else {
    fd = open_for_append(path);
    if (fd < 0) {
      err = "access log: open " + path + ": " + sys_error_text(errno);
      return nullptr;
    }
    owned = true;
    name = path;
  }
  try {
    return std::make_unique<AccessLog>(fd, owned, std::move(name), s);
  } catch (const std::system_error& e) {
    err = "access log: " + std::string(e.what());
    if (owned) ::close(fd);
    return nullptr;
  }
}

AccessLog::AccessLog(int fd, bool owned, std::string name, Settings s)
    : fd_(fd),
      owned_(owned),
      regular_(is_regular(fd)),
      name_(std::move(name)),
      settings_(s),
      id_(next_log_id.fetch_add(1, std::memory_order_relaxed)),
      batch_(new char[kBatchBytes]) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  try {
    writer_ = std::thread([this] { writer_main(); });
  } catch (...) {
    ::close(wake_fd_);
    throw;
  }
}

AccessLog::~AccessLog() {
  stop_.store(true, std::memory_order_release);
  wake();
  writer_.join();
  for (Ring* r = rings_.load(std::memory_order_acquire); r != nullptr;) {
    Ring* next = r->next;
    delete r;
    r = next;
  }
  ::close(wake_fd_);
  if (owned_) ::close(fd_);
}

std::uint64_t AccessLog::lines_lost() const {
  std::uint64_t n = write_lost_.load(std::memory_order_relaxed);
  for (Ring* r = rings_.load(std::memory_order_acquire); r != nullptr; r = r->next)
    n += r->dropped.load(std::memory_order_relaxed);
  return n;
}

AccessLog::Ring* AccessLog::ring_of_this_thread() {
  ThreadRing& tr = this_thread_ring;
  if (tr.log_id == id_) return static_cast<Ring*>(tr.ring);
  std::lock_guard<std::mutex> lock(rings_mu_);
  const auto me = std::this_thread::get_id();
  Ring* found = nullptr;
  for (Ring* r = rings_.load(std::memory_order_relaxed); r != nullptr; r = r->next)
    if (r->owner == me) {
      found = r;
      break;
    }
  if (found == nullptr) {
    found = new (std::nothrow) Ring(ring_capacity(settings_.buffer_bytes));
    if (found == nullptr) return nullptr;
    found->owner = me;
    found->next = rings_.load(std::memory_order_relaxed);
    rings_.store(found, std::memory_order_release);
  }
  tr = {id_, found};
  return found;
}

void AccessLog::wake() {
  std::uint64_t one = 1;
  // Non-blocking, and a counter that cannot overflow in practice.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void AccessLog::record(const AccessRecord& rec) noexcept {
  Ring* r = nullptr;
  try {
    r = ring_of_this_thread();
  } catch (...) {
  }
  if (r == nullptr) return;

  const auto sec = std::chrono::floor<std::chrono::seconds>(rec.start).time_since_epoch().count();
  if (sec != r->time_sec) {
    r->time = access_time(rec.start);
    r->time_sec = sec;
  }
  const std::size_t len = format_access_line(rec, r->time, std::span<char>(r->scratch.get(), kMaxAccessLine));
  const std::size_t n = kEntryHead + len;

  const std::uint64_t h = r->head.load(std::memory_order_relaxed);
  const std::uint64_t t = r->tail.load(std::memory_order_acquire);
  const std::size_t cap = r->capacity();
  const std::uint64_t used = h - t;
  if (cap - used < n) {
    // The writer is behind (a slow or stuck target): the line is lost, and
    // counted.
    r->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::int64_t finished =
      std::chrono::duration_cast<std::chrono::nanoseconds>((rec.start + rec.duration).time_since_epoch()).count();
  const std::uint32_t len32 = static_cast<std::uint32_t>(len);
  char head[kEntryHead];
  std::memcpy(head, &finished, sizeof finished);
  std::memcpy(head + sizeof finished, &len32, sizeof len32);
  r->copy_in(h, head, kEntryHead);
  r->copy_in(h + kEntryHead, r->scratch.get(), len);
  r->head.store(h + n, std::memory_order_release);
  // Past half full: the writer comes at once instead of at its next tick.
  if (used <= cap / 2 && used + n > cap / 2) wake();
}

// --- the writer thread -------------------------------------------------------

void AccessLog::writer_main() {
  using steady = std::chrono::steady_clock;
  auto next_flush = steady::now() + settings_.flush_interval;
  auto next_report = steady::now() + settings_.report_interval;
  while (true) {
    pollfd p{wake_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, ms_until(std::min(next_flush, next_report)));
    if (rc > 0 && (p.revents & POLLIN)) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
    }
    const bool stopping = stop_.load(std::memory_order_acquire);
    std::uint64_t out_ticket;
    {
      std::lock_guard lk(out_mu_);
      out_ticket = out_asked_;
    }
    auto now = steady::now();
    // A target that takes nothing holds the writer one flush interval at
    // most, and never past a report that is due.
    drain(stopping ? now + settings_.flush_interval : std::min(now + settings_.flush_interval, next_report));
    // The lines recorded so far are out (or given up on): the old file has
    // them all, and nothing of a line is left half written.
    if (reopen_.load(std::memory_order_acquire) && batch_off_ == batch_len_) reopen_now();
    if (out_ticket != 0) {
      std::lock_guard lk(out_mu_);
      if (out_done_ < out_ticket) out_done_ = out_ticket;
      out_cv_.notify_all();
    }
    now = steady::now();
    if (now >= next_flush) next_flush = now + settings_.flush_interval;
    if (stopping || now >= next_report) {
      report_losses();
      next_report = now + settings_.report_interval;
    }
    if (stopping) return;
  }
}

void AccessLog::drain(std::chrono::steady_clock::time_point give_up) {
  // Lines left over from a write that could not finish go first.
  if (batch_off_ < batch_len_ && !write_batch(give_up)) return;
  Ring* const first = rings_.load(std::memory_order_acquire);
  auto load_next = [](Ring& r, std::uint64_t at) {
    if (at >= r.seen_head) return;
    char head[kEntryHead];
    r.copy_out(at, head, kEntryHead);
    std::memcpy(&r.next_at, head, sizeof r.next_at);
    std::memcpy(&r.next_len, head + sizeof r.next_at, sizeof r.next_len);
  };
  for (Ring* r = first; r != nullptr; r = r->next) {
    r->seen_head = r->head.load(std::memory_order_acquire);
    load_next(*r, r->tail.load(std::memory_order_relaxed));
  }
  while (true) {
    // The line of the request that finished first, among all rings.
    Ring* pick = nullptr;
    std::uint64_t pick_at = 0;
    for (Ring* r = first; r != nullptr; r = r->next) {
      const std::uint64_t t = r->tail.load(std::memory_order_relaxed);
      if (t < r->seen_head && (pick == nullptr || r->next_at < pick->next_at)) {
        pick = r;
        pick_at = t;
      }
    }
    if (pick == nullptr) break;
    if (batch_len_ + pick->next_len > kBatchBytes && !write_batch(give_up)) return;
    pick->copy_out(pick_at + kEntryHead, batch_.get() + batch_len_, pick->next_len);
    batch_len_ += pick->next_len;
    const std::uint64_t t = pick_at + kEntryHead + pick->next_len;
    // The batch holds the line now: its room in the ring is free again.
    pick->tail.store(t, std::memory_order_release);
    load_next(*pick, t);
  }
  write_batch(give_up);
}

bool AccessLog::write_batch(std::chrono::steady_clock::time_point give_up) {
  bool wait_first = !regular_;
  while (batch_off_ < batch_len_) {
    if (wait_first) {
      // Room first, so that the write below takes at least a part at once.
      pollfd p{fd_, POLLOUT, 0};
      int rc = ::poll(&p, 1, ms_until(give_up));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return false;
      // An error or hang-up shows in the write.
    }
    std::size_t n = batch_len_ - batch_off_;
    // A pipe or socket with room takes PIPE_BUF bytes without blocking.
    if (!regular_) n = std::min<std::size_t>(n, PIPE_BUF);
    ssize_t w = ::write(fd_, batch_.get() + batch_off_, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        wait_first = true;
        continue;
      }
      // Every line of the batch not yet written is lost, the one begun
      // included.
      const int e = errno;
      write_lost_.fetch_add(count_lines(batch_.get() + batch_off_, batch_len_ - batch_off_),
                            std::memory_order_relaxed);
      last_cause_ = "write " + name_ + ": " + sys_error_text(e);
      break;
    }
    written_.fetch_add(count_lines(batch_.get() + batch_off_, static_cast<std::size_t>(w)),
                       std::memory_order_relaxed);
    batch_off_ += static_cast<std::size_t>(w);
    wait_first = !regular_;
  }
  batch_off_ = batch_len_ = 0;
  return true;
}

void AccessLog::reopen() {
  reopen_.store(true, std::memory_order_release);
  wake();
}

void AccessLog::reopen_now() {
  reopen_.store(false, std::memory_order_relaxed);
  if (!owned_) return;  // standard output
  int fd = open_for_append(name_);
  if (fd < 0) {
    log_line("access log: reopen " + name_ + ": " + sys_error_text(errno));
    return;
  }
  ::close(fd_);
  fd_ = fd;
  regular_ = is_regular(fd);
}

void AccessLog::write_out() {
  std::unique_lock lk(out_mu_);
  const std::uint64_t ticket = ++out_asked_;
  wake();
  // One turn of the writer: its drain gives up after a flush interval.
  out_cv_.wait_for(lk, 2 * settings_.flush_interval + std::chrono::milliseconds(100),
                   [&] { return out_done_ >= ticket; });
}

void AccessLog::report_losses() {
  std::uint64_t dropped = 0;
  for (Ring* r = rings_.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    std::uint64_t d = r->dropped.load(std::memory_order_relaxed);
    dropped += d - r->dropped_seen;
    r->dropped_seen = d;
  }
  const std::uint64_t lost_total = write_lost_.load(std::memory_order_relaxed);
  const std::uint64_t failed = lost_total - reported_lost_;
  reported_lost_ = lost_total;
  if (dropped == 0 && failed == 0) return;
  const std::uint64_t n = dropped + failed;
  std::string msg = "access log: lost " + std::to_string(n) + (n == 1 ? " line" : " lines") + " in the last minute: ";
  if (dropped > 0) msg += std::to_string(dropped) + " dropped with the buffers full";
  if (dropped > 0 && failed > 0) msg += "; ";
  if (failed > 0) msg += std::to_string(failed) + " in failed writes (" + last_cause_ + ")";
  log_line(msg);
}

}  // namespace ug::front
