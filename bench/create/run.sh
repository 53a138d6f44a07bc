#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/create/run.sh BUILD_DIR: the packing benchmark.
#
# Copies a tree of real files (the system's C headers and its packages'
# documentation, regular files only) and times, in alternating order and in
# the page cache:
#   pakcreate -6 on all cores   against  tar cf - . | pigz -6 (all cores)
#   pakcreate -6 -j 1           against  zip -q -r -6
#   pakcreate -6 - . > FILE     against  pakcreate -6 FILE . (all cores)
# and compares the archive's size with zip's at the same level, and that of
# pakcreate --best. Then, on the many-files and large-files trees packed
# together, after 1 % of the files changed:
#   pak update --delete (from the archive of the tree before)  against
#   pakcreate -6 of the same tree (target: at most 0.10)
# and checks that the two archives are the same bytes; then pak diff of the
# archives before and after, with checksums against mounting both and
# diff -rq (target: at most 0.05), and without against pakextract of both
# (target: at most 0.5). It prints the median wall time of each, the ratios and,
# for the many-files tree, whether each meets its target; it never fails on
# a ratio. The large files go to zlib in pieces, so there pakcreate -j 1 is
# about as fast as zip and its archive about as large.
#
# Settings, from the environment:
#   BENCH_ROUNDS  rounds (default 5)
#   BENCH_FILES   at most this many files in the tree (default 20000)
#   BENCH_LARGE   also time a tree of a few large files: 1 (default) or 0
#   BENCH_UPDATE  also time pak update: 1 (default) or 0
#   TMPDIR        where the tree and the archives go; removed at the end
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
pakcreate=$build/pakcreate
pak=$build/pak
[ -x "$pakcreate" ] || { echo "bench: $pakcreate is not built" >&2; exit 1; }

# The peers come from Debian's pigz and zip packages.
missing=()
command -v pigz > /dev/null || missing+=(pigz)
command -v zip > /dev/null || missing+=(zip)
if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
  echo "bench: installing ${missing[*]}"
  apt-get install -y -qq "${missing[@]}" > /dev/null 2>&1 ||
    { apt-get update -qq > /dev/null 2>&1 && apt-get install -y -qq "${missing[@]}" > /dev/null 2>&1; } ||
    true
fi
for tool in pigz zip tar; do
  command -v $tool > /dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

rounds=${BENCH_ROUNDS:-5}
cores=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/pakcreate-bench.XXXXXX")
trap 'cd /; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

source "$(dirname "${BASH_SOURCE[0]}")/../corpus.sh"

now() { date +%s.%N; }
calc() { awk "BEGIN {printf \"%.3f\", $*}"; }
median() { sort -n | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# timed NAME COMMAND: runs COMMAND (a shell line, in the tree) once and
# appends its wall time to $results/NAME. What the runs before wrote is
# removed first, off the clock, so that no run pays for freeing another's.
timed() {
  local name=$1 line=$2 start end
  rm -f "$work/out.pak" "$work/out.tgz" "$work/out.zip" "$work/updated.pak"
  rm -rf "$work/x"
  start=$(now)
  (cd "$tree" && bash -c "$line") > /dev/null
  end=$(now)
  calc "$end - $start" >> "$results/$name"
  echo >> "$results/$name"
}

# bench_tree LABEL TARGETS: times the tree $work/LABEL; TARGETS 1 prints the
# verdict on each target.
bench_tree() {
  local label=$1
  targets=$2
  tree=$work/$label
  results=$work/results-$label
  mkdir -p "$results"
  local files bytes
  files=$(find "$tree" -type f | wc -l)
  bytes=$(du -sb "$tree" | awk '{print $1}')
  echo "== $label: $files files, $((bytes / 1024 / 1024)) MiB, $cores cores, $rounds rounds"

  local pak="$pakcreate -q -6 $work/out.pak ."
  local pak1="$pakcreate -q -6 -j 1 $work/out.pak ."
  local tgz="tar cf - . | pigz -6 > $work/out.tgz"
  local zipc="zip -q -r -6 $work/out.zip ."
  # Standard output: the data wait in TMPDIR, then are copied out.
  local paks="$pakcreate -q -6 - . > $work/out.pak"
  # A warm-up round fills the page cache; then the runs alternate.
  timed warm "$pak"
  timed warm "$tgz"
  for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
      timed pak "$pak"; timed tgz "$tgz"; timed pak1 "$pak1"; timed zip "$zipc"; timed paks "$paks"
    else
      timed paks "$paks"; timed zip "$zipc"; timed pak1 "$pak1"; timed tgz "$tgz"; timed pak "$pak"
    fi
  done

  (cd "$tree" && $pakcreate -q -6 "$work/size.pak" . && zip -q -r -6 "$work/size.zip" . &&
    tar cf - . | pigz -6 > "$work/size.tgz")
  local best_start best_end
  best_start=$(now)
  (cd "$tree" && $pakcreate -q --best "$work/best.pak" .)
  best_end=$(now)
  local t_pak t_tgz t_pak1 t_zip t_paks s_pak s_zip s_tgz s_best t_best
  t_pak=$(median < "$results/pak")
  t_tgz=$(median < "$results/tgz")
  t_pak1=$(median < "$results/pak1")
  t_zip=$(median < "$results/zip")
  t_paks=$(median < "$results/paks")
  s_pak=$(stat -c %s "$work/size.pak")
  s_zip=$(stat -c %s "$work/size.zip")
  s_tgz=$(stat -c %s "$work/size.tgz")
  s_best=$(stat -c %s "$work/best.pak")
  t_best=$(calc "$best_end - $best_start")
  rm -f "$work/size.pak" "$work/size.zip" "$work/size.tgz" "$work/best.pak"

  printf '  %-34s %8.3f s\n' "pakcreate -6 (all cores)" "$t_pak"
  printf '  %-34s %8.3f s\n' "tar cf - . | pigz -6" "$t_tgz"
  printf '  %-34s %8.3f s\n' "pakcreate -6 -j 1" "$t_pak1"
  printf '  %-34s %8.3f s\n' "zip -q -r -6" "$t_zip"
  printf '  %-34s %8.3f s\n' "pakcreate -6 - . > FILE" "$t_paks"
  printf '  %-34s %10d bytes\n' "archive: pakcreate -6" "$s_pak"
  printf '  %-34s %10d bytes\n' "archive: zip -6" "$s_zip"
  printf '  %-34s %10d bytes\n' "archive: tar | pigz -6" "$s_tgz"
  printf '  %-34s %10d bytes  (one run, %.3f s)\n' "archive: pakcreate --best" "$s_best" "$t_best"
  if [ "$targets" = 1 ]; then
    echo "  ratios on $cores cores (target in brackets):"
  else
    echo "  ratios on $cores cores (the targets are for the many-files tree):"
  fi
  verdict "pakcreate / tar|pigz, all cores" "$(calc "$t_pak / $t_tgz")" 0.70
  verdict "pakcreate -j 1 / zip" "$(calc "$t_pak1 / $t_zip")" 0.60
  verdict "archive size pakcreate / zip" "$(calc "$s_pak / $s_zip")" 0.97
  verdict "archive size --best / zip" "$(calc "$s_best / $s_zip")" 0.96
  verdict "pakcreate - > FILE / pakcreate FILE" "$(calc "$t_paks / $t_pak")" 1.15
}

# verdict LABEL RATIO TARGET: one line of the ratios and, where $targets is
# 1, whether RATIO is at most TARGET.
verdict() {
  if [ "$targets" != 1 ]; then
    printf '    %-34s %s\n' "$1" "$2"
    return
  fi
  local met
  met=$(awk "BEGIN {print ($2 <= $3) ? \"met\" : \"NOT met\"}")
  printf '    %-34s %s  [<= %s] %s\n' "$1" "$2" "$3" "$met"
}

make_many "$work/many"
bench_tree many 1
if [ "${BENCH_LARGE:-1}" = 1 ]; then
  make_large "$work/large"
  bench_tree large 0
fi

# bench_update: the many-files and large-files trees side by side in one
# tree, packed; then every hundredth file (in path order) gets one byte more,
# and pak update of the archive from before is timed against pakcreate of the
# changed tree, alternating. Each update starts from the same old archive: a
# hard link to it is what pak update replaces, so the old one stays as it
# was and nothing is copied between runs.
bench_update() {
  tree=$work/both
  results=$work/results-update
  mkdir -p "$results" "$tree"
  [ -d "$work/many" ] && mv "$work/many" "$tree/many" || make_many "$tree/many"
  [ -d "$work/large" ] && mv "$work/large" "$tree/large" || make_large "$tree/large"
  local files changed
  files=$(find "$tree" -type f | wc -l)
  (cd "$tree" && $pakcreate -q -6 "$work/before.pak" .)
  (cd "$tree" && find . -type f -print0 | sort -z | awk -v RS='\0' -v ORS='\0' 'NR % 100 == 50' |
    xargs -0 sh -c 'for f; do printf x >> "$f"; done' sh)
  changed=$(find "$tree" -type f -newer "$work/before.pak" | wc -l)
  echo "== update: $files files, $changed changed, $cores cores, $rounds rounds"
  local full="$pakcreate -q -6 $work/out.pak ."
  local update="ln -f $work/before.pak $work/updated.pak && $pak update -q -6 --delete $work/updated.pak ."
  timed warm "$full"
  timed warm "$update"
  for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
      timed full "$full"; timed update "$update"
    else
      timed update "$update"; timed full "$full"
    fi
  done
  (cd "$tree" && $pakcreate -q -6 "$work/out.pak" .)
  local same=no
  cmp -s "$work/out.pak" "$work/updated.pak" && same=yes
  local t_full t_update
  t_full=$(median < "$results/full")
  t_update=$(median < "$results/update")
  printf '  %-34s %8.3f s\n' "pakcreate -6 (all cores)" "$t_full"
  printf '  %-34s %8.3f s\n' "pak update --delete (all cores)" "$t_update"
  echo "  the updated archive is pakcreate's, byte for byte: $same"
  echo "  ratios on $cores cores (target in brackets):"
  targets=1
  verdict "pak update / pakcreate" "$(calc "$t_update / $t_full")" 0.10
}

# bench_diff: pak diff of the archives of the tree before and after
# bench_update's change, which differ in every hundredth file. With the
# metadata block's checksums it is timed against mounting both and running
# diff -rq (where FUSE is there); without them (--no-metadata), against
# pakextract of both into fresh folders.
bench_diff() {
  tree=$work/both
  results=$work/results-diff
  mkdir -p "$results" "$work/old"
  local extractor=$build/pakextract mnt=$work/mnt
  (cd "$tree" && $pakcreate -q -6 "$work/after.pak" . &&
    $pakcreate -q -6 --no-metadata "$work/after0.pak" .)
  (cd "$work/old" && "$extractor" "$work/before.pak" > /dev/null 2>&1 &&
    $pakcreate -q -6 --no-metadata "$work/before0.pak" .)
  rm -rf "$work/old"
  echo "== diff: the archives before and after the update's change, $cores cores, $rounds rounds"
  local sums="$pak diff --stat $work/before.pak $work/after.pak; true"
  local bytes="$pak diff --stat $work/before0.pak $work/after0.pak; true"
  local both="mkdir -p $work/x/a $work/x/b && (cd $work/x/a && $extractor $work/before0.pak) 2>&1 &&
    (cd $work/x/b && $extractor $work/after0.pak) 2>&1"
  local mounted=""
  if "$pak" mount --help > /dev/null 2>&1 && [ -w /dev/fuse ] && command -v fusermount3 > /dev/null; then
    mkdir -p "$mnt/a" "$mnt/b"
    mounted="$pak mount $work/before.pak $mnt/a && $pak mount $work/after.pak $mnt/b &&
      { diff -rq $mnt/a $mnt/b; fusermount3 -u $mnt/a; fusermount3 -u $mnt/b; true; }"
  fi
  timed warm "$sums"
  timed warm "$bytes"
  timed warm "$both"
  for ((r = 0; r < rounds; r++)); do
    timed sums "$sums"
    timed bytes "$bytes"
    timed both "$both"
    [ -n "$mounted" ] && timed mounted "$mounted"
  done
  local t_sums t_bytes t_both t_mounted
  t_sums=$(median < "$results/sums")
  t_bytes=$(median < "$results/bytes")
  t_both=$(median < "$results/both")
  printf '  %-34s %8.3f s\n' "pak diff, checksums" "$t_sums"
  printf '  %-34s %8.3f s\n' "pak diff, no checksums" "$t_bytes"
  printf '  %-34s %8.3f s\n' "pakextract of both" "$t_both"
  if [ -n "$mounted" ]; then
    t_mounted=$(median < "$results/mounted")
    printf '  %-34s %8.3f s\n' "pak mount of both, diff -rq" "$t_mounted"
  fi
  echo "  ratios on $cores cores (target in brackets):"
  targets=1
  [ -n "$mounted" ] && verdict "pak diff / mount and diff -rq" "$(calc "$t_sums / $t_mounted")" 0.05
  verdict "pak diff, no sums / pakextract" "$(calc "$t_bytes / $t_both")" 0.5
}

if [ "${BENCH_UPDATE:-1}" = 1 ] && [ -x "$pak" ]; then
  bench_update
  bench_diff
fi
