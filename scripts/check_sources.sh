#!/usr/bin/env bash
# Source checks of the test command, run from the repository:
#   check_sources.sh layering   every `#include "<layer>/..."` in src/<layer>
#                               names its own layer or one below it (the
#                               order of src/CMakeLists.txt, bottom first);
#                               server/ includes only protocol/ of src/, and
#                               tools/ only protocol/wire_words.h.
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

# includes_outside FILES... ALLOWED_REGEX: the src/ includes that do not
# match the allowed pattern.
src_includes() {
  grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"('"$LAYER_ALTERNATION"')/' "$@" 2>/dev/null
}

check_layering() {
  local -a order
  mapfile -t order < <(layers)
  if ((${#order[@]} == 0)); then
    echo "check_sources: no layers found in src/CMakeLists.txt" >&2
    return 1
  fi
  LAYER_ALTERNATION=$(IFS='|'; echo "${order[*]}")
  local bad=0 i allowed line
  for i in "${!order[@]}"; do
    allowed=$(IFS='|'; echo "${order[*]:0:i+1}")
    while IFS= read -r line; do
      [[ -z $line ]] && continue
      echo "layering: $line: src/${order[$i]} may include only ${allowed//|/, }"
      bad=1
    done < <(mapfile -t files < <(sources "src/${order[$i]}")
      ((${#files[@]})) && src_includes "${files[@]}" |
        grep -vE '#[[:space:]]*include[[:space:]]+"('"$allowed"')/')
  done
  while IFS= read -r line; do
    [[ -z $line ]] && continue
    echo "layering: $line: server/ may include only protocol/ of src/"
    bad=1
  done < <(mapfile -t files < <(sources server)
    ((${#files[@]})) && src_includes "${files[@]}" |
      grep -vE '#[[:space:]]*include[[:space:]]+"protocol/')
  while IFS= read -r line; do
    [[ -z $line ]] && continue
    echo "layering: $line: tools/ may include only protocol/wire_words.h of src/"
    bad=1
  done < <(mapfile -t files < <(sources tools)
    ((${#files[@]})) && src_includes "${files[@]}" |
      grep -vE '#[[:space:]]*include[[:space:]]+"protocol/wire_words\.h"')
  ((bad == 0)) && echo "layering: ${order[*]}: every include follows the order"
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
  format) check_format ;;
  *)
    echo "usage: check_sources.sh layering|format" >&2
    exit 2
    ;;
esac
