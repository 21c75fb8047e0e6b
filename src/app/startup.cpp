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
#include <sys/resource.h>
#include <unistd.h>

#include "app/listener.hpp"
#include "app/options.hpp"
#include "app/serve_loop.hpp"
#include "app/service.hpp"
#include "app/upstream_address.hpp"
#include "app/workers.hpp"
#include "core/log.hpp"
#include "core/splice.hpp"
#include "core/syserr.hpp"
#include "front/access_log.hpp"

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

}  // namespace

void run(int argc, char** argv) {
  // A block of 128 KiB or more gets a mapping of its own and goes back to
  // the system when freed. Left to itself, malloc raises that threshold to
  // the size of the largest block freed so far, so after one large request
  // head the blocks of the next ones (target, fields) would stay in its
  // heap for good once freed.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  myConfig cfg;
  parse_command_line(argc, argv, cfg);
  if (cfg.MyVersion) print_version();

  // A peer that goes away must only fail the write on its own connection.
  // Log lines restore the signal for a standard error without reader.
  std::signal(SIGPIPE, SIG_IGN);
  set_sigpipe_ignored(true);

  if (cfg.MySock.empty()) fatal("sock argument required");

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

  // Opened before anything is cleared, so a log that cannot be written
  // ends start-up with nothing changed. It outlives the service.
  std::unique_ptr<front::AccessLog> access_log;
  if (!cfg.MyAccessLog.empty()) {
    access_log = front::AccessLog::open(cfg.MyAccessLog, err);
    if (!access_log) fatal(err);
  }

  if (!activated && !clear_socket_path(cfg.MySock, err)) fatal(err);

  // The service outlives the workers that run its connections. Neither may
  // end start-up with an exception: whatever fails (descriptors or memory
  // short) is one fatal line.
  // The connection limit: its slots outlive the service, whose connections
  // give them back.
  ConnectionSlots slots(static_cast<std::size_t>(cfg.MyMaxConnections));
  std::optional<Service> service;
  std::optional<WorkerPool> workers;
  try {
    ServiceSettings settings = service_settings(cfg);
    settings.front.access_log = access_log.get();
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

  int listener = inherited.fd;
  if (!activated) {
    std::optional<unsigned> mode;
    if (!cfg.MySocketMode.empty()) mode = parse_octal_mode(cfg.MySocketMode);
    listener = open_listener(cfg.MySock, err, mode);
    if (listener < 0) fatal(err);
  }

  std::string why = serve_loop(listener, cfg.MySock, *workers,
                               [&](Loop& worker, int fd, std::string peer) {
                                 Loop& target = workers->spread_from(worker);
                                 if (&target == &worker)
                                   service->serve(worker, fd, std::move(peer));
                                 else
                                   service->hand(target, fd, std::move(peer));
                               },
                               {}, &slots);

  // The socket file must be gone by the time the fatal line is visible.
  ::close(listener);
  if (!activated && !is_abstract(cfg.MySock)) ::unlink(cfg.MySock.c_str());
  fatal(why);
}

}  // namespace ug::app
