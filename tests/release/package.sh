#!/usr/bin/env bash
# package.sh BUILD_DIR MAINTAINER: builds the Debian package of a release
# build with cpack, checks its metadata and contents, installs it into a
# scratch root with dpkg, runs what it installed, and removes it again.
set -uo pipefail
build=${1:?usage: package.sh BUILD_DIR MAINTAINER}
maintainer=${2:?}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/cv-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fails=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
# check DESC CMD...: PASS or FAIL with CMD's output.
check() {
  local desc=$1 out; shift
  if out=$("$@" 2>&1); then pass "$desc"; else fail "$desc"; [[ -n $out ]] && sed 's/^/    /' <<<"$out"; fi
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"; echo "FAIL: cpack"; exit 1
fi
deb=$(ls "$tmp"/out/*.deb 2>/dev/null | head -1)
[[ -f $deb ]] || { cat "$tmp/cpack.log"; echo "FAIL: no package"; exit 1; }
echo "package: ${deb##*/} ($(stat -c %s "$deb") octets)"
field() { dpkg-deb -f "$deb" "$1"; }
# not_grep ERE TEXT: TEXT has no line matching ERE (shows the ones that do).
not_grep() { ! grep -E "$1" <<<"$2"; }

# --- metadata ---------------------------------------------------------------
check "package name corvane" test "$(field Package)" = corvane
check "architecture of this machine" test "$(field Architecture)" = "$(dpkg --print-architecture)"
check "version 2.0~devel" test "$(field Version)" = 2.0~devel
check "maintainer as configured, Name <address>" \
  bash -c '[[ $1 == "$2" && $1 =~ ^[^\<\>]+\ \<[^@\<\>\ ]+@[^@\<\>\ ]+\>$ ]]' _ "$(field Maintainer)" "$maintainer"
check "section net" test "$(field Section)" = net
check "a description with a summary and a body" \
  bash -c '[[ $(dpkg-deb -f "$1" Description | wc -l) -ge 2 ]]' _ "$deb"
depends=$(field Depends)
echo "Depends: $depends"
for lib in libc6 libnl-3-200 libnl-genl-3-200; do
  check "depends on $lib" grep -qE "(^|, )$lib( |,|$)" <<<"$depends"
done
check "no C++ runtime or libgcc among the dependencies" not_grep 'libstdc\+\+|libgcc' "$depends"

# --- contents ---------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }' >"$tmp/contents"
for f in ./usr/sbin/corvane ./usr/share/man/man8/corvane.8.gz ./usr/share/man/man8/tessaly.8.gz \
         ./usr/share/man/man5/corvane.conf.5.gz ./usr/share/man/man5/tessaly.conf.5.gz \
         ./usr/share/doc/corvane/examples/corvane.conf ./usr/share/doc/corvane/examples/tessaly.conf \
         ./usr/lib/systemd/system/corvane@.service ./usr/lib/systemd/system/tessaly@.service; do
  check "package holds ${f#.}" grep -qxF "$f" "$tmp/contents"
done
check "tessaly is a link to corvane" grep -qxF "./usr/sbin/tessaly -> corvane" "$tmp/contents"
check "nothing outside /usr" not_grep '^\./[^u]|^\./u[^s]' "$(cat "$tmp/contents")"

# --- installed in a scratch root --------------------------------------------
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# The scratch root has no libc package: the host's libraries serve.
if dpkg --root="$root" --force-depends --force-not-root -i "$deb" >"$tmp/dpkg.log" 2>&1; then
  pass "dpkg installs the package in a scratch root"
else
  fail "dpkg installs the package in a scratch root"; sed 's/^/    /' "$tmp/dpkg.log"
fi
st=0; "$root/usr/sbin/corvane" -v 2>"$tmp/v.err" >"$tmp/v.out" || st=$?
check "installed corvane -v: banner on stderr, status 1" \
  bash -c '[[ $1 == 1 && $(head -1 "$2") == "corvane v2.0-devel" ]]' _ "$st" "$tmp/v.err"
st=0; "$root/usr/sbin/tessaly" -v >"$tmp/t.out" 2>&1 || st=$?
check "installed tessaly -v: version line, status 0" \
  bash -c '[[ $1 == 0 && $(cat "$2") == "tessaly v2.0-devel" ]]' _ "$st" "$tmp/t.out"
for m in "$root"/usr/share/man/man*/*.gz; do
  check "manual page ${m##*/} renders without warnings" \
    bash -c 'zcat "$1" | LC_ALL=C.UTF-8 groff -man -ww -z 2>&1 | { ! grep .; }' _ "$m"
done
# The example as shipped has no key, so the access point refuses it for
# that reason alone; with a passphrase it passes the configuration checks.
ex=$root/usr/share/doc/corvane/examples/corvane.conf
"$root/usr/sbin/corvane" "$ex" >"$tmp/ex.out" 2>&1
check "shipped example refused only for its missing key" \
  bash -c 'grep -q "PSK or passphrase is not configured" "$1" && grep -q "^1 errors found" "$1"' _ "$tmp/ex.out"
{ cat "$ex"; echo "wpa_passphrase=example-passphrase"; } >"$tmp/ex.conf"
"$root/usr/sbin/corvane" "$tmp/ex.conf" >"$tmp/ex2.out" 2>&1
check "example with a passphrase passes the configuration checks" not_grep 'errors found|Line [0-9]' "$(cat "$tmp/ex2.out")"
# The station's example as shipped: tessaly reads it to its one network
# without a complaint, then stops at the interface, which does not exist.
tex=$root/usr/share/doc/corvane/examples/tessaly.conf
"$root/usr/sbin/tessaly" -dd -i cvnone0 -c "$tex" -D nl80211 >"$tmp/tex.out" 2>&1
check "shipped station example read to its network, no complaint" \
  bash -c '! grep -E "^Line [0-9]+:|parse configuration" "$1" && grep -qx "ctrl_interface='"'/run/tessaly'"'" "$1" &&
           grep -qx "   id=0 ssid='"'example'"'" "$1"' _ "$tmp/tex.out"
if command -v systemd-analyze >/dev/null; then
  for u in corvane tessaly; do
    # An instance of the template, with the installed binary at its path.
    sed "s|/usr/sbin/|$root/usr/sbin/|" "$root/usr/lib/systemd/system/$u@.service" >"$tmp/$u@wlan0.service"
    check "systemd accepts the $u@ unit" \
      bash -c 'out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$1" 2>&1 | grep -v "sys-subsystem-net-devices\|Failed to prepare filename"); [[ -z $out ]] || { echo "$out"; exit 1; }' _ "$tmp/$u@wlan0.service"
  done
fi
check "dpkg removes it again" dpkg --root="$root" --force-not-root -r corvane
check "no file of the package is left" \
  bash -c '! find "$1/usr" -type f -o -type l | grep .' _ "$root"

echo "$fails check(s) failed"
((fails == 0))
