#!/usr/bin/env bash
# Source checks of the test command, run from the repository:
#   check_sources.sh layering   every `#include "<layer>/..."` in src/<layer>
#                               names its own layer or one below it (the
#                               order of src/CMakeLists.txt, bottom first);
#                               server/ includes only protocol/ of src/
#                               (server/win32 also log/), and
#                               tools/ only protocol/wire_words.h.
#   check_sources.sh core       server/core includes no OS header: only
#                               standard C++ headers (<string>, <cstdio>),
#                               toml++, protocol/ of src/ and its own and
#                               the command line's headers ("loop.h").
#   check_sources.sh format     clang-format --dry-run --Werror over every
#                               tracked C/C++ source (.clang-format rules).
# Exits 1 and names each offending place when a check fails.
set -uo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$REPO" || exit 2

sources() {
  git ls-files -- "$@" 2>/dev/null | grep -E '\.(c|cpp|h|hpp)$'
}

# The layers, bottom first, as src/CMakeLists.txt adds them.
layers() {
  sed -n 's/^add_subdirectory(\([a-z_]*\)).*/\1/p' src/CMakeLists.txt
}

# report_includes DIR ALLOWED RULE: names every include of a src/ layer in
# DIR's sources that does not match the regex ALLOWED; 1 when there is one.
report_includes() {
  local dir=$1 allowed=$2 rule=$3 line bad=0
  local -a files
  mapfile -t files < <(sources "$dir")
  ((${#files[@]})) || return 0
  while IFS= read -r line; do
    echo "layering: $line: $rule"
    bad=1
  done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"('"$LAYER_ALTERNATION"')/' "${files[@]}" |
    grep -vE '#[[:space:]]*include[[:space:]]+"('"$allowed"')')
  return $bad
}

check_layering() {
  local -a order
  mapfile -t order < <(layers)
  if ((${#order[@]} == 0)); then
    echo "check_sources: no layers found in src/CMakeLists.txt" >&2
    return 1
  fi
  LAYER_ALTERNATION=$(IFS='|'; echo "${order[*]}")
  local bad=0 i allowed
  for i in "${!order[@]}"; do
    allowed=$(IFS='|'; echo "${order[*]:0:i+1}")
    report_includes "src/${order[$i]}" "($allowed)/" \
      "src/${order[$i]} may include only ${allowed//|/, }" || bad=1
  done
  report_includes server/core 'protocol/' \
    "server/core may include only protocol/ of src/" || bad=1
  report_includes server/posix 'protocol/' \
    "server/posix may include only protocol/ of src/" || bad=1
  # The Windows server writes its log file as the library does (bound,
  # rotation) with the library's log layer.
  report_includes server/win32 '(protocol|log)/' \
    "server/win32 may include only protocol/ and log/ of src/" || bad=1
  report_includes tools 'protocol/wire_words\.h"' \
    "tools/ may include only protocol/wire_words.h of src/" || bad=1
  ((bad == 0)) && echo "layering: ${order[*]}: every include follows the order"
  return $bad
}

# The core builds for every OS: an OS header (<unistd.h>, <windows.h>,
# <sys/socket.h>) or one of another server folder there is a fault.
check_core() {
  local -a files
  mapfile -t files < <(sources server/core)
  if ((${#files[@]} == 0)); then
    echo "core: no sources in server/core" >&2
    return 1
  fi
  local -A own=()
  local file
  for file in "${files[@]}" tools/common/bounded_int.h; do
    own["$(basename "$file")"]=1
  done
  local line bad=0 name
  while IFS= read -r line; do
    name=${line#*#*include*[<\"]}
    name=${name%%[>\"]*}
    case $line in
      *'<'*)
        # Standard C++ headers have no suffix and no directory.
        [[ $name =~ ^[a-z_]+$ || $name == toml++/toml.h ]] && continue
        ;;
      *)
        [[ $name == protocol/* || -n ${own[$name]:-} ]] && continue
        ;;
    esac
    echo "core: $line: server/core may include only standard C++ headers, toml++, protocol/ and its own headers"
    bad=1
  done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include' "${files[@]}")
  ((bad == 0)) && echo "core: ${#files[@]} files include no OS header"
  return $bad
}

check_format() {
  local -a files
  mapfile -t files < <(sources .)
  if ! command -v clang-format >/dev/null; then
    echo "format: clang-format is not installed (Debian package: clang-format)" >&2
    return 1
  fi
  if ! clang-format --dry-run --Werror "${files[@]}"; then
    echo "format: the files above differ from .clang-format; run clang-format -i on them"
    return 1
  fi
  echo "format: ${#files[@]} files follow .clang-format"
}

case ${1:-} in
  layering) check_layering ;;
  core) check_core ;;
  format) check_format ;;
  *)
    echo "usage: check_sources.sh layering|core|format" >&2
    exit 2
    ;;
esac
