#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian packages that `make package` built in BUILD/packages:
# tests/package_test.sh BUILD. Each package is unpacked with dpkg-deb -x into
# a root of its own folder and read as installed there: its files, its
# control fields, its copyright and changelog; the packages together hold
# every file that a plain `cmake --install` of BUILD installs, each in one
# package. From a root holding all of them, the programs extract, list and
# create as the build's own programs do, examples/api/pak-list.c builds and
# runs against the shared library (by hand and through pkg-config), against
# the static one and through find_package(pak), and the Python module reads
# an archive. lintian then checks every package: any error or warning
# (an E: or W: line) fails.
set -uo pipefail
build=$(cd "${1:?usage: tests/package_test.sh BUILD}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { echo "FAIL: $*" >&2; failed=$((failed + 1)); }
# check NAME COMMAND...: COMMAND's status decides; its output is shown on a
# failure.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then pass; else fail "$name"; [ -n "$out" ] && printf '%s\n' "$out" >&2; fi
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
packages=(pakextract libpak1 libpak-dev)
if grep -q '^set(CPACK_COMPONENTS_ALL ".*python' "$build/CPackConfig.cmake"; then
  packages+=(python3-pak)
fi

# --- Each package on its own -------------------------------------------------
declare -A deb
for p in "${packages[@]}"; do
  files=("$build"/packages/"${p}_${version}"-*_*.deb)
  if [ ${#files[@]} -ne 1 ] || [ ! -f "${files[0]}" ]; then
    fail "$p: no single ${p}_${version}-*.deb in $build/packages"
    continue
  fi
  deb[$p]=${files[0]}
  mkdir -p "$tmp/roots/$p"
  dpkg-deb -x "${deb[$p]}" "$tmp/roots/$p"
done
if [ ${#deb[@]} -ne ${#packages[@]} ]; then
  echo "$passed passed, $failed failed"
  exit 1
fi
debversion=$(dpkg-deb -f "${deb[pakextract]}" Version)
check "the Debian version is the project's ($version) and a revision" \
  grep -qx "$version-[0-9]*" <<<"$debversion"

# has PACKAGE PATH...: each PATH is in PACKAGE, as a file or a link.
has() {
  local p=$1 path
  shift
  for path in "$@"; do
    if [ -e "$tmp/roots/$p/$path" ] || [ -L "$tmp/roots/$p/$path" ]; then pass; else fail "$p: no $path"; fi
  done
}
# gzip -9n: no name, no time in the header (flags 0, time 0).
gzip_n() {
  gzip -t "$1" && [ "$(od -An -tx1 -j3 -N5 "$1" | tr -d ' ')" = 0000000000 ]
}

libdir=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
has pakextract usr/bin/pakextract usr/bin/pakcreate usr/bin/pak \
  usr/share/doc/pakextract/README.md.gz
for page in pakextract pakcreate pak; do
  has pakextract "usr/share/man/man1/$page.1.gz"
  check "$page.1.gz is gzip -9n" gzip_n "$tmp/roots/pakextract/usr/share/man/man1/$page.1.gz"
  check "$page.1.gz is doc/$page.1" cmp <(gzip -dc "$tmp/roots/pakextract/usr/share/man/man1/$page.1.gz") \
    "$src/doc/$page.1"
done
# hardened FILE: read-only relocations bound at start, stack protection,
# fortified calls (lintian warns of the first alone).
hardened() {
  local segments dynamic symbols
  segments=$(readelf -lW "$1") && dynamic=$(readelf -d "$1") && symbols=$(nm -D "$1") &&
    grep -q GNU_RELRO <<<"$segments" && grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" &&
    grep -q __stack_chk_fail <<<"$symbols" && grep -q '__[a-z_]*_chk@' <<<"$symbols"
}
for exe in pakextract pakcreate pak; do
  check "$exe is built hardened" hardened "$tmp/roots/pakextract/usr/bin/$exe"
done
check "libpak.so.1.0 is built hardened" hardened "$tmp/roots/libpak1/$libdir/libpak.so.1.0"
has libpak1 "$libdir/libpak.so.1.0" "$libdir/libpak.so.1"
check "libpak1: libpak.so.1 links to libpak.so.1.0" \
  test "$(readlink "$tmp/roots/libpak1/$libdir/libpak.so.1")" = libpak.so.1.0
check "libpak1: the library's SONAME is libpak.so.1" \
  grep -q 'SONAME.*\[libpak\.so\.1\]' <(readelf -d "$tmp/roots/libpak1/$libdir/libpak.so.1.0")
check "libpak1: its shlibs file names it" \
  grep -qx "libpak 1 libpak1 (>= $debversion)" <(dpkg-deb -I "${deb[libpak1]}" shlibs)
check "libpak1: the ldconfig trigger" \
  grep -qx "activate-noawait ldconfig" <(dpkg-deb -I "${deb[libpak1]}" triggers)
has libpak-dev usr/include/pak/pak.h usr/include/pak/format.h "$libdir/libpak.a" \
  "$libdir/libpak.so" "$libdir/cmake/pak/pakConfig.cmake" "$libdir/pkgconfig/pak.pc"
check "libpak-dev: libpak.so links to libpak.so.1" \
  test "$(readlink "$tmp/roots/libpak-dev/$libdir/libpak.so")" = libpak.so.1
check "libpak-dev depends on libpak1 (= $debversion)" \
  grep -q "libpak1 (= $debversion)" <(dpkg-deb -f "${deb[libpak-dev]}" Depends)
check "libpak1's dependencies are computed" \
  grep -q 'libc6 (>=' <(dpkg-deb -f "${deb[libpak1]}" Depends)
check "pakextract's dependencies are computed" \
  grep -q 'libc6 (>=' <(dpkg-deb -f "${deb[pakextract]}" Depends)
if [ -n "${deb[python3-pak]:-}" ]; then
  has python3-pak usr/lib/python3/dist-packages/pak/__init__.py
  check "python3-pak depends on libpak1 (= $debversion)" \
    grep -q "libpak1 (= $debversion)" <(dpkg-deb -f "${deb[python3-pak]}" Depends)
  # No bytecode in the package: postinst compiles the sources where they are
  # installed and prerm removes what it made, as Debian's Python packages do.
  check "python3-pak ships no .pyc" \
    bash -c "! find '$tmp/roots/python3-pak' -name '*.pyc' -o -name __pycache__ | grep -q ."
  for script in postinst prerm; do
    check "python3-pak: its $script parses" sh -n <(dpkg-deb -I "${deb[python3-pak]}" $script)
  done
  check "python3-pak: postinst byte-compiles the package" \
    grep -q '^[[:space:]]*py3compile -p python3-pak$' <(dpkg-deb -I "${deb[python3-pak]}" postinst)
  check "python3-pak: prerm removes the bytecode" \
    grep -q '^[[:space:]]*py3clean -p python3-pak$' <(dpkg-deb -I "${deb[python3-pak]}" prerm)
fi

# The copyright file: DEP-5, and LICENSE's text in its License paragraph.
licence_of() {
  sed -n '/^License: MIT$/,$p' "$1" | tail -n +2 | sed -e 's/^ //' -e 's/^\.$//'
}
for p in "${packages[@]}"; do
  doc=$tmp/roots/$p/usr/share/doc/$p
  has "$p" "usr/share/doc/$p/copyright" "usr/share/doc/$p/changelog.Debian.gz" \
    "usr/share/lintian/overrides/$p"
  check "$p: the copyright file is DEP-5" \
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
  check "$p: the copyright file holds LICENSE" \
    cmp <(licence_of "$doc/copyright") <(tail -n +5 "$src/LICENSE")
  check "$p: the copyright file names LICENSE's holder" \
    grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' "$src/LICENSE")" "$doc/copyright"
  check "$p: changelog.Debian.gz is gzip -9n" gzip_n "$doc/changelog.Debian.gz"
  check "$p: the changelog's entry is the package's version" \
    grep -q "^pakextract ($debversion) " <(gzip -dc "$doc/changelog.Debian.gz")
  check "$p: Version is $debversion" test "$(dpkg-deb -f "${deb[$p]}" Version)" = "$debversion"
done

# --- Together they hold the plain install, each file once --------------------
DESTDIR=$tmp/plain cmake --install "$build" >/dev/null
(cd "$tmp/plain" && find . ! -type d | sed 's|^\./||' | sort) >"$tmp/plain.list"
for p in "${packages[@]}"; do
  (cd "$tmp/roots/$p" && find . ! -type d | sed 's|^\./||') |
    grep -v -e '^usr/share/doc/' -e '^usr/share/lintian/' | sed 's|\(/man/man[0-9]/.*\)\.gz$|\1|'
done | sort >"$tmp/packaged.list"
check "each installed file is in one package, and the packages hold no other" \
  diff "$tmp/plain.list" "$tmp/packaged.list"

# --- Installed together: the programs and the API -----------------------------
root=$tmp/root
mkdir -p "$root"
for p in "${packages[@]}"; do dpkg-deb -x "${deb[$p]}" "$root"; done
export LD_LIBRARY_PATH=$root/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

# same NAME PROGRAM ARGS...: the packaged program and the build's, each run in
# a folder of its own, give the same output, status and tree.
same() {
  local name=$1 program=$2 side status
  shift 2
  for side in packaged built; do
    rm -rf "$tmp/$side" && mkdir -p "$tmp/$side/tree"
    if [ $side = packaged ]; then exe=$root/usr/bin/$program; else exe=$build/$program; fi
    (cd "$tmp/$side/tree" && "$exe" "$@" >../out 2>../err; echo $? >../status)
  done
  check "$name: output, status and tree as the build's" \
    diff -r "$tmp/packaged" "$tmp/built"
}
same "pakextract sample.pak" pakextract "$src/examples/sample.pak"
check "pakextract sample.pak gives examples/sample" diff -r "$tmp/packaged/tree" "$src/examples/sample"
same "pak list -l" pak list -l "$src/examples/sample.pak"
same "pak test" pak test "$src/examples/sample.pak"
same "pakcreate" pakcreate -q -j 1 ../made.pak "$src/examples/sample"
check "pakcreate's archive extracts to its tree" \
  bash -c "mkdir '$tmp/made' && cd '$tmp/made' && '$root/usr/bin/pakextract' '$tmp/packaged/made.pak' 2>/dev/null &&
    diff -r '$tmp/made' '$src/examples/sample'"
check "pak --version names the version" grep -qx "pak $version" <("$root/usr/bin/pak" --version 2>&1)
check "pakcreate --version names the version" grep -qx "pakcreate $version" <("$root/usr/bin/pakcreate" --version 2>&1)

# pak-list.c against the packaged library, four ways.
api=$tmp/api
mkdir -p "$api"
"$build/pak" list "$src/examples/sample.pak" >"$api/names" 2>/dev/null
# runs PROGRAM: pak-list on sample.pak lists its paths.
runs() { "$1" "$src/examples/sample.pak" >"$1.out" && diff <(awk '{print $NF}' "$1.out") "$api/names"; }
check "pak-list.c builds against libpak.so" \
  cc -o "$api/shared" "$src/examples/api/pak-list.c" -I"$root/usr/include" -L"$root/$libdir" -lpak
check "pak-list (shared) runs" runs "$api/shared"
check "pak-list (shared) needs libpak.so.1" grep -q 'NEEDED.*\[libpak\.so\.1\]' <(readelf -d "$api/shared")
export PKG_CONFIG_PATH=$root/$libdir/pkgconfig
# shellcheck disable=SC2046
check "pak-list.c builds through pkg-config" \
  cc -o "$api/pc" "$src/examples/api/pak-list.c" $(pkg-config --cflags --libs pak)
check "pak-list (pkg-config) runs" runs "$api/pc"
# shellcheck disable=SC2046
check "pak-list.c builds against libpak.a" \
  cc -o "$api/static" "$src/examples/api/pak-list.c" $(pkg-config --cflags pak) \
    "$root/$libdir/libpak.a" $(pkg-config --static --libs-only-l --libs-only-other pak | sed 's/-lpak\b//')
check "pak-list (static) runs" runs "$api/static"
check "pak-list (static) needs no libpak.so.1" bash -c "d=\$(readelf -d '$api/static') && ! grep -q libpak <<<\"\$d\""
mkdir -p "$api/cmake"
cat >"$api/cmake/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(pak_list_user C)
find_package(pak $version REQUIRED)
add_executable(shared "$src/examples/api/pak-list.c")
target_link_libraries(shared PRIVATE pak::pak)
add_executable(static "$src/examples/api/pak-list.c")
target_link_libraries(static PRIVATE pak::pak_static)
EOF
check "pak-list.c builds through find_package(pak)" bash -c \
  "cmake -S '$api/cmake' -B '$api/cmake/build' -DCMAKE_PREFIX_PATH='$root/usr' -DCMAKE_BUILD_TYPE=Release &&
   cmake --build '$api/cmake/build'"
check "pak-list (pak::pak) runs" runs "$api/cmake/build/shared"
check "pak-list (pak::pak_static) runs" runs "$api/cmake/build/static"
if [ -n "${deb[python3-pak]:-}" ]; then
  # The module finds the packaged library through its own _libpath.py, not
  # through LD_LIBRARY_PATH.
  check "python3-pak reads sample.pak" bash -c \
    "env -u LD_LIBRARY_PATH PYTHONPATH='$root/usr/lib/python3/dist-packages' PYTHONDONTWRITEBYTECODE=1 \
       python3 -c 'import pak, sys; sys.stdout.write(\"\".join(n + \"\n\" for n in pak.PakFile(sys.argv[1]).namelist()))' \
       '$src/examples/sample.pak' | diff - '$api/names'"
fi

# --- lintian ------------------------------------------------------------------
# One run over all of them; each line it prints starts with its severity
# and the package's name.
lintian --fail-on error,warning "${deb[@]}" >"$tmp/lintian" 2>&1
lintian_status=$?
for p in "${packages[@]}"; do
  if grep -q "^[EW]: $p: " "$tmp/lintian"; then
    fail "lintian $p"
    grep "^[EW]: $p: " "$tmp/lintian" >&2
  else
    pass
  fi
done
if [ $lintian_status -eq 0 ]; then pass; else fail "lintian ended with status $lintian_status"; cat "$tmp/lintian" >&2; fi

echo "package_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
