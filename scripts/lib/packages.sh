# The Debian packages a script needs, one list per purpose, and
# ensure_packages, which checks them and, as root, installs the missing ones.
# shellcheck shell=bash
# shellcheck disable=SC2034  # the lists are used by the scripts that source this

# scripts/demo.sh: the Release build of the library, the daemon, the CLI and
# the simulator with the options of scripts/lib/demo_build.sh (no tests, no
# docs, no benchmarks). tests/build/demo_packages_check.py configures that
# build and fails on anything it finds outside this list.
QERN_DEMO_PACKAGES=(cmake ninja-build g++ pkg-config libudev-dev libtomlplusplus-dev
  libgensio-dev)

# The reference (Doxygen; python3 writes the Python module's page), the
# manual pages (scdoc) and their render check.
QERN_DOCS_PACKAGES=(doxygen python3 scdoc man-db groff-base)

# scripts/test.sh: every suite (the builds above with tests and docs, the
# sanitizers, the Windows build under Wine, the fuzzers, the Python tests).
# The libFuzzer runtime, whose name follows the clang version, is added by
# test.sh itself.
QERN_TEST_PACKAGES=(
  "${QERN_DEMO_PACKAGES[@]}"
  "${QERN_DOCS_PACKAGES[@]}"
  libgtest-dev libgmock-dev googletest
  clang clang-format
  g++-mingw-w64-i686-posix
  wine wine32:i386
  nsis
  umockdev libumockdev-dev
  python3 python3-pytest
  # Peers of the tests that we did not write: AT clients through qernsmgr
  # pty and on the simulator, and systemd-analyze for the units.
  picocom gammu python3-serial systemd
  # ser2net serves the remote ports' tests, openssl makes their TLS keys.
  ser2net openssl
)

package_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# ensure_packages WHO PACKAGE...: 0 when every package is installed (or the
# system is not Debian/Ubuntu, where they are assumed). Missing ones are
# installed when run as root (a name ending in :i386 adds that architecture
# first); otherwise they are named and 1 is returned. WHO prefixes the
# messages.
ensure_packages() {
  local who=$1 pkg need_i386=0
  shift
  if ! command -v dpkg-query >/dev/null; then
    echo "$who: not a Debian/Ubuntu system; assuming the tools are installed"
    return 0
  fi
  local -a missing=()
  for pkg in "$@"; do
    package_installed "$pkg" || missing+=("$pkg")
    [[ $pkg == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386 && need_i386=1
  done
  if ((${#missing[@]} == 0)); then
    echo "All required packages are installed."
    return 0
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "$who: missing packages: ${missing[*]}" >&2
    ((need_i386)) && echo "$who: also needed: dpkg --add-architecture i386" >&2
    echo "$who: run as root to install them, or install them yourself" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ((need_i386)); then
    echo "Adding the i386 architecture"
    dpkg --add-architecture i386 || return 1
  fi
  echo "Installing: ${missing[*]}"
  apt-get update -q || return 1
  apt-get install -y -q --no-install-recommends "${missing[@]}" || return 1
}
