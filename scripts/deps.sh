# Shared by scripts/run and scripts/test: installs the Debian packages the
# build and the tests need, only those that are missing. The package and
# documentation tests use mandoc (manual page lint), dpkg-dev (cpack's
# dpkg-shlibdeps), file, systemd (systemd-analyze verify and security) and
# nodejs (the README's Node.js example); lintian checks the package, and
# logrotate, adduser and passwd run its recipe and maintainer scripts;
# goaccess reads the access log as the README tells it to.
UDSGATE_PACKAGES=(cmake ninja-build g++ clang-14 zlib1g-dev libidn2-dev libsystemd-dev
  libgtest-dev libbenchmark-dev pkg-config python3-pytest python3-websockets
  python3-pytest-xdist curl iproute2 util-linux
  mandoc dpkg-dev file systemd nodejs lintian logrotate adduser passwd goaccess)

# scripts/fuzz links the targets with clang-14's libFuzzer runtime.
UDSGATE_PACKAGES+=(libclang-rt-14-dev)

# The socket-mode test holds back listen() with strace and connects as
# another user with setpriv (util-linux).
UDSGATE_PACKAGES+=(strace)

ensure_packages() {
  local missing=() p
  for p in "${UDSGATE_PACKAGES[@]}"; do
    if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]]; then
      missing+=("$p")
    fi
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages; install them with:" >&2
    echo "sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  if ! apt-get install -y "${missing[@]}"; then
    apt-get update
    apt-get install -y "${missing[@]}"
  fi
}
