#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <mutex>
#include <vector>
#include <chrono>
#include <thread>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
#include <cstddef>
#include <sys/stat.h>
#include <unistd.h>

#include "app/listener.hpp"
#include "app/serve_loop.hpp"
#include "app/startup.hpp"
#include "app/upstream_address.hpp"
#include "app/workers.hpp"
#include "support/stderr_capture.hpp"

namespace {

using std::chrono::milliseconds;

// Only the first field of the first line counts: "  \t512 7" gives 512, but "\n4096\n" has an
// empty first line and gives the fallback of 128. Leading digits are enough, so "12ab" is 12. Zero
// also falls back to 128. Large numbers are cut to 65535 up to 16777214, and the two larger ones
// tested here fall back to 128.
TEST(Backlog, FromText) {
  const struct {
    std::string text;
    bool readable;
    int want;
  } cases[] = {
      {"4096\n", true, 4096},       {"", false, 128},          {"", true, 128},
      {"\n4096\n", true, 128},      {"  \t512 7\n", true, 512}, {"abc\n", true, 128},
      {"12ab\n", true, 12},         {"0\n", true, 128},        {"100000\n", true, 65535},
      {"16777214\n", true, 65535},  {"16777215\n", true, 128},  {"99999999999\n", true, 128},
      {"65535", true, 65535},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ug::app::backlog_from_text(c.text, c.readable), c.want) << '"' << c.text << '"';
}

// Each delay is computed from the previous one, starting at zero: 0 gives 5ms, then it doubles up
// to 640ms. The next doubling would be 1280ms, so it is held at 1s and stays there.
TEST(AcceptBackoff, DelaysDoubleUpToOneSecond) {
  const char* want[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
  milliseconds d{0};
  for (const char* w : want) {
    d = ug::app::next_accept_delay(d);
    EXPECT_EQ(ug::app::format_delay(d), w);
  }
}

TEST(UpstreamAddress, Accepted) {
  const struct {
    std::string value, host;
    int port;
    std::string path, query;
  } cases[] = {
      {"", "127.0.0.1", 8080, "", ""},
      {"http://127.0.0.1:9000", "127.0.0.1", 9000, "", ""},
      {"http://localhost", "localhost", 80, "", ""},
      {"HTTP://h:1/base/?a=1", "h", 1, "/base/", "a=1"},
      {"http://[::1]:81/", "::1", 81, "/", ""},
      {"http://[::1]", "::1", 80, "", ""},
  };
  for (const auto& c : cases) {
    ug::app::UpstreamAddress a;
    std::string err;
    ASSERT_TRUE(ug::app::parse_upstream_address(c.value, a, err)) << c.value << ": " << err;
    EXPECT_EQ(a.host, c.host) << c.value;
    EXPECT_EQ(a.port, c.port) << c.value;
    EXPECT_EQ(a.url.scheme, "http") << c.value;
    EXPECT_EQ(a.url.path, c.path) << c.value;
    EXPECT_EQ(a.url.raw_query, c.query) << c.value;
  }
}

// Works in two steps on the same UpstreamAddress: parsing fills in the host, then resolving sets
// dial_host to a numeric address. For localhost that must be the IPv4 loopback address.
TEST(UpstreamAddress, DialHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "127.0.0.1"}, {"http://[::1]:9", "::1"}, {"http://localhost:9", "127.0.0.1"}};
  for (auto [value, want] : cases) {
    ug::app::UpstreamAddress a;
    std::string err;
    ASSERT_TRUE(ug::app::parse_upstream_address(value, a, err)) << value;
    ASSERT_TRUE(ug::app::resolve_upstream_address(value, a, err)) << value << ": " << err;
    EXPECT_EQ(a.dial_host, want) << value;
  }
}

// Anything outside the wanted form gets the same message with the value quoted as given. Ports
// must lie between 1 and 65535, and a colon with no port after it is refused too, as are user
// names, fragments and https.
TEST(UpstreamAddress, Refused) {
  const char* cases[] = {"ftp://x",       "http://",          "http:///p",   "127.0.0.1:8080",
                         "http://h:",     "http://h:0",       "http://h:65536", "http://h:8x",
                         "http://u@h/",   "http://h/#frag",   "http:h",      "/only/path",
                         "http://a b/",   "https://h",        "http://h:123456"};
  for (const char* v : cases) {
    ug::app::UpstreamAddress a;
    std::string err;
    EXPECT_FALSE(ug::app::parse_upstream_address(v, a, err)) << v;
    EXPECT_EQ(err, "invalid -url \"" + std::string(v) + "\": want http://host[:port][/path]");
  }
}

TEST(Listener, PathLengthRule) {
  std::string err;
  EXPECT_EQ(ug::app::open_listener("/tmp/" + std::string(103, 'x'), err), -1);
  EXPECT_EQ(err, "listen unix /tmp/" + std::string(103, 'x') + ": bind: invalid argument");
  // An abstract name has no terminating zero byte, so it may fill the whole
  // address: "@" and 107 bytes.
  std::string longest = "@ug-longest-" + std::to_string(getpid()) + "-";
  longest += std::string(108 - longest.size(), 'z');
  int fd = ug::app::open_listener(longest, err);
  ASSERT_GE(fd, 0) << err;
  sockaddr_un bound{};
  socklen_t blen = sizeof bound;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen), 0);
  EXPECT_EQ(std::string(bound.sun_path, blen - offsetof(sockaddr_un, sun_path)),
            std::string(1, '\0') + longest.substr(1));
  close(fd);
  std::string too_long = "@" + std::string(108, 'y');
  EXPECT_EQ(ug::app::open_listener(too_long, err), -1);
  EXPECT_EQ(err, "listen unix " + too_long + ": bind: invalid argument");
}

// A socket bound at path; listening when asked.
int bound_socket(const std::string& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The zeroed struct supplies the closing zero byte, so path must be shorter than sun_path; its
  // length is not checked here.
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  if (listening && listen(fd, 4) != 0) return -1;
  return fd;
}

TEST(SocketPath, OnlyAStaleSocketIsCleared) {
  char tmpl[] = "/tmp/ug-clear-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto at = [&](const char* name) { return dir + "/" + name; };

  std::fclose(std::fopen(at("file").c_str(), "w"));
  ASSERT_EQ(symlink(at("file").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(at("dir").c_str(), 0700), 0);
  int stale = bound_socket(at("stale"), false);
  ASSERT_GE(stale, 0);
  close(stale);  // the file stays, nobody listens
  int live = bound_socket(at("live"), true);
  ASSERT_GE(live, 0);
  // A live socket whose listen queue is full: with a backlog of 0 one
  // connection nobody has accepted fills it, and a probe gets EAGAIN, not a
  // refusal.
  int busy = bound_socket(at("busy"), false);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(listen(busy, 0), 0);
  sockaddr_un busy_sa{};
  busy_sa.sun_family = AF_UNIX;
  std::memcpy(busy_sa.sun_path, at("busy").data(), at("busy").size());
  int queued = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&busy_sa), sizeof busy_sa), 0);
  {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&busy_sa), sizeof busy_sa), -1);
    ASSERT_EQ(errno, EAGAIN) << "the listen queue is not full";
    close(probe);
  }
  // A symbolic link to a stale socket is still a link, not a socket.
  ASSERT_EQ(symlink(at("stale").c_str(), at("link-to-socket").c_str()), 0);
  std::fclose(std::fopen(at("@x").c_str(), "w"));

  const struct {
    std::string path;
    bool ok;
    std::string err;  // for !ok
    bool gone;        // the entry is removed
  } cases[] = {
      {at("none"), true, "", true},
      {at("stale"), true, "", true},
      {"@x", true, "", false},  // abstract: no file, and "@x" in the cwd is never touched
      {at("file"), false, at("file") + " is a regular file, not a socket; it is left in place", false},
      {at("link"), false, at("link") + " is a symbolic link, not a socket; it is left in place", false},
      {at("link-to-socket"), false,
       at("link-to-socket") + " is a symbolic link, not a socket; it is left in place", false},
      {at("fifo"), false, at("fifo") + " is a FIFO, not a socket; it is left in place", false},
      {"/dev/null", false, "/dev/null is a character device, not a socket; it is left in place", false},
      {at("live"), false, "socket " + at("live") + " is in use by a running process; it is left in place",
       false},
      {at("busy"), false, "socket " + at("busy") + " is in use by a running process; it is left in place",
       false},
      {at("dir"), false, "remove " + at("dir") + ": is a directory", false},
      {at("file") + "/x", false, "remove " + at("file") + "/x: not a directory", true},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(ug::app::clear_socket_path(c.path, err), c.ok) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
    if (c.path[0] == '/') {
      struct stat st {};
      EXPECT_EQ(lstat(c.path.c_str(), &st) != 0, c.gone) << c.path;
    }
  }
  // The running owner still accepts.
  int probe = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, at("live").data(), at("live").size());
  EXPECT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(probe);
  close(live);
  close(queued);
  close(busy);
  for (const char* n : {"file", "link", "fifo", "live", "busy", "link-to-socket", "@x"}) unlink(at(n).c_str());
  rmdir(at("dir").c_str());
  rmdir(dir.c_str());
}

// Binding creates the socket file with the umask applied: under 077 a wanted 0666 would end up as
// 0600. A mode that is passed in must hold exactly, and without one the umask decides, as in 0777
// with 027 masked out, which leaves 0750.
TEST(Listener, ModeIsExactWhateverTheUmask) {
  char tmpl[] = "/tmp/ug-mode-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/s.sock";
  const struct {
    mode_t umask;
    std::optional<unsigned> mode;
    mode_t want;
  } cases[] = {{022, 0600, 0600}, {077, 0666, 0666}, {0, 0660, 0660}, {027, std::nullopt, 0750}};
  for (const auto& c : cases) {
    mode_t old = umask(c.umask);
    std::string err;
    int fd = ug::app::open_listener(path, err, c.mode);
    // The umask belongs to the whole process. It is restored before the first ASSERT, which would
    // leave the test at once and keep the row's mask for all later tests.
    umask(old);
    ASSERT_GE(fd, 0) << err;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    close(fd);
    // The file outlives its descriptor, and the next row binds the same path.
    unlink(path.c_str());
  }
  rmdir(tmpl);
}

// The count follows the processors until the descriptor limit is too small for that many: 15
// processors get 15 workers at 1024 descriptors, 5 at 64 and 2 at 32. It never drops below one,
// even for zero processors, and a limit of 0 means there is none.
TEST(Workers, CountFitsTheDescriptorLimit) {
  const struct {
    unsigned cpus;
    std::uint64_t limit;
    unsigned want;
  } cases[] = {
      {15, 0, 15},      // no limit
      {15, 1048576, 15}, {15, 1024, 15}, {4, 64, 4}, {15, 64, 5},
      {15, 32, 2},       {15, 16, 1},   {15, 3, 1},  {0, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ug::app::worker_count(c.cpus, c.limit), c.want) << c.cpus << " " << c.limit;
}

// A client connected to the listener at path (an abstract name).
// Connects to the abstract name `path` ("@name"), first binding the client
// to `bind_as` when given: "@name" for an abstract name, else a path.
int connect_abstract(const std::string& path, const std::string& bind_as = {}) {
  int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!bind_as.empty()) {
    sockaddr_un b{};
    b.sun_family = AF_UNIX;
    // In the kernel's form an abstract name starts with a zero byte, not with "@". Copying from
    // the second character to sun_path + 1 leaves the zero of the cleared struct in front.
    const bool abstract = bind_as[0] == '@';
    std::memcpy(b.sun_path + (abstract ? 1 : 0), bind_as.data() + (abstract ? 1 : 0),
                bind_as.size() - (abstract ? 1 : 0));
    // For an abstract name each byte counted belongs to the name, so the length must be exact:
    // "@ab" adds 3. A path adds one more for its closing zero byte, unless it fills sun_path
    // completely.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bind_as.size() +
                                           (abstract || bind_as.size() == sizeof b.sun_path ? 0 : 1));
    if (bind(c, reinterpret_cast<sockaddr*>(&b), len) != 0) {
      close(c);
      return -1;
    }
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, path.data() + 1, path.size() - 1);
  if (connect(c, reinterpret_cast<sockaddr*>(&sa),
              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())) != 0) {
    close(c);
    return -1;
  }
  return c;
}

// Polls cond for at most 5 s.
template <class F>
bool within_bound(F cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tested before the clock, so it runs at least once, and the steady clock keeps
  // the bound independent of changes to the system time.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(ServeLoop, OtherFailureEndsTheLoop) {
  // A socket that is not listening makes accept4 fail with EINVAL, which is
  // not transient.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  ug::app::WorkerPool pool(2);
  std::atomic<int> accepted{0};
  // No stop token is passed, so the loop can return here only because of the failure. The path
  // serves the message alone; the socket was never bound to it.
  std::string why = ug::app::serve_loop(fd, "/run/app.sock", pool, [&](ug::Loop&, int c, std::string) {
    ++accepted;
    close(c);
  });
  EXPECT_EQ(why, "accept unix /run/app.sock: accept4: invalid argument");
  EXPECT_EQ(accepted.load(), 0);
  close(fd);
}

TEST(ServeLoop, HandsEveryConnectionOverOnTheAcceptingWorker) {
  std::string err;
  std::string path = "@ug-serve-loop-" + std::to_string(getpid());
  int lfd = ug::app::open_listener(path, err);
  ASSERT_GE(lfd, 0) << err;
  // Waiting before the workers look at the listener: taken all the same.
  // Each comes with its client address: unnamed, and the longest path and
  // abstract name there are (the abstract one fills the name's whole room,
  // with no zero byte after it).
  const std::string dir = "/tmp/ug-peer-" + std::to_string(getpid()) + "/";
  ASSERT_TRUE(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST);
  // 107 characters in all, directory included, is the longest path that still leaves room for its
  // closing zero byte in the 108 bytes of sun_path.
  const std::string long_path = dir + std::string(107 - dir.size(), 'p');
  unlink(long_path.c_str());
  const std::string long_abstract = "@" + std::string(107, 'a');
  const std::string binds[3] = {"", long_path, long_abstract};
  int clients[3];
  // connect returns once the kernel has queued the client, so all three can be waiting before any
  // worker runs.
  for (int i = 0; i < 3; ++i) ASSERT_GE(clients[i] = connect_abstract(path, binds[i]), 0) << binds[i];
  ug::app::WorkerPool pool(2);
  std::atomic<int> accepted{0}, off_thread{0};
  std::mutex mu;
  std::vector<std::string> peers;
  std::stop_source stop;
  std::string why = ug::app::serve_loop(
      lfd, path, pool,
      [&](ug::Loop& worker, int c, std::string peer) {
        {
          // The handler may run on both workers at the same time, hence the lock around the vector
          // and the atomic counters.
          std::lock_guard lk(mu);
          peers.push_back(std::move(peer));
        }
        if (ug::Loop::current() != &worker) ++off_thread;
        int flags = fcntl(c, F_GETFL);
        EXPECT_TRUE(flags & O_NONBLOCK);
        EXPECT_TRUE(fcntl(c, F_GETFD) & FD_CLOEXEC);
        close(c);
        // The increment is atomic, so exactly one call sees 3 and asks for the stop, after all
        // peers have been stored.
        if (++accepted == 3) stop.request_stop();
      },
      stop.get_token());
  EXPECT_EQ(accepted.load(), 3);
  EXPECT_EQ(off_thread.load(), 0);
  EXPECT_EQ(why, "");
  // Which worker reports first is open, so the order is fixed by sorting: "/" comes before "@",
  // and a bare "@" before the longer name that starts with it.
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{long_path, "@", long_abstract}));  // sorted
  for (int c : clients) close(c);
  unlink(long_path.c_str());
  rmdir(dir.c_str());
  // The listener is out of every loop: a new client waits untouched.
  int late = connect_abstract(path);
  ASSERT_GE(late, 0);
  pollfd p{lfd, POLLIN, 0};
  ASSERT_TRUE(within_bound([&] { return poll(&p, 1, 0) == 1; }));
  int taken = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
  EXPECT_GE(taken, 0);
  close(taken);
  close(late);
  close(lfd);
}

TEST(ServeLoop, ListenerHangUpBacksOffInsteadOfSpinning) {
  // A listener shut down from outside is reported without end and has
  // nothing to accept: that is a transient failure with the back-off, one
  // line per pause, never a loop that keeps the workers busy.
  std::string err;
  std::string path = "@ug-serve-hup-" + std::to_string(getpid());
  int lfd = ug::app::open_listener(path, err);
  ASSERT_GE(lfd, 0) << err;
  ASSERT_EQ(shutdown(lfd, SHUT_RDWR), 0);
  testsupport::StderrCapture cap;
  ug::app::WorkerPool pool(2);
  std::stop_source stop;
  // serve_loop holds this thread, so another one watches the log and asks for the stop once the
  // second pause, 10ms, is reported. If that never comes, the stop follows after 5 s and the
  // comparison below fails.
  std::thread stopper([&] {
    (void)within_bound([&] { return cap.messages().find("10ms") != std::string::npos; });
    stop.request_stop();
  });
  std::string why = ug::app::serve_loop(
      lfd, path, pool, [](ug::Loop&, int c, std::string) { close(c); }, stop.get_token());
  stopper.join();
  std::string text = "http: Accept error: accept unix " + path +
                     ": accept4: resource temporarily unavailable; retrying in ";
  // The two endings, "5ms\n" and "10ms\n", take 9 characters, and the cut allows 10. A third line
  // would therefore show its first character and fail the comparison.
  EXPECT_EQ(cap.messages().substr(0, 2 * text.size() + 10), text + "5ms\n" + text + "10ms\n");
  EXPECT_EQ(why, "");
  close(lfd);
}

TEST(ServeLoop, BusyWorkersDoNotHoldUpAccepting) {
  // Two of three workers are stuck in long work; a new connection is taken
  // by the third at once rather than waiting for either of them.
  std::string err;
  std::string path = "@ug-serve-busy-" + std::to_string(getpid());
  int lfd = ug::app::open_listener(path, err);
  ASSERT_GE(lfd, 0) << err;
  ug::app::WorkerPool pool(3);
  std::atomic<int> blocked{0};
  std::atomic<bool> release{false};
  for (std::size_t i = 0; i < 2; ++i)
    pool.at(i).post([&] {
      ++blocked;
      (void)within_bound([&] { return release.load(); });
    });
  // Both workers must be stuck before serving starts, or one of them could take the connection
  // first.
  ASSERT_TRUE(within_bound([&] { return blocked.load() == 2; }));

  std::stop_source stop;
  std::atomic<ug::Loop*> taker{nullptr};
  std::thread client([&] {
    int c = connect_abstract(path);
    EXPECT_GE(c, 0);
    (void)within_bound([&] { return taker.load() != nullptr; });
    // Set only after a worker has taken the connection or the wait has run out, so a quick accept
    // cannot be due to workers 0 and 1 becoming free.
    release = true;
    if (c >= 0) close(c);
  });
  std::string why = ug::app::serve_loop(
      lfd, path, pool,
      [&](ug::Loop& worker, int c, std::string) {
        close(c);
        taker = &worker;
        stop.request_stop();
      },
      stop.get_token());
  client.join();
  EXPECT_EQ(taker.load(), &pool.at(2));
  close(lfd);
}


// A connection moves away in two cases: another worker has no clients while this one has some, or
// this one has at least two more than the fewest. With {3, 2, 1, 2} the lead is 3 - 1 = 2, so
// worker 2 gets it; with {5, 4, 4, 4} it is only 1 and the connection stays.
TEST(WorkerPool, SpreadsABurstThatOneWorkerAccepted) {
  // Counts of clients per worker (worker 0 accepted) and the worker the new
  // connection goes to.
  struct Case {
    std::uint32_t counts[4];
    std::size_t expect;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0},  // nothing served yet: stays
      {{1, 0, 0, 0}, 1},  // an idle worker while this one has a client
      {{1, 1, 0, 1}, 2},
      {{2, 1, 1, 1}, 0},  // one more than the others: stays (no hand-off cost)
      {{3, 2, 1, 2}, 2},  // two more than the fewest: the fewest
      {{5, 4, 4, 4}, 0},
      {{2, 2, 2, 2}, 0},
  };
  ug::app::WorkerPool pool(4);
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < 4; ++i) pool.at(i).clients().store(c.counts[i]);
    EXPECT_EQ(&pool.spread_from(pool.at(0)), &pool.at(c.expect))
        << c.counts[0] << " " << c.counts[1] << " " << c.counts[2] << " " << c.counts[3];
  }
  // The counts were set by hand with no clients behind them, so they go back to zero before the
  // pool is destroyed.
  for (std::size_t i = 0; i < 4; ++i) pool.at(i).clients().store(0);
}

// The slots of -max-connections: a take beyond the limit fails; the first
// give after someone waited for room calls the hook, once; gives nobody
// waited for call nothing. Without a limit nothing is counted.
TEST(ConnectionSlots, TakeGiveAndTheRoomHook) {
  ug::app::ConnectionSlots slots(2);
  int calls = 0;
  slots.set_room_hook([&] { ++calls; });
  EXPECT_TRUE(slots.take());
  EXPECT_TRUE(slots.take());
  EXPECT_FALSE(slots.take());
  EXPECT_EQ(slots.in_use(), 2u);
  EXPECT_TRUE(slots.wait_for_room());
  slots.give();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(slots.wait_for_room());  // room now: the wish stays, a later give tells it
  EXPECT_TRUE(slots.take());
  slots.give();
  EXPECT_EQ(calls, 2);
  slots.give();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(slots.in_use(), 0u);

  ug::app::ConnectionSlots none;
  none.set_room_hook([&] { ++calls; });
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(none.take());
  none.give();
  EXPECT_EQ(none.in_use(), 0u);
  EXPECT_FALSE(none.full());
  EXPECT_EQ(calls, 2);
}

}  // namespace
