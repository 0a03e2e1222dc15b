#!/usr/bin/env bash
# The one test command: installs what is missing (as root, Debian/Ubuntu),
# builds every configuration and runs every suite.
#
#   build/native  the library, daemon and tools with g++ (Debug)
#   build/asan    the same with AddressSanitizer + UBSan
#   build/tsan    the same with ThreadSanitizer
#   build/win32   QERNSMgr.dll and its tests, i686-w64-mingw32, run under Wine
#   build/fuzz    the libFuzzer programs (clang), each run for a bounded time
#
# Exits non-zero when any suite fails or cannot run.
# Environment: QERN_FUZZ_SECONDS (default 60) bounds each fuzzer;
# QERN_SUITES (default "native asan tsan win32 fuzz") picks suites;
# QERN_JOBS overrides the number of parallel tests.
set -uo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$REPO/scripts/lib/common.sh"
source "$REPO/scripts/lib/packages.sh"

ALL_SUITES=(native asan tsan win32 fuzz)
read -r -a SUITES <<<"${QERN_SUITES:-${ALL_SUITES[*]}}"
FUZZ_SECONDS=${QERN_FUZZ_SECONDS:-60}

# The Debian packages the suites need: the list lives with the others in
# scripts/lib/packages.sh (add packages there).
PACKAGES=("${QERN_TEST_PACKAGES[@]}")
# libFuzzer's runtime: the first name the distribution has is installed.
FUZZER_RUNTIME_ALTERNATIVES=(libclang-rt-dev "libclang-rt-%s-dev"
  "libclang-common-%s-dev")

CORES=$(nproc 2>/dev/null || echo 2)
BUILD_JOBS=$((CORES + 1))
# Many tests mostly sleep: run several per core.
TEST_JOBS=$((CORES * 4))
((TEST_JOBS > 64)) && TEST_JOBS=64
((TEST_JOBS < 8)) && TEST_JOBS=8
TEST_JOBS=${QERN_JOBS:-$TEST_JOBS}

TMP_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/qernsmgr-test.XXXXXX")
WINE_SERVER_STARTED=0
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  stop_wineserver
  rm -rf "$TMP_ROOT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

declare -A RESULT PASSED FAILED

main() {
  local start=$SECONDS
  phase_start "setup"
  ensure_test_packages || {
    echo "test.sh: cannot continue without the packages above" >&2
    exit 2
  }
  phase_end "setup"
  run_source_checks

  local suite
  for suite in "${SUITES[@]}"; do
    case $suite in
      native | asan | tsan | win32) run_ctest_suite "$suite" ;;
      fuzz) run_fuzz_suite ;;
      *)
        echo "test.sh: unknown suite '$suite'" >&2
        RESULT[$suite]="unknown suite"
        ;;
    esac
  done
  print_summary $((SECONDS - start))
}

# ---------------------------------------------------------------- packages

clang_major() {
  local version
  version=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)
  if [[ -z $version ]]; then
    version=$(apt-cache policy clang 2>/dev/null |
      sed -n 's/^ *Candidate: [0-9]*:*\([0-9]*\).*/\1/p' | head -n1)
  fi
  echo "$version"
}

# The installed fuzzer-runtime package, or the first candidate apt knows.
fuzzer_runtime_package() {
  local major pattern name want_installed=$1
  major=$(clang_major)
  for pattern in "${FUZZER_RUNTIME_ALTERNATIVES[@]}"; do
    # shellcheck disable=SC2059
    name=$(printf "$pattern" "$major")
    if [[ $want_installed == installed ]]; then
      package_installed "$name" && { echo "$name"; return 0; }
    elif apt-cache show "$name" >/dev/null 2>&1; then
      echo "$name"
      return 0
    fi
  done
  return 1
}

# Every package of the list and one libFuzzer runtime.
ensure_test_packages() {
  local runtime
  runtime=$(fuzzer_runtime_package installed) ||
    runtime=$(fuzzer_runtime_package candidate) || {
    echo "test.sh: no libFuzzer runtime package found (one of: ${FUZZER_RUNTIME_ALTERNATIVES[*]//%s/<clang version>})" >&2
    return 1
  }
  ensure_packages test.sh "${PACKAGES[@]}" "$runtime"
}

# ---------------------------------------------------------- source checks

# The include layering and the format, once for every run: they read the
# sources, not a build.
run_source_checks() {
  local check passed=0 failed=0
  echo
  echo "==================== checks ===================="
  for check in layering core format; do
    if bash "$REPO/scripts/check_sources.sh" "$check"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
    fi
  done
  PASSED[checks]=$passed
  FAILED[checks]=$failed
  if ((failed == 0)); then RESULT[checks]=ok; else RESULT[checks]=failed; fi
}

# ------------------------------------------------------------ ctest suites

configure_args() {
  case $1 in
    native) echo "-DCMAKE_BUILD_TYPE=Debug" ;;
    # The benchmarks are built (and checked to build) by native and win32;
    # the sanitizer builds run only the tests.
    asan) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQERN_SANITIZE=address -DQERN_BUILD_BENCH=OFF" ;;
    tsan) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQERN_SANITIZE=thread -DQERN_BUILD_BENCH=OFF" ;;
    win32) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=$REPO/cmake/toolchain-i686-w64-mingw32.cmake" ;;
    fuzz) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQERN_BUILD_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++" ;;
  esac
}

# configure_and_build SUITE [TARGET]: 0 when the build is complete.
configure_and_build() {
  local suite=$1 target=${2:-} dir="$REPO/build/$1"
  local -a args
  read -r -a args <<<"$(configure_args "$suite")"
  mkdir -p "$dir"
  phase_start "$suite build"
  if ! cmake -S "$REPO" -B "$dir" -G Ninja "${args[@]}" >"$dir/configure.log" 2>&1; then
    if grep -q "CMake Error" "$dir/configure.log"; then
      grep -A10 "CMake Error" "$dir/configure.log" | head -n 80
    else
      tail -n 40 "$dir/configure.log"
    fi
    RESULT[$suite]="configure failed (build/$suite/configure.log)"
    phase_end "$suite build"
    return 1
  fi
  local -a build=(cmake --build "$dir" -j "$BUILD_JOBS")
  [[ -n $target ]] && build+=(--target "$target")
  if ! "${build[@]}" >"$dir/build.log" 2>&1; then
    grep -E -A12 "^FAILED:|error:" "$dir/build.log" | head -n 120
    RESULT[$suite]="build failed (build/$suite/build.log)"
    phase_end "$suite build"
    return 1
  fi
  phase_end "$suite build"
}

run_ctest_suite() {
  local suite=$1 dir="$REPO/build/$1"
  echo
  echo "==================== $suite ===================="
  configure_and_build "$suite" || return 0
  local -a runner=()
  suite_environment "$suite" runner || {
    RESULT[$suite]="cannot run: ${SUITE_ERROR:-environment failed}"
    return 0
  }
  phase_start "$suite tests"
  local rc=0
  (
    cd "$dir" &&
      "${runner[@]}" ctest --test-dir "$dir" -j "$TEST_JOBS" \
        --output-on-failure --no-tests=error --timeout 300
  ) 2>&1 | tee "$dir/ctest-console.log"
  rc=${PIPESTATUS[0]}
  cp -f "$dir/Testing/Temporary/LastTest.log" "$dir/ctest.log" 2>/dev/null ||
    cp -f "$dir/ctest-console.log" "$dir/ctest.log"
  phase_end "$suite tests"
  [[ $suite == win32 ]] && stop_wineserver
  record_ctest_result "$suite" "$rc" "$dir/ctest-console.log"
}

record_ctest_result() {
  local suite=$1 rc=$2 log=$3 line total failed
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -n1)
  if [[ -z $line ]]; then
    if grep -q "Error running test executable" "$log"; then
      RESULT[$suite]="test discovery failed (exit $rc)"
    else
      RESULT[$suite]="ctest did not finish (exit $rc)"
    fi
    return
  fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  PASSED[$suite]=$((total - failed))
  FAILED[$suite]=$failed
  if ((rc == 0 && failed == 0)); then
    RESULT[$suite]=ok
  else
    RESULT[$suite]="failed (ctest exit $rc)"
  fi
}

# suite_environment SUITE ARRAY: exports the suite's settings and puts a
# command prefix for ctest into ARRAY.
suite_environment() {
  local suite=$1
  local -n prefix=$2
  SUITE_ERROR=""
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
  case $suite in
    native) ;;
    asan)
      export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:print_stacktrace=1:detect_leaks=1:detect_stack_use_after_return=1"
      export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
      ;;
    tsan)
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$REPO/scripts/tsan.supp"
      # Older TSan runtimes cannot map their shadow with the high mmap
      # randomisation of recent kernels; without ASLR they always can.
      if setarch "$(uname -m)" -R true 2>/dev/null; then
        # shellcheck disable=SC2034  # the caller's array, through the nameref
        prefix=(setarch "$(uname -m)" -R)
      fi
      ;;
    win32) start_wineserver || return 1 ;;
  esac
  return 0
}

# One private 32-bit Wine prefix and one persistent wineserver for the whole
# Windows suite, so no test pays Wine's start-up.
start_wineserver() {
  export WINEPREFIX="$TMP_ROOT/wine"
  export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
  mkdir -p "$WINEPREFIX"
  if ! wineserver -p; then
    SUITE_ERROR="wineserver -p failed"
    return 1
  fi
  WINE_SERVER_STARTED=1
  phase_start "wine prefix"
  if ! wineboot -i >"$TMP_ROOT/wineboot.log" 2>&1; then
    cat "$TMP_ROOT/wineboot.log"
    SUITE_ERROR="wineboot -i failed in $WINEPREFIX"
    phase_end "wine prefix"
    return 1
  fi
  touch "$WINEPREFIX/.qernsmgr-ready" # see scripts/lib/wine-run.sh
  phase_end "wine prefix"
}

stop_wineserver() {
  if ((WINE_SERVER_STARTED)); then
    WINEPREFIX="$TMP_ROOT/wine" wineserver -k 2>/dev/null
    WINEPREFIX="$TMP_ROOT/wine" wineserver -w 2>/dev/null
    WINE_SERVER_STARTED=0
  fi
}

# ------------------------------------------------------------------- fuzz

run_fuzz_suite() {
  local dir="$REPO/build/fuzz"
  echo
  echo "==================== fuzz ===================="
  configure_and_build fuzz qern_fuzz_all || return 0
  local list="$dir/fuzz_targets.txt"
  if [[ ! -s $list ]]; then
    RESULT[fuzz]="cannot run: no fuzz program listed in build/fuzz/fuzz_targets.txt"
    return 0
  fi
  export ASAN_OPTIONS="halt_on_error=1:print_stacktrace=1:detect_leaks=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  phase_start "fuzz runs"
  local program corpus name pids=() names=()
  while IFS=$'\t' read -r program corpus; do
    [[ -z $program ]] && continue
    name=$(basename "$program")
    names+=("$name")
    run_one_fuzzer "$program" "$corpus" "$dir/$name.log" &
    pids+=($!)
  done <"$list"
  local i passed=0 failed=0 rc
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}"
    rc=$?
    if ((rc == 0)); then
      passed=$((passed + 1))
      echo "fuzz ${names[$i]}: ok ($(grep -E '^stat::number_of_executed_units' "$dir/${names[$i]}.log" | awk '{print $2}') runs)"
    else
      failed=$((failed + 1))
      echo "fuzz ${names[$i]}: FAILED (exit $rc), last lines of build/fuzz/${names[$i]}.log:"
      tail -n 60 "$dir/${names[$i]}.log"
    fi
  done
  phase_end "fuzz runs"
  cat "$dir"/fuzz_*.log >"$dir/ctest.log" 2>/dev/null
  PASSED[fuzz]=$passed
  FAILED[fuzz]=$failed
  if ((failed == 0 && passed > 0)); then
    RESULT[fuzz]=ok
  else
    RESULT[fuzz]="failed"
  fi
}

# run_one_fuzzer PROGRAM SEED_DIR LOG: the seeds are copied so that the
# corpus the fuzzer grows (and any crash input) stays out of the repository.
run_one_fuzzer() {
  local program=$1 seeds=$2 log=$3 name work
  name=$(basename "$program")
  work="$TMP_ROOT/fuzz/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [[ ! -x $program ]]; then
    echo "fuzz program $program was not built" >"$log"
    return 1
  fi
  if [[ ! -d $seeds ]] || [[ -z $(ls -A "$seeds" 2>/dev/null) ]]; then
    echo "seed corpus $seeds is missing or empty" >"$log"
    return 1
  fi
  cp -R "$seeds"/. "$work/corpus/"
  # Whatever the code under test writes (its log) lands in the work dir.
  cd "$work" || return 1
  "$program" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" >"$log" 2>&1
  local rc=$?
  if ((rc == 0)) && grep -qE "ERROR: (Address|Undefined|Leak)Sanitizer|runtime error:|==ERROR:|deadly signal" "$log"; then
    echo "sanitizer report found although the fuzzer exited 0" >>"$log"
    rc=1
  fi
  if ((rc != 0)) && compgen -G "$work/artifacts/*" >/dev/null; then
    mkdir -p "$(dirname "$log")/artifacts"
    cp "$work/artifacts"/* "$(dirname "$log")/artifacts/"
    echo "crash inputs copied to $(dirname "$log")/artifacts/" >>"$log"
  fi
  return $rc
}

# ---------------------------------------------------------------- summary

print_summary() {
  local total_seconds=$1 suite all_ok=1 sum_passed=0 sum_failed=0
  echo
  echo "==================== summary ===================="
  print_phase_times
  for suite in checks "${SUITES[@]}"; do
    local passed=${PASSED[$suite]:-0} failed=${FAILED[$suite]:-0}
    local result=${RESULT[$suite]:-"did not run"}
    printf '%-7s %-40s %5s passed, %s failed\n' "$suite:" "$result" "$passed" "$failed"
    sum_passed=$((sum_passed + passed))
    sum_failed=$((sum_failed + failed))
    [[ $result == ok ]] || all_ok=0
  done
  echo "total time: $((total_seconds / 60))m$((total_seconds % 60))s"
  if ((all_ok)); then
    echo "ALL SUITES PASSED"
  else
    echo "SOME SUITES FAILED OR COULD NOT RUN"
  fi
  echo "total: $sum_passed passed, $sum_failed failed"
  ((all_ok)) || exit 1
  exit 0
}

main "$@"
