#!/usr/bin/env bash
# The Debian package builds from the tree and holds the programs, the data file, the man pages,
# the unit under /usr, and the maintainer scripts that make the service user and folder.
set -euo pipefail
build=$1
command -v dpkg-deb >/dev/null || { echo "skipped: dpkg-deb is not installed"; exit 77; }
command -v cpack >/dev/null || { echo "skipped: cpack is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The package is made of what the build folder holds, as cmake --install does: with the
# Makefile generator named, cpack would first build the whole folder (its preinstall target)
# in the middle of a test run, over sources being edited and binaries other tests are running.
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" \
  -D CPACK_CMAKE_GENERATOR=Ninja >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/*.deb | head -1)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/corvane-server ./usr/bin/corvane-admin ./usr/bin/corvane-dump \
         ./usr/share/corvane-server/cvserver.dat ./usr/share/man/man1/corvane-server.1.gz \
         ./usr/share/man/man5/corvane-files.5.gz ./usr/lib/systemd/system/corvane-server.service \
         ./usr/share/doc/corvane-server/copyright ./usr/share/doc/corvane-server/README.md \
         ./etc/logrotate.d/corvane-server; do
  echo "$contents" | grep -q " $f\$" || { echo "not in the package: $f"; echo "$contents"; exit 1; }
done
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || { echo "no $s in the package"; exit 1; }
done
grep -q "adduser --system" "$work/control/postinst"
grep -q "corvane-admin init" "$work/control/postinst"
grep -q "^Depends:.*libsodium" "$work/control/control" || { cat "$work/control/control"; exit 1; }
# Sound is loaded at run time when present: a headless server must not need the library.
if grep "^Depends:" "$work/control/control" | grep -q libpulse; then
  echo "libpulse is a dependency:"; cat "$work/control/control"; exit 1
fi
grep -q "^Recommends:.*libpulse0" "$work/control/control" || { cat "$work/control/control"; exit 1; }
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
if readelf -d "$work/root/usr/bin/corvane-server" | grep NEEDED | grep -q libpulse; then
  echo "corvane-server is linked with libpulse"; exit 1
fi
# The unit names the package's program; Files/ is the service's only; purge says what stays.
grep -qx "ExecStart=/usr/bin/corvane-server" "$work/root/usr/lib/systemd/system/corvane-server.service"
grep -q 'chmod 0750 "$folder/Files"' "$work/control/postinst"
grep -q "/var/lib/corvane-server .* is left" "$work/control/postrm"
grep -q "corvane-server-admin-password is left" "$work/control/postrm"
grep -qx "/etc/logrotate.d/corvane-server" "$work/control/conffiles"
grep -q "copytruncate" "$work/root/etc/logrotate.d/corvane-server"
if command -v logrotate >/dev/null; then
  logrotate -d "$work/root/etc/logrotate.d/corvane-server" >/dev/null 2>&1 ||
    { logrotate -d "$work/root/etc/logrotate.d/corvane-server"; exit 1; }
fi
echo ok
