#!/usr/bin/env bash
# The Debian package builds from the tree and holds the programs, the data file, the man pages,
# the unit under /usr, and the maintainer scripts that make the service user and folder.
set -euo pipefail
build=$1
command -v dpkg-deb >/dev/null || { echo "skipped: dpkg-deb is not installed"; exit 77; }
command -v cpack >/dev/null || { echo "skipped: cpack is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/*.deb | head -1)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/corvane-server ./usr/bin/corvane-admin ./usr/bin/corvane-dump \
         ./usr/share/corvane-server/cvserver.dat ./usr/share/man/man1/corvane-server.1 \
         ./usr/share/man/man5/corvane-files.5 ./usr/lib/systemd/system/corvane-server.service; do
  echo "$contents" | grep -q " $f\$" || { echo "not in the package: $f"; echo "$contents"; exit 1; }
done
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || { echo "no $s in the package"; exit 1; }
done
grep -q "adduser --system" "$work/control/postinst"
grep -q "corvane-admin init" "$work/control/postinst"
grep -q "^Depends:.*libsodium" "$work/control/control" || { cat "$work/control/control"; exit 1; }
echo ok
