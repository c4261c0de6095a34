#!/usr/bin/env bash
# Every man page renders without a warning from groff, and no quotation opens inside another
# one that is still open: mdoc's quoting macros take the rest of their line, so two of them on
# one line nest ("admin, "away"") instead of standing side by side.
set -euo pipefail
source=$2
command -v groff >/dev/null || { echo "skipped: groff is not installed"; exit 77; }
status=0
for page in "$source"/man/*.[1-9]; do
  warnings=$(LC_ALL=C.UTF-8 groff -mandoc -Tutf8 -ww -z "$page" 2>&1 || true)
  if [ -n "$warnings" ]; then
    echo "$page: groff warns:"; echo "$warnings"; status=1
  fi
  nested=$(LC_ALL=C.UTF-8 groff -mandoc -Tutf8 -P-cbou "$page" 2>/dev/null |
           grep -E '“[^”]*“|‘[^’]*‘' || true)
  if [ -n "$nested" ]; then
    echo "$page: nested quotations:"; echo "$nested"; status=1
  fi
done
[ "$status" -eq 0 ] && echo ok
exit "$status"
