#!/usr/bin/env bash
# needed.sh BINARY: fails when the binary needs a shared library other than
# libc, libnl-3 and libnl-genl-3 (and the dynamic loader), or when it calls
# a versioned C++ runtime or libgcc_s symbol. A router's flash has room for
# the program, not for a C++ runtime beside it. Works for every ELF target
# that binutils' readelf reads, so the cross builds use it too.
set -euo pipefail
bin=${1:?usage: needed.sh BINARY}
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[[ -n $needed ]] || { echo "FAIL: $bin has no NEEDED entries (not a dynamic executable?)"; exit 1; }
bad=()
for lib in $needed; do
  case $lib in
    libc.so.*|libnl-3.so.*|libnl-genl-3.so.*) ;;
    ld-linux*.so.*|ld64.so.*|ld.so.*) ;;
    *) bad+=("$lib") ;;
  esac
done
# A symbol bound to a runtime version (GLIBCXX_, CXXABI_, GCC_) means the
# library would be needed again.
runtime_syms=$(readelf --dyn-syms -W "$bin" | awk '$7 == "UND" && $8 ~ /@(GLIBCXX|CXXABI|GCC)_/ {print $8}' | sort -u)
echo "NEEDED: $(echo $needed)"
if ((${#bad[@]})) || [[ -n $runtime_syms ]]; then
  ((${#bad[@]})) && echo "FAIL: libraries beyond libc and libnl: ${bad[*]}"
  [[ -n $runtime_syms ]] && { echo "FAIL: runtime symbols:"; echo "$runtime_syms" | sed 's/^/  /'; }
  exit 1
fi
echo "ok: only libc, libnl-3, libnl-genl-3 and the loader"
