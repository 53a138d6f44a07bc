#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/windows.sh BUILD WINDOWS_BUILD: pakextract.exe under Wine against the
# Linux pakextract on the many-files corpus: the same report bytes, the same
# status and the same tree, on one thread and on four. A check, not a timing
# (Wine's speed says nothing of Windows'). Run by hand after `make windows`.
set -euo pipefail
build=$(cd "${1:?usage: bench/windows.sh BUILD WINDOWS_BUILD}" && pwd)
win=$(cd "${2:?usage: bench/windows.sh BUILD WINDOWS_BUILD}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pak-bench-windows-XXXXXX")
export WINEPREFIX=$win/wineprefix WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/corpus.sh"

make_many "$work/tree"
# Paths that differ only in case are one path on Windows, where the last of
# them wins; they are left out, so that the trees can be compared.
(cd "$work/tree" && find . -mindepth 1 | sort -f | uniq -Di | tr '\n' '\0' |
  xargs -0 -r rm -rf)
"$build/pakcreate" -q "$work/many.pak" "$work/tree"
mkdir -p "$WINEPREFIX"
wineserver -p
wine cmd /c exit > /dev/null 2>&1 || true
status=0
for threads in 1 4; do
  mkdir "$work/linux" "$work/windows"
  linux_status=0 windows_status=0
  (cd "$work/linux" && PAKEXTRACT_THREADS=$threads "$build/pakextract" "$work/many.pak" \
    2> "$work/linux.err") || linux_status=$?
  (cd "$work/windows" && PAKEXTRACT_THREADS=$threads wine "$win/pakextract.exe" \
    "$work/many.pak" 2> "$work/windows.err") || windows_status=$?
  files=$(find "$work/linux" -type f | wc -l)
  if [ "$linux_status" != "$windows_status" ]; then
    echo "bench/windows: $threads threads: status $linux_status on Linux, $windows_status under Wine"
    status=1
  elif ! cmp -s "$work/linux.err" "$work/windows.err"; then
    echo "bench/windows: $threads threads: the reports differ"
    status=1
  elif ! diff -r "$work/linux" "$work/windows" > "$work/tree.diff" 2>&1; then
    echo "bench/windows: $threads threads: the trees differ:"
    head -5 "$work/tree.diff"
    status=1
  else
    echo "bench/windows: $threads threads: $files files, the same report, status and tree"
  fi
  rm -rf "$work/linux" "$work/windows"
done
exit $status
