// The access log against real targets: a file that gets every line, targets
// that fail (a full device, a pipe without reader) and one that takes
// nothing (a pipe nobody reads). Recording never waits for the target; lost
// lines are counted and reported on standard error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "front/access_log.hpp"

// Allocations made by the current thread while it counts.
namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using ug::front::AccessLog;
using ug::front::AccessRecord;

constexpr auto kBound = 10s;  // upper bound of every wait

template <class F>
bool poll_until(F cond, std::chrono::milliseconds bound = kBound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

AccessRecord record_for(std::string_view target) {
  AccessRecord r;
  r.client = "@";
  r.method = "GET";
  r.target = target;
  r.proto = "HTTP/1.1";
  r.status = 200;
  r.body_bytes = 42;
  r.user_agent = "component-test/1.0";
  r.start = std::chrono::system_clock::now();
  r.duration = 1ms;
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

AccessLog::Settings fast() {
  AccessLog::Settings s;
  s.flush_interval = 20ms;
  s.report_interval = 100ms;
  s.buffer_bytes = 0;  // the smallest ring
  return s;
}

// Standard error into a file for the test's length, so the report lines of
// the writer thread can be read.
class AccessLogTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as start-up does
    char dir[] = "/tmp/ug-alog-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    err_path_ = dir_ + "/stderr";
    int fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    saved_err_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  void TearDown() override {
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_err_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  std::string stderr_text() const { return read_file(err_path_); }
  // The lines lost that the report lines announced so far, and the causes.
  std::uint64_t reported(std::string_view cause) const {
    std::istringstream in(stderr_text());
    std::uint64_t n = 0;
    for (std::string line; std::getline(in, line);) {
      constexpr std::string_view kHead = "access log: lost ";
      auto at = line.find(kHead);
      if (at == std::string::npos || line.find(cause) == std::string::npos) continue;
      n += std::stoull(line.substr(at + kHead.size()));
    }
    return n;
  }
  // Every line of standard error is a standard log line with a report.
  bool only_reports() const {
    std::istringstream in(stderr_text());
    for (std::string line; std::getline(in, line);) {
      int y, mo, d, h, mi, sec, used = 0;
      if (std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d %n", &y, &mo, &d, &h, &mi, &sec, &used) != 6 ||
          used != 20 || !line.substr(20).starts_with("access log: lost ") ||
          line.find(" in the last minute: ") == std::string::npos)
        return false;
    }
    return true;
  }

  std::string dir_, err_path_;
  int saved_err_ = -1;
};

TEST_F(AccessLogTarget, FileGetsEveryLineOfEveryThreadAppended) {
  const std::string path = dir_ + "/access.log";
  {
    std::ofstream(path) << "kept from before\n";
  }
  std::string err;
  auto log = AccessLog::open(path, err, fast());
  ASSERT_TRUE(log) << err;
  constexpr int kThreads = 4, kLines = 500;
  // Every 50 lines a thread waits until the writer has taken all that was
  // recorded so far, so the smallest ring wraps many times but never
  // overflows, however loaded the machine is.
  std::atomic<std::size_t> recorded{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        log->record(record_for(target));
        const std::size_t so_far = recorded.fetch_add(1) + 1;
        if (i % 50 == 49) poll_until([&] { return log->lines_written() >= so_far; });
      }
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(poll_until([&] { return log->lines_written() == kThreads * kLines; }))
      << log->lines_written() << " lost " << log->lines_lost();
  EXPECT_EQ(log->lines_lost(), 0u);

  std::istringstream in(read_file(path));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "kept from before");
  std::vector<int> next(kThreads, 0);
  int n = 0;
  while (std::getline(in, line)) {
    // - - - [09/Mar/2024:07:05:03 +0100] "GET /t1/17 HTTP/1.1" 200 42 "-" "component-test/1.0" 0.001 -
    int t = -1, i = -1, used = 0;
    char month[4] = {};
    ASSERT_EQ(line.size() > 35 ? std::sscanf(line.c_str() + 35, "\"GET /t%d/%d HTTP/1.1\"%n", &t, &i, &used) : 0, 2) << line;
    EXPECT_EQ(std::sscanf(line.c_str(), "- - - [%*2d/%3c/%*4d:%*2d:%*2d:%*2d %*5s] ", month), 1) << line;
    EXPECT_EQ(line.substr(35 + static_cast<std::size_t>(used)), " 200 42 \"-\" \"component-test/1.0\" 0.001 -");
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << "lines of one thread keep their order";
    next[t] = i + 1;
    ++n;
  }
  EXPECT_EQ(n, kThreads * kLines);
  EXPECT_EQ(stderr_text(), "");  // nothing lost, nothing reported
}

TEST_F(AccessLogTarget, LinesOfAllThreadsFollowTheOrderTheRequestsFinishedIn) {
  const std::string path = dir_ + "/access.log";
  std::string err;
  AccessLog::Settings s = fast();
  s.flush_interval = 1h;  // one drain, when the log stops
  auto log = AccessLog::open(path, err, s);
  ASSERT_TRUE(log) << err;
  constexpr int kThreads = 3, kLines = 300;
  const auto base = std::chrono::system_clock::now();
  std::atomic<int> turn{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = t; i < kLines; i += kThreads) {
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (turn.load() != i && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        std::string target = "/" + std::to_string(i);
        AccessRecord r = record_for(target);
        // Later requests may have started earlier: the order is the finish.
        r.start = base + std::chrono::milliseconds(i % 2 == 0 ? i : i - 5);
        r.duration = std::chrono::milliseconds(i % 2 == 0 ? 0 : 5);
        log->record(r);
        turn.store(i + 1);
      }
    });
  for (auto& t : ts) t.join();
  log.reset();
  std::istringstream in(read_file(path));
  std::string line;
  int want = 0;
  while (std::getline(in, line)) {
    EXPECT_NE(line.find("\"GET /" + std::to_string(want) + " HTTP/1.1\""), std::string::npos) << line;
    ++want;
  }
  EXPECT_EQ(want, kLines);
}

TEST_F(AccessLogTarget, ALoneLineIsWrittenByTheNextFlush) {
  const std::string path = dir_ + "/access.log";
  std::string err;
  auto log = AccessLog::open(path, err, fast());
  ASSERT_TRUE(log) << err;
  log->record(record_for("/alone"));
  EXPECT_TRUE(poll_until([&] { return read_file(path).find("/alone") != std::string::npos; }));
}

TEST_F(AccessLogTarget, SteadyRecordingAllocatesNothing) {
  std::string err;
  auto log = AccessLog::open(dir_ + "/access.log", err, fast());
  ASSERT_TRUE(log) << err;
  AccessRecord r = record_for("/steady/with/a/longer/target?and=query");
  r.referer = "http://referer.example/page";
  log->record(r);  // the first call on a thread sets its ring up
  {
    // The counter sees what this thread allocates.
    counting = true;
    std::string probe(100, 'x');
    counting = false;
    ASSERT_EQ(allocations, 1u) << probe;
    allocations = 0;
  }
  counting = true;
  for (int i = 0; i < 2000; ++i) {
    r.start = std::chrono::system_clock::now();
    log->record(r);
  }
  counting = false;
  EXPECT_EQ(allocations, 0u);
}

struct FailingCase {
  const char* name;
  int (*make)(std::string& target_name);  // the target's descriptor
  std::string reason;
};

int dev_full(std::string& name) {
  name = "/dev/full";
  return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
}

int pipe_without_reader(std::string& name) {
  name = "pipe";
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  ::close(p[0]);
  return p[1];
}

TEST_F(AccessLogTarget, FailingTargetsLoseCountedLinesAndReportThem) {
  const FailingCase cases[] = {
      {"full device", dev_full, "no space left on device"},
      {"pipe whose reader closed", pipe_without_reader, "broken pipe"},
  };
  std::uint64_t reported_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name;
    int fd = c.make(name);
    ASSERT_GE(fd, 0);
    const std::string cause = "in failed writes (write " + name + ": " + c.reason + ")";
    {
      AccessLog log(fd, true, name, fast());
      constexpr int kLines = 300;
      auto done = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) log.record(record_for("/lost"));
      });
      ASSERT_EQ(done.wait_for(kBound), std::future_status::ready) << "recording waited for the target";
      EXPECT_TRUE(poll_until([&] { return log.lines_lost() == kLines; })) << log.lines_lost();
      EXPECT_EQ(log.lines_written(), 0u);
      EXPECT_TRUE(poll_until([&] { return reported(cause) == kLines; })) << stderr_text();
      // A failing target does not stop later lines from being tried.
      log.record(record_for("/later"));
      EXPECT_TRUE(poll_until([&] { return log.lines_lost() == kLines + 1; }));
    }
    EXPECT_EQ(reported(cause), 301u) << "the log's end reports what is left";
    reported_before += 301;
  }
  EXPECT_EQ(reported("in failed writes"), reported_before);
  // Every report is one standard log line.
  EXPECT_TRUE(only_reports()) << stderr_text();
}

TEST_F(AccessLogTarget, TargetThatTakesNothingNeverHoldsARecorderUp) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  auto log = std::make_unique<AccessLog>(p[1], true, "pipe", fast());

  // Far more than the ring and the pipe hold, while nobody reads.
  constexpr int kLines = 5000;
  auto done = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) log->record(record_for("/stuck/" + std::to_string(i)));
  });
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready) << "recording waited for the target";
  EXPECT_GT(log->lines_lost(), 4000u);
  // The writer, itself waiting for room, still reports the losses.
  EXPECT_TRUE(poll_until([&] { return reported("dropped with the buffers full") == log->lines_lost(); }))
      << stderr_text();

  // Once the pipe is read again, the buffered lines and new ones arrive.
  std::string got;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    char buf[65536];
    while (reading) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  log->record(record_for("/after"));
  EXPECT_TRUE(poll_until([&] { return log->lines_written() + log->lines_lost() == kLines + 1; }))
      << log->lines_written() << " + " << log->lines_lost();
  // Stopping the log writes what was left and closes the pipe, which ends
  // the reader.
  auto stopped = std::async(std::launch::async, [&] { log.reset(); });
  ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  reading = false;
  reader.join();
  ::close(p[0]);
  EXPECT_NE(got.find("\"GET /after HTTP/1.1\""), std::string::npos);
  EXPECT_NE(got.find("\"GET /stuck/0 HTTP/1.1\""), std::string::npos);
  EXPECT_EQ(got.back(), '\n');
}

TEST_F(AccessLogTarget, StoppingGivesUpOnATargetThatTakesNothing) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  auto log = std::make_unique<AccessLog>(p[1], true, "pipe", fast());
  for (int i = 0; i < 500; ++i) log->record(record_for("/never/read"));
  auto stopped = std::async(std::launch::async, [&] { log.reset(); });
  EXPECT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  stopped.wait();
  ::close(p[0]);
}

TEST_F(AccessLogTarget, OpenFailuresNameThePathAndTheReason) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path, want;
  } cases[] = {
      {"/nonexistent-ug-dir/a.log", "access log: open /nonexistent-ug-dir/a.log: no such file or directory"},
      {dir_, "access log: open " + dir_ + ": is a directory"},
      // A FIFO nobody reads would hold start-up forever.
      {fifo, "access log: open " + fifo + ": no such device or address"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(AccessLog::open(c.path, err), nullptr) << c.path;
    EXPECT_EQ(err, c.want);
  }
  std::string err;
  auto created = AccessLog::open(dir_ + "/new.log", err);
  ASSERT_TRUE(created) << err;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  EXPECT_EQ(st.st_mode & 0400, 0400u);
}

}  // namespace
