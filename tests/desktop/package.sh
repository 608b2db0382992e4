#!/bin/bash
# The Debian package made from this build tree: its control fields, files and
# modes, lintian, the desktop entry, an install and a removal in a scratch
# root, and the unpacked client painting its main page.
set -u

source "$(dirname "$0")/common.bash"
: "${QM_BINARY_DIR:?}" "${QM_SOURCE_DIR:?}"

cpack --config "$QM_BINARY_DIR/CPackConfig.cmake" -B "$ROOT/pkg" >"$ROOT/cpack.log" 2>&1 ||
  { cat "$ROOT/cpack.log"; fail "cpack failed"; }
version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$QM_SOURCE_DIR/src/core/settings.h")
DEB="$ROOT/pkg/quillmoth_${version}_amd64.deb"
[ -f "$DEB" ] || fail "no $DEB; cpack made: $(ls "$ROOT/pkg")"

# Control fields: the client's version, the build settings, and what the
# client needs beside its shared libraries.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$QM_BINARY_DIR/CMakeCache.txt"; }
field() { dpkg-deb -f "$DEB" "$1"; }
while IFS='|' read -r name want; do
  got=$(field "$name")
  [ "$got" = "$want" ] || fail "control field $name is \"$got\", expected \"$want\""
done <<EOF
Package|quillmoth
Version|$version
Architecture|amd64
Maintainer|$(cached QM_PACKAGE_MAINTAINER)
Section|$(cached QM_PACKAGE_SECTION)
Homepage|$(cached QM_PACKAGE_HOMEPAGE)
EOF
[ "$(field Description | head -1)" = "$(cached QM_PACKAGE_SUMMARY)" ] || fail "the description's first line is not the summary"
field Depends | tr ',' '\n' | sed 's/^ *//' >"$ROOT/depends.txt"
for need in "nodejs (>= 18.19)" xdg-utils bubblewrap xdg-dbus-proxy; do
  grep -qxF "$need" "$ROOT/depends.txt" || fail "Depends lacks \"$need\": $(field Depends)"
done
# From dpkg-shlibdeps, with the versions of the build machine.
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libc6; do
  awk '{ print $1 }' "$ROOT/depends.txt" | grep -qxF "$lib" || fail "Depends lacks $lib: $(field Depends)"
done

# Every entry of the archive with its mode and owner, nothing more.
expected() {
  local f
  {
    echo "-rwxr-xr-x ./usr/bin/quillmoth"
    echo "-rwxr-xr-x ./usr/libexec/quillmoth/quillmoth"
    echo "lrwxrwxrwx ./usr/libexec/quillmoth/node -> ../../bin/node"
    echo "-rw-r--r-- ./usr/share/applications/com.tesk.qelclient.desktop"
    echo "-rw-r--r-- ./usr/share/doc/quillmoth/changelog.gz"
    echo "-rw-r--r-- ./usr/share/doc/quillmoth/copyright"
    echo "-rw-r--r-- ./usr/share/man/man1/quillmoth.1.gz"
    for size in 16 24 32 48 64 128 256 512; do
      echo "-rw-r--r-- ./usr/share/icons/hicolor/${size}x${size}/apps/com.tesk.qelclient.png"
    done
  } | while read -r mode path rest; do
    echo "$mode $path${rest:+ $rest}"
    f=$path
    while f=$(dirname "$f") && [ "$f" != . ]; do echo "drwxr-xr-x $f/"; done
  done | sort -u
}
dpkg-deb -c "$DEB" | awk '$2 != "root/root" { print "owner " $2 ": " $6 } { print $1, $6 ($7 == "->" ? " -> " $8 : "") }' |
  sort >"$ROOT/contents.txt"
diff <(expected) "$ROOT/contents.txt" >"$ROOT/contents.diff" ||
  { cat "$ROOT/contents.diff"; fail "the package's entries differ from the install layout (< expected, > packaged)"; }

command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup installs it)"
lintian --fail-on error,warning "$DEB" >"$ROOT/lintian.txt" 2>&1 || { cat "$ROOT/lintian.txt"; fail "lintian found faults"; }

UNPACKED="$ROOT/unpacked"
dpkg-deb -x "$DEB" "$UNPACKED" || fail "dpkg-deb -x failed"
ENTRY="$UNPACKED/usr/share/applications/com.tesk.qelclient.desktop"
report=$(desktop-file-validate "$ENTRY" 2>&1) && [ -z "$report" ] || fail "desktop-file-validate: $report"
# The menu starts the packaged launcher and shows the packaged icon.
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$ENTRY")
icon_name=$(sed -n 's/^Icon=//p' "$ENTRY")
[ -n "$exec_name" ] && [ -x "$UNPACKED/usr/bin/$exec_name" ] || fail "Exec=$exec_name is not a program in /usr/bin"
[ -n "$icon_name" ] && [ -f "$UNPACKED/usr/share/icons/hicolor/48x48/apps/$icon_name.png" ] || fail "Icon=$icon_name has no icon"

# Install and remove in a scratch root: dpkg's database there is empty, so
# dependencies are not checked; the files come and go.
DPKG_ROOT="$ROOT/dpkg-root"
mkdir -p "$DPKG_ROOT/var/lib/dpkg/updates" "$DPKG_ROOT/var/lib/dpkg/info"
touch "$DPKG_ROOT/var/lib/dpkg/status"
dpkg_scratch() {
  local run=()
  [ "$(id -u)" -eq 0 ] || run=(fakeroot)
  PATH="$PATH:/usr/sbin:/sbin" "${run[@]}" dpkg --root="$DPKG_ROOT" --log="$ROOT/dpkg-actions.log" \
    --force-not-root --force-depends "$@" >>"$ROOT/dpkg.log" 2>&1 || { cat "$ROOT/dpkg.log"; fail "dpkg $* failed"; }
}
outside_db() { (cd "$DPKG_ROOT" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg*' | sort); }
dpkg_scratch -i "$DEB"
diff <(expected | awk '{ p = $2; sub("/$", "", p); print p }' | sort) <(outside_db) ||
  fail "dpkg -i did not put exactly the package's files in place"
[ "$(readlink "$DPKG_ROOT/usr/libexec/quillmoth/node")" = ../../bin/node ] || fail "node is not a link to /usr/bin/node"
dpkg_scratch -r quillmoth
left=$(outside_db)
[ -z "$left" ] || fail "dpkg -r left files behind: $left"
# With no configuration files, dpkg forgets the package altogether.
status=$(dpkg-query --admindir="$DPKG_ROOT/var/lib/dpkg" -W -f='${db:Status-Status}' quillmoth 2>/dev/null)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "the package is \"$status\" after dpkg -r"

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no DISPLAY, the unpacked client was not started"
  exit 0
fi
BIN="$UNPACKED/usr/bin/quillmoth"
start_client
wait_for 300 page_painted || fail "the unpacked client did not paint its main page"
kill -TERM "$CLIENT"
expect_client_ends_with_0
echo "PASS: $(basename "$DEB") builds, installs, runs and goes away"
