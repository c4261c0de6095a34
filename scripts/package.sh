#!/usr/bin/env bash
# Builds the Debian package of the server and its tools: build-package/ is a Release build
# configured for /usr, and the package lands in dist/. Install it with
#   sudo apt install ./dist/corvane-server_<version>_<arch>.deb
# which makes the corvane user and /var/lib/corvane-server, sets the folder up once (the admin
# password goes to /root/corvane-server-admin-password) and enables corvane-server.service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null
cmake --build build-package -j "$(nproc)"
mkdir -p dist
(cd build-package && cpack -G DEB -B "$PWD/../dist" >/dev/null)
rm -rf dist/_CPack_Packages
deb=$(ls -t dist/*.deb | head -1)
# The unit must start the program where the package puts it.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/corvane-server.service |
  grep -q '^ExecStart=/usr/bin/corvane-server$'
echo "$deb"
