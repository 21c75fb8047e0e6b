# Shared by the benchmark scripts (sourced, not run): the network a run
# measures in, the split of the cores, and small helpers.

# rig_network NAME CC ARG...: makes the calling script measure in the
# network CC names, and sets `network` to a line that says which.
#
# Every TCP connection of a run is on loopback. The congestion control the
# host picks for them changes the figures more than anything measured: BBR
# (a common host default) paces a connection at the rate it has estimated
# once it has left its start-up phase, with a kernel timer per connection on
# a device without a queueing discipline, so long-lived pooled connections
# cost their sender far more CPU than new ones and run slower, and a row's
# figure depends on how old its connections are. So the script re-executes
# itself (with the same ARGs) in a network namespace of its own (unshare -n:
# a private loopback, no other traffic, every port free) whose loopback
# routes carry CC, the same for every row. CC "host" stays in the host's
# network with the host's control.
rig_network() {
  local name=$1 cc=$2; shift 2
  local host_cc
  host_cc=$(cat /proc/sys/net/ipv4/tcp_congestion_control 2>/dev/null || echo unknown)
  if [ "$cc" = host ]; then
    network="host network, loopback congestion control $host_cc (the host's)"
  elif [ "${UDSGATE_BENCH_NETNS:-}" != "$cc" ]; then
    if ! grep -qw -- "$cc" /proc/sys/net/ipv4/tcp_available_congestion_control 2>/dev/null &&
       ! modprobe "tcp_$cc" 2>/dev/null; then
      echo "$name: congestion control $cc is not available ($(cat /proc/sys/net/ipv4/tcp_available_congestion_control 2>/dev/null)); try --cc host" >&2
      exit 2
    fi
    command -v unshare >/dev/null && command -v ip >/dev/null || { echo "$name: needs unshare and ip (util-linux, iproute2); try --cc host" >&2; exit 1; }
    unshare -n true 2>/dev/null || { echo "$name: cannot make a network namespace (needs root); try --cc host" >&2; exit 1; }
    # unshare without --fork execs in place: the PID (for kill) stays the same.
    exec unshare -n -- env UDSGATE_BENCH_NETNS="$cc" bash "$0" "$@"
  else
    ip link set lo up
    ip route replace local 127.0.0.0/8 dev lo proto kernel scope host src 127.0.0.1 table local congctl lock "$cc"
    ip route replace local 127.0.0.1 dev lo proto kernel scope host src 127.0.0.1 table local congctl lock "$cc"
    network="own network namespace, loopback congestion control $cc (host default: $host_cc)"
  fi
}

join() { local IFS=,; echo "$*"; }

# rig_cores: the cores this process may use (`cpus`, `ncpu`) split into
# disjoint sets for the upstream, the proxy and the load generator
# (`up_cpus`, `px_cpus`, `lg_cpus`, `per` cores each): 4 each on 12 or more
# cores, a third each on 3 or more, else per=0 and no sets.
rig_cores() {
  mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done)
  ncpu=${#cpus[@]}
  if [ "$ncpu" -ge 12 ]; then
    per=4
  elif [ "$ncpu" -ge 3 ]; then
    per=$((ncpu / 3))
  else
    per=0
  fi
  if [ "$per" -gt 0 ]; then
    up_cpus=$(join "${cpus[@]:0:per}")
    px_cpus=$(join "${cpus[@]:per:per}")
    lg_cpus=$(join "${cpus[@]:$((2 * per)):per}")
  fi
}

port_free() { ! ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

fill() { # template output: replaces @KEY@ for every KEY=VALUE argument
  local tpl=$1 out=$2; shift 2
  local args=() kv
  for kv in "$@"; do args+=(-e "s|@${kv%%=*}@|${kv#*=}|g"); done
  sed "${args[@]}" "$tpl" >"$out"
}

# The environment the upstream nginx starts with (`env "${upstream_env[@]}"`).
#
# nginx reads each request body of the POST figure into a 2 MiB buffer it
# takes from malloc. With glibc's defaults the heap is given back to the
# system (brk) as soon as the buffers at its top are freed, so every 1 MiB
# body is read into freshly faulted pages: about half of the upstream's CPU
# went into page faults, zeroing and memcg charging, and since those take the
# machine's page allocator, what else ran on the machine changed the figure
# of every row by a factor of two. These limits keep such buffers in a heap
# that is never trimmed, so after the first requests the same pages carry
# every body. Nothing else of the upstream changes (GET bodies go by
# sendfile).
upstream_env=(GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456)
# UDSGATE_BENCH_UPSTREAM_MALLOC=default starts it with glibc's defaults, to
# compare.
if [ "${UDSGATE_BENCH_UPSTREAM_MALLOC:-}" = default ]; then upstream_env=(); fi
