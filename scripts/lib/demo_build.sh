# The build scripts/demo.sh makes: its configure options and its targets.
# tests/build/demo_packages_check.py configures exactly this build to check
# that QERN_DEMO_PACKAGES (scripts/lib/packages.sh) holds all it needs.
# shellcheck shell=bash
# shellcheck disable=SC2034  # used by the scripts that source this

QERN_DEMO_CMAKE_OPTIONS=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release
  -DQERN_BUILD_TESTS=OFF -DQERN_BUILD_DOCS=OFF -DQERN_BUILD_BENCH=OFF
)
QERN_DEMO_TARGETS=(QERNSMgr qernsmgr qernsmgr-modem-sim qernsmgr-commmgr)
