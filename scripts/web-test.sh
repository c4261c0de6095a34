#!/usr/bin/env bash
# The web client: its packages from the lockfile, its unit tests (node's own runner) and its
# build. Run by scripts/test.sh after the server's tests.
set -euo pipefail
cd "$(dirname "$0")/../web"
npm ci --no-audit --no-fund --loglevel=error
npm test
npm run build
# The browser tests drive Debian's chromium against the Release build of the server
# (scripts/build.sh release) and write screenshots to build/web-shots/.
npm run test:browser
