#include "app/startup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <malloc.h>
#include <stop_token>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include "app/listener.hpp"
#include "app/options.hpp"
#include "app/serve_loop.hpp"
#include "app/service.hpp"
#include "app/signals.hpp"
#include "app/upstream_address.hpp"
#include "app/workers.hpp"
#include "core/log.hpp"
#include "core/splice.hpp"
#include "core/syserr.hpp"
#include "front/access_log.hpp"
#include "front/server.hpp"

#ifndef UDSGATE_VERSION
#define UDSGATE_VERSION "unknown"
#endif

namespace ug::app {

unsigned worker_count(unsigned cpus, std::uint64_t fd_limit) {
  if (cpus == 0) cpus = 1;
  if (fd_limit == 0) return cpus;
  std::uint64_t fit = fd_limit / 4 / kDescriptorsPerWorker;
  if (fit < 1) fit = 1;
  return fit < cpus ? static_cast<unsigned>(fit) : cpus;
}

namespace {

[[noreturn]] void print_version() {
  static constexpr char kLine[] = "udsgate " UDSGATE_VERSION "\n";
  std::size_t off = 0, len = sizeof kLine - 1;
  while (off < len) {
    ssize_t n = ::write(STDOUT_FILENO, kLine + off, len - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(1);
    off += static_cast<std::size_t>(n);
  }
  std::exit(0);
}

// The soft descriptor limit of the process, 0 when there is none.
std::uint64_t descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

// A failure of a start-up step as one line: "<step>: <what failed>: <reason>",
// with the system's reason in the usual lower-case form.
std::string failure_text(const char* step, const std::exception& e) {
  std::string what = e.what();
  auto is_errno = [](const std::error_category& c) {
    return c == std::system_category() || c == std::generic_category();
  };
  if (auto* se = dynamic_cast<const std::system_error*>(&e);
      se != nullptr && se->code().value() > 0 && is_errno(se->code().category())) {
    std::string tail = ": " + se->code().message();
    if (what.size() >= tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
      what.resize(what.size() - tail.size());
    else
      what.clear();
    if (!what.empty()) what += ": ";
    what += sys_error_text(se->code().value());
  }
  return std::string(step) + ": " + what;
}

// The socket file as it was right after binding, to tell it from one that
// has taken its place since.
struct FileId {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

FileId file_id(const std::string& path) {
  struct stat st {};
  FileId id;
  if (::lstat(path.c_str(), &st) == 0) id = {true, st.st_dev, st.st_ino};
  return id;
}

// The graceful stop, once accepting has ended everywhere. The listener goes
// first: under socket activation it stays open in the service manager,
// whose queue keeps the connections for the next instance; our own socket's
// file is removed (if it is still the one we bound), so that a next
// instance may start on the path at once and new clients are refused
// rather than left waiting, and the connections already queued on it are
// taken and served like the others. Then every request in flight finishes,
// within the drain time; the access log is written out and the process
// ends with status 0.
[[noreturn]] void graceful_stop(Service& service, WorkerPool& workers, int listener, bool own,
                                const std::string& path, FileId bound, std::chrono::milliseconds time,
                                front::AccessLog* access_log) {
  (void)::sd_notify(0, "STOPPING=1");
  service.begin_drain();
  if (own) {
    if (bound.known && !is_abstract(path)) {
      FileId now = file_id(path);
      if (now.known && now.dev == bound.dev && now.ino == bound.ino) ::unlink(path.c_str());
    }
    for (std::size_t k = 0;; ++k) {
      alignas(sockaddr_un) char name[front::kUnixNameBuffer] = {};
      socklen_t len = sizeof name;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(name), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == ECONNABORTED || errno == EINTR) continue;
        break;  // nothing more queued (or no descriptor left for it)
      }
      service.hand(workers.at(k % workers.size()), fd, front::unix_name_text(name));
    }
  }
  ::close(listener);
  (void)service.drain(workers, time);
  if (access_log != nullptr) access_log->write_out();
  ::_exit(0);
}

ServiceSettings service_settings(const myConfig& cfg) {
  ServiceSettings s;
  s.front.header_timeout = to_limit(cfg.MyHeaderTimeout);
  s.front.read_timeout = to_limit(cfg.MyReadTimeout);
  s.front.write_timeout = to_limit(cfg.MyWriteTimeout);
  s.front.idle_timeout = to_limit(cfg.MyIdleTimeout);
  s.front.stall_timeout = to_limit(cfg.MyStallTimeout);
  s.flush_interval = to_limit(cfg.MyFlushInterval);
  s.upstream_idle = static_cast<std::size_t>(cfg.MyUpstreamIdle);
  s.peer_header = cfg.MyPeerHeader;
  s.allow_uids = cfg.MyAllowUid;
  s.allow_gids = cfg.MyAllowGid;
  const auto head = cfg.MyMaxHeaderBytes > 0 ? static_cast<std::size_t>(cfg.MyMaxHeaderBytes)
                                             : front::kDefaultHeadSize;
  s.front.head_read_limit = head + front::kHeadSlack;
  return s;
}

// The process-wide settings that come before anything else, and the
// command line.
void prepare(int argc, char** argv, myConfig& cfg) {
  // A block of 128 KiB or more gets a mapping of its own and goes back to
  // the system when freed. Left to itself, malloc raises that threshold to
  // the size of the largest block freed so far, so after one large request
  // head the blocks of the next ones (target, fields) would stay in its
  // heap for good once freed.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  parse_command_line(argc, argv, cfg);
  if (cfg.MyVersion) print_version();

  // A peer that goes away must only fail the write on its own connection.
  // Log lines restore the signal for a standard error without reader.
  std::signal(SIGPIPE, SIG_IGN);
  set_sigpipe_ignored(true);

  if (cfg.MySock.empty()) fatal("sock argument required");
}

// The service outlives the workers that run its connections. Neither may
// end start-up with an exception: whatever fails (descriptors or memory
// short) is one fatal line.
void start_service(const myConfig& cfg, const UpstreamAddress& upstream, front::AccessLog* access_log,
                   ConnectionSlots& slots, std::optional<Service>& service, std::optional<WorkerPool>& workers) {
  try {
    ServiceSettings settings = service_settings(cfg);
    settings.front.access_log = access_log;
    if (slots.limit() != 0) settings.front.connection_ends = &slots;
    service.emplace(upstream, settings);
  } catch (const std::exception& e) {
    fatal(failure_text("start service", e));
  }
  try {
    workers.emplace(worker_count(usable_cpus(), descriptor_limit()));
  } catch (const std::exception& e) {
    fatal(failure_text("start workers", e));
  }
}

// The listening socket opened here (not handed over by a service
// manager), and the identity of its file (none for an abstract name).
int open_own_listener(const myConfig& cfg, FileId& bound) {
  std::string err;
  std::optional<unsigned> mode, group;
  if (!cfg.MySocketMode.empty()) mode = parse_octal_mode(cfg.MySocketMode);
  if (!cfg.MySocketGroup.empty()) group = parse_group(cfg.MySocketGroup);
  int listener = open_listener(cfg.MySock, err, mode, group);
  if (listener < 0) fatal(err);
  if (!is_abstract(cfg.MySock)) bound = file_id(cfg.MySock);
  return listener;
}

}  // namespace

void run(int argc, char** argv) {
  myConfig cfg;
  prepare(argc, argv, cfg);

  std::string err;
  UpstreamAddress upstream;
  if (!parse_upstream_address(cfg.MyURL, upstream, err)) fatal(err);
  if (!resolve_upstream_address(cfg.MyURL, upstream, err)) fatal(err);

  // A service manager may have opened the socket for us; its file is then
  // the manager's, never cleared or removed here.
  Inherited inherited = inherited_listener(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"),
                                           cfg.MySock);
  if (inherited.kind == Inherited::Kind::error) fatal(inherited.err);
  const bool activated = inherited.kind == Inherited::Kind::ok;

  // Before any thread starts (the access log's writer is the first), so
  // that every thread has them blocked; as late as that, so that a start-up
  // that hangs (a name that does not resolve) still ends on a signal.
  const bool log_file = !cfg.MyAccessLog.empty() && cfg.MyAccessLog != "-";
  SignalWaiter signals(cfg.MyDrainTimeout.count() > 0, log_file);

  // Opened before anything is cleared, so a log that cannot be written
  // ends start-up with nothing changed. It outlives the service.
  std::unique_ptr<front::AccessLog> access_log;
  if (!cfg.MyAccessLog.empty()) {
    access_log = front::AccessLog::open(cfg.MyAccessLog, err);
    if (!access_log) fatal(err);
  }

  if (!activated && !clear_socket_path(cfg.MySock, err)) fatal(err);

  // The connection limit: its slots outlive the service, whose connections
  // give them back.
  ConnectionSlots slots(static_cast<std::size_t>(cfg.MyMaxConnections));
  std::optional<Service> service;
  std::optional<WorkerPool> workers;
  start_service(cfg, upstream, access_log.get(), slots, service, workers);

  int listener = inherited.fd;
  FileId bound;
  if (!activated) listener = open_own_listener(cfg, bound);

  // The signals' thread stays until the end of the process, as do the
  // objects it uses.
  std::stop_source stop;
  signals.start([&stop] { stop.request_stop(); },
                [&access_log] {
                  if (access_log) access_log->reopen();
                });
  // The socket accepts (connections queue until the workers take them): a
  // service manager that waits for it may go on. Nothing without
  // NOTIFY_SOCKET.
  (void)::sd_notify(0, "READY=1");

  std::string why = serve_loop(listener, cfg.MySock, *workers,
                               [&](Loop& worker, int fd, std::string peer) {
                                 Loop& target = workers->spread_from(worker);
                                 if (&target == &worker)
                                   service->serve(worker, fd, std::move(peer));
                                 else
                                   service->hand(target, fd, std::move(peer));
                               },
                               stop.get_token(), &slots);
  if (why.empty() && stop.stop_requested())
    graceful_stop(*service, *workers, listener, !activated, cfg.MySock, bound,
                  to_limit(cfg.MyDrainTimeout), access_log.get());

  // The socket file must be gone by the time the fatal line is visible.
  ::close(listener);
  if (!activated && !is_abstract(cfg.MySock)) ::unlink(cfg.MySock.c_str());
  fatal(why);
}

}  // namespace ug::app
