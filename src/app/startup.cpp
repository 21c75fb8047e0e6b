#include "app/startup.hpp"

#include <csignal>
#include <memory>
#include <string>

#include <unistd.h>

#include "app/listener.hpp"
#include "app/options.hpp"
#include "app/serve_loop.hpp"
#include "app/service.hpp"
#include "app/upstream_address.hpp"
#include "app/workers.hpp"
#include "core/log.hpp"
#include "front/access_log.hpp"

namespace ug::app {

void run(int argc, char** argv) {
  myConfig cfg;
  parse_command_line(argc, argv, cfg);

  // A peer that goes away must only fail the write on its own connection.
  // Log lines restore the signal for a standard error without reader.
  std::signal(SIGPIPE, SIG_IGN);

  if (cfg.MySock.empty()) fatal("sock argument required");

  std::string err;
  UpstreamAddress upstream;
  if (!parse_upstream_address(cfg.MyURL, upstream, err)) fatal(err);
  if (!resolve_upstream_address(cfg.MyURL, upstream, err)) fatal(err);

  // Opened before anything is cleared, so a log that cannot be written
  // ends start-up with nothing changed. It outlives the service.
  std::unique_ptr<front::AccessLog> access_log;
  if (!cfg.MyAccessLog.empty()) {
    access_log = front::AccessLog::open(cfg.MyAccessLog, err);
    if (!access_log) fatal(err);
  }

  if (!clear_socket_path(cfg.MySock, err)) fatal(err);

  // The service outlives the workers that run its connections.
  Service service(upstream, access_log.get());
  WorkerPool workers(usable_cpus());

  int listener = open_listener(cfg.MySock, err);
  if (listener < 0) fatal(err);

  std::string why =
      serve_loop(listener, cfg.MySock, [&](int fd) { service.serve(workers.next(), fd); });

  // The socket file must be gone by the time the fatal line is visible.
  ::close(listener);
  if (!is_abstract(cfg.MySock)) ::unlink(cfg.MySock.c_str());
  fatal(why);
}

}  // namespace ug::app
