#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/mount.sh BUILD_DIR: the benchmark of pak mount, run by `make bench`.
#
# On the many-files corpus: how long a fresh mount takes until it answers
# (pak mount returns once it is ready, then the top is listed), and how long
# `find MOUNTPOINT` takes to list every entry. On the large-files corpus:
# reading every file once through a fresh mount (cat, which opens, checks and
# reads each file) against `pak cat` of the same files to /dev/null; then 4 KiB
# reads at random offsets of the largest file with the kernel's cache of it
# dropped before each, so that the mount serves each from its access points;
# and the mount's peak resident set (VmHWM) against its budget. Prints medians
# of BENCH_ROUNDS rounds (default 5) and whether each target is met. It needs
# /dev/fuse and fusermount3, and skips itself without them.
#
# Settings, from the environment: BENCH_ROUNDS, BENCH_FILES, BENCH_LARGE_MB
# (see bench/corpus.sh), BENCH_CORPORA ("many large"), PAKCREATE (default
# BUILD_DIR/pakcreate), TMPDIR.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
pak=$build/pak
pakcreate=${PAKCREATE:-$build/pakcreate}
extractor=$build/pakextract
timed=$build/bench/timed_run
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for prog in "$pak" "$pakcreate" "$extractor" "$timed"; do
  [ -x "$prog" ] || { echo "bench mount: $prog is not built" >&2; exit 1; }
done
if ! "$pak" mount --help > /dev/null 2>&1; then
  echo "bench mount: this pak has no mount support (libfuse3-dev missing); skipped"
  exit 0
fi
if [ ! -w /dev/fuse ] || ! command -v fusermount3 > /dev/null; then
  echo "bench mount: /dev/fuse or fusermount3 missing; skipped"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pakmount.XXXXXX")
mnt=$work/mnt
mkdir "$mnt"
cleanup() {
  if grep -q " $mnt " /proc/self/mountinfo 2> /dev/null; then fusermount3 -u "$mnt" || true; fi
  cd /
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

source "$here/corpus.sh"
rounds=${BENCH_ROUNDS:-5}
budget_mib=64  # the mount's budget, in src/mount/mount.cpp

reader=$work/mount_read
"${CXX:-c++}" -O2 -std=c++17 -o "$reader" "$here/mount_read.cpp"

calc() { awk "BEGIN {print $*}"; }
median() { sort -n | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN {print (r <= t ? "met" : "NOT met")}'; }
now() { date +%s.%N; }

# The process serving the mount at $mnt.
daemon_pid() {
  local d args
  for d in /proc/[0-9]*; do
    args=$({ tr '\0' ' ' < "$d/cmdline"; } 2> /dev/null) || continue
    case $args in *" mount "*" $mnt ") echo "${d#/proc/}"; return ;; esac
  done
}

mount_it() { "$pak" mount "$1" "$mnt"; }
unmount_it() {
  local pid
  pid=$(daemon_pid)
  fusermount3 -u "$mnt"
  # Bounded wait for the serving process to end.
  local i
  for ((i = 0; i < 1000; i++)); do
    [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 0
    sleep 0.01
  done
  echo "bench mount: the mount process $pid did not end" >&2
  exit 1
}

echo "pak mount benchmark: $(nproc) cores, work folder $work"

bench_many() {

make_many "$work/many"
"$pakcreate" -q "$work/many.pak" "$work/many"
mkdir "$work/many-ref"
(cd "$work/many-ref" && "$extractor" "$work/many.pak" 2> /dev/null)
expected=$(cd "$work/many-ref" && find . | wc -l)
rm -rf "$work/many"
: > "$work/start" && : > "$work/find"
for ((round = 0; round < rounds; round++)); do
  sync
  t0=$(now)
  mount_it "$work/many.pak"
  ls "$mnt" > /dev/null
  t1=$(now)
  calc "$t1 - $t0" >> "$work/start"
  t0=$(now)
  listed=$(cd "$mnt" && find . | wc -l)
  t1=$(now)
  calc "$t1 - $t0" >> "$work/find"
  if [ "$listed" != "$expected" ]; then
    echo "bench mount: find lists $listed entries through the mount, $expected extracted" >&2
    exit 1
  fi
  if [ "$round" = 0 ] && ! diff -r "$work/many-ref" "$mnt" > /dev/null; then
    echo "bench mount: the mount and pakextract disagree on the many-files corpus" >&2
    exit 1
  fi
  unmount_it
done
start=$(median < "$work/start")
find_s=$(median < "$work/find")
printf '\nmany files: %d entries, %d rounds\n' "$expected" "$rounds"
printf '  mount until it answers   %8.3f s   target <= 0.5: %s\n' "$start" "$(verdict "$start" 0.5)"
printf '  find lists every entry   %8.3f s   target <= 0.5: %s\n' "$find_s" "$(verdict "$find_s" 0.5)"
rm -rf "$work/many-ref" "$work/many.pak"
}

bench_large() {

make_large "$work/large"
"$pakcreate" -q "$work/large.pak" "$work/large"
mkdir "$work/large-ref"
(cd "$work/large-ref" && "$extractor" "$work/large.pak" 2> /dev/null)
rm -rf "$work/large"
mapfile -t files < <(cd "$work/large-ref" && find . -type f | sed 's|^\./||' | sort)
largest=$(cd "$work/large-ref" && find . -type f -printf '%s %P\n' | sort -rn | head -1 | cut -d' ' -f2-)
bytes=$(cd "$work/large-ref" && du -sb . | awk '{print $1}')
mounted=()
for f in "${files[@]}"; do mounted+=("$mnt/$f"); done
: > "$work/cat" && : > "$work/pakcat" && : > "$work/random" && : > "$work/hwm"
for ((round = 0; round < rounds; round++)); do
  sync
  # Alternating order, so neither always runs first.
  if ((round % 2 == 0)); then
    "$timed" "$pak" cat "$work/large.pak" "${files[@]}" | awk '{print $1}' >> "$work/pakcat"
  fi
  mount_it "$work/large.pak"
  "$timed" cat "${mounted[@]}" | awk '{print $1}' >> "$work/cat"
  if ((round % 2 == 1)); then
    "$timed" "$pak" cat "$work/large.pak" "${files[@]}" | awk '{print $1}' >> "$work/pakcat"
  fi
  if [ "$round" = 0 ]; then
    for f in "${files[@]}"; do
      cmp -s "$mnt/$f" "$work/large-ref/$f" ||
        { echo "bench mount: $f differs through the mount" >&2; exit 1; }
    done
  fi
  # The largest file was read whole above, so its access points exist.
  "$reader" "$mnt/$largest" "$work/large-ref/$largest" 400 | awk '{print $1}' >> "$work/random"
  pid=$(daemon_pid)
  awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" >> "$work/hwm"
  unmount_it
done
cat_s=$(median < "$work/cat")
pakcat_s=$(median < "$work/pakcat")
random_ms=$(median < "$work/random")
hwm_kib=$(sort -n "$work/hwm" | tail -1)
ratio=$(calc "$cat_s / $pakcat_s")
hwm_mib=$(calc "$hwm_kib / 1024")
printf '\nlarge files: %d files, %.1f MiB, largest %s (%.1f MiB); %d rounds\n' "${#files[@]}" \
  "$(calc "$bytes / 1048576")" "$largest" "$(calc "$(stat -c %s "$work/large-ref/$largest") / 1048576")" \
  "$rounds"
printf '  cat through a fresh mount %8.3f s\n' "$cat_s"
printf '  pak cat to /dev/null      %8.3f s\n' "$pakcat_s"
printf '  mount / pak cat           %8.2f     target <= 1.5: %s\n' "$ratio" "$(verdict "$ratio" 1.5)"
printf '  4 KiB random reads of the largest file: median %.3f ms   target <= 5: %s\n' \
  "$random_ms" "$(verdict "$random_ms" 5)"
printf '  mount peak RSS (VmHWM, highest round) %.1f MiB; budget %d MiB: %s\n' "$hwm_mib" \
  "$budget_mib" "$(verdict "$hwm_mib" "$budget_mib")"
}

for corpus in ${BENCH_CORPORA:-many large}; do
  case $corpus in
    many | large) "bench_$corpus" ;;
    *) echo "bench mount: unknown corpus $corpus" >&2; exit 2 ;;
  esac
done
