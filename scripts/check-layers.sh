#!/usr/bin/env bash
# Checks the layer order of the #include lines under src/: a unit may include its own folder
# and the folders of lower layers, never a higher layer or a sibling at its own level (two
# handler families, or a family and the tracker, talk only through core/CServer.h). Fails
# with the offending lines; CI runs it before building (scripts/test.sh).
#
# The levels, lowest first. A new folder must be given its level here, or the check fails.
#   support platform net protocol|web files news persistence accounts   the stores and layers
#   core client                                                     server core; the client
#   handlers/<family> transfers tracker console webdoor             families and front end
#   app                                                             which families run
# src/main.cpp wires everything and is not checked.
#
# One header more is fenced in: core/CMyApplication.h, the application itself, may be
# included only by src/core and src/app (and main.cpp and the tests). The families reach the
# server through core/CServer.h and core/CServerModule.h, the console through
# core/COperator.h.
set -euo pipefail
cd "$(dirname "$0")/.."

level_of() {
  case "$1" in
    support) echo 0 ;;
    platform) echo 1 ;;
    net) echo 2 ;;
    protocol | web) echo 3 ;;
    files) echo 4 ;;
    news) echo 5 ;;
    persistence) echo 6 ;;
    accounts) echo 7 ;;
    core | client) echo 8 ;;
    handlers/* | transfers | tracker | console | webdoor) echo 9 ;;
    app) echo 10 ;;
    *) echo "" ;;
  esac
}

status=0
while IFS= read -r file; do
  folder=$(dirname "${file#src/}")
  own=$(level_of "$folder")
  if [ -z "$own" ]; then
    echo "$file: src/$folder has no layer; give it one in scripts/check-layers.sh" >&2
    status=1
    continue
  fi
  while IFS=: read -r line target; do
    dir=$(dirname "$target")
    [ "$dir" = "." ] && continue  # a header beside the unit without its folder
    if [ "$target" = "core/CMyApplication.h" ] && [ "$folder" != core ] && [ "$folder" != app ]; then
      echo "$file:$line: src/$folder includes core/CMyApplication.h; use core/CServer.h or core/COperator.h" >&2
      status=1
      continue
    fi
    [ "$dir" = "$folder" ] && continue
    theirs=$(level_of "$dir")
    if [ -z "$theirs" ]; then
      echo "$file:$line: includes $target from src/$dir, which has no layer" >&2
      status=1
    elif [ "$theirs" -ge "$own" ]; then
      echo "$file:$line: src/$folder (level $own) includes $target (src/$dir, level $theirs)" >&2
      status=1
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1:\2/')
done < <(find src -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$status" -ne 0 ]; then
  echo "layer order broken: see the lines above (the levels are listed in $0)" >&2
fi
exit "$status"
