#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/run.sh BUILD_DIR: the extraction benchmark that `make bench` runs.
#
# Builds two corpora from files every Debian-like system has, packs each with
# pakcreate, writes a ZIP holding the PAK's own deflate streams (so that every
# tool inflates the same bytes) and an uncompressed tar of the same tree, then
# times, in alternating order, each tool unpacking into a fresh empty folder:
# pakextract on its default thread count (the processors online) and on one
# thread (PAKEXTRACT_THREADS=1), bsdtar, unzip and 7-Zip, and the floor, which
# is inflating every item into memory (inflate_floor) plus unpacking the tar.
# On the many-files corpus it also times pakextract reading the archive from
# a pipe; on the large-files corpus, pakextract on 2, 4 and 8 threads too
# (the speedup curve), `pak test` against `7zz t` of the ZIP, and `pak cat`
# of one file on all threads against the same on one CPU. It prints medians
# of wall time and peak resident set, pakextract's ratios to the fastest peer
# and to the floor, and a verdict on each target.
#
# Settings, from the environment:
#   BENCH_ROUNDS    rounds per corpus (default 5)
#   BENCH_LARGE_MB  the large corpus's total size, in two files (default 264,
#                   less when memory is short)
#   BENCH_CORPORA   which corpora to run: "many large" (default)
#   PAKCREATE       the packer (default BUILD_DIR/pakcreate)
#   TMPDIR          where the corpora, archives and output folders go; all of
#                   it is removed at the end
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
extractor=$build/pakextract
pak_tool=$build/pak
floor=$build/bench/inflate_floor
to_zip=$build/bench/pak_to_zip
timed=$build/bench/timed_run
pakcreate=${PAKCREATE:-$build/pakcreate}
for prog in "$extractor" "$floor" "$to_zip" "$timed"; do
  [ -x "$prog" ] || { echo "bench: $prog is not built" >&2; exit 1; }
done
if [ -z "${PAKCREATE:-}" ] && [ ! -x "$pakcreate" ]; then
  echo "bench: $pakcreate is not built" >&2
  exit 1
fi

# The peers come from Debian's libarchive-tools, unzip and 7zip packages.
missing=()
command -v bsdtar > /dev/null || missing+=(libarchive-tools)
command -v unzip > /dev/null || missing+=(unzip)
command -v 7zz > /dev/null || missing+=(7zip)
if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
  echo "bench: installing ${missing[*]}"
  apt-get install -y -qq "${missing[@]}" > /dev/null 2>&1 ||
    { apt-get update -qq > /dev/null 2>&1 && apt-get install -y -qq "${missing[@]}" > /dev/null 2>&1; } ||
    true
fi

# pakextract's default is its own choice of thread count.
unset PAKEXTRACT_THREADS

work=$(mktemp -d "${TMPDIR:-/tmp}/pakbench.XXXXXX")
trap 'cd /; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
# pipe.sh ARCHIVE EXTRACTOR: the extractor reading the archive from a pipe.
# shellcheck disable=SC2016  # expanded by the script, not here
printf '%s\n' 'cat "$1" | "$2" /dev/stdin' > "$work/pipe.sh"

# --- Corpora ---------------------------------------------------------------

source "$(dirname "${BASH_SOURCE[0]}")/corpus.sh"

# --- Timing ----------------------------------------------------------------

# run_once NAME COMMAND...: one timed run in a fresh empty folder, appended to
# $results/NAME as "seconds peak_kib status".
run_once() {
  local name=$1
  shift
  sync
  mkdir "$work/out"
  (cd "$work/out" && "$timed" "$@") >> "$results/$name"
  rm -rf "$work/out"
}

calc() { awk "BEGIN {print $*}"; }
median() { sort -n | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
median_of() { awk '{print $'"$2"'}' "$results/$1" | median; }

bench_corpus() {
  local corpus=$1 rounds=$2
  local tree=$work/$corpus/tree pak=$work/$corpus/tree.pak zip=$work/$corpus/tree.zip
  local tarball=$work/$corpus/tree.tar ref=$work/$corpus/ref
  results=$work/$corpus/results
  mkdir -p "$results"

  "make_$corpus" "$tree"
  local files dirs bytes
  files=$(find "$tree" -type f | wc -l)
  if [ "$files" = 0 ]; then
    echo "bench: no files found for the $corpus corpus; skipped" >&2
    rm -rf "${work:?}/$corpus"
    return
  fi
  dirs=$(find "$tree" -type d | wc -l)
  bytes=$(du -sb "$tree" | awk '{print $1}')
  $pakcreate -q "$pak" "$tree" > /dev/null
  "$to_zip" "$pak" "$zip"
  # The tar holds the tree exactly as pakextract lays it out.
  mkdir "$ref"
  (cd "$ref" && "$extractor" "$pak" 2> "$work/$corpus/report.default")
  tar -cf "$tarball" -C "$ref" .
  # Every tool must give back the tree itself, pakextract on any number of
  # threads with the same report.
  if ! diff -r "$tree" "$ref" > /dev/null; then
    echo "bench: pakextract does not give back the $corpus corpus" >&2
    exit 1
  fi
  local check=$work/$corpus/check
  mkdir "$check"
  (cd "$check" && PAKEXTRACT_THREADS=1 "$extractor" "$pak" 2> "$work/$corpus/report.one")
  if ! diff -r "$tree" "$check" > /dev/null; then
    echo "bench: pakextract on one thread does not give back the $corpus corpus" >&2
    exit 1
  fi
  if ! cmp -s "$work/$corpus/report.default" "$work/$corpus/report.one"; then
    echo "bench: pakextract's report on one thread differs from its report on $(nproc)" >&2
    exit 1
  fi
  rm -rf "$check" && mkdir "$check"
  (cd "$check" && unzip -qo "$zip")
  if ! diff -r "$ref" "$check" > /dev/null; then
    echo "bench: unzip and pakextract disagree on the $corpus corpus" >&2
    exit 1
  fi
  rm -rf "$check" "$tree"

  local names=(pakextract pakextract1 bsdtar unzip 7zz inflate_floor tar)
  [ "$corpus" = many ] && names+=(pipe)
  # On the large files, testing and printing one item, which split it among
  # all threads.
  local first=""
  if [ "$corpus" = large ] && [ -x "$pak_tool" ]; then
    # sed, not head: a pipe closed early would fail the pipeline.
    first=$(cd "$ref" && find . -type f | sort | sed -n 1p)
    names+=(pak_test 7zz_t pak_cat pak_cat1 pakextract2 pakextract4 pakextract8)
  fi
  local -A cmds=(
    [pakextract]="$extractor $pak"
    [pakextract1]="env PAKEXTRACT_THREADS=1 $extractor $pak"
    [pakextract2]="env PAKEXTRACT_THREADS=2 $extractor $pak"
    [pakextract4]="env PAKEXTRACT_THREADS=4 $extractor $pak"
    [pakextract8]="env PAKEXTRACT_THREADS=8 $extractor $pak"
    [pipe]="sh $work/pipe.sh $pak $extractor"
    [bsdtar]="bsdtar -xf $zip"
    [unzip]="unzip -qo $zip"
    [7zz]="7zz x -y -mmt1 $zip"
    [inflate_floor]="$floor $pak"
    [tar]="tar -xf $tarball"
    [pak_test]="$pak_tool test $pak"
    [7zz_t]="7zz t $zip"
    [pak_cat]="$pak_tool cat $pak ${first#./}"
    [pak_cat1]="taskset -c 0 $pak_tool cat $pak ${first#./}"
  )
  local available=()
  for name in "${names[@]}"; do
    command -v "${cmds[$name]%% *}" > /dev/null && available+=("$name")
  done

  local round i n=${#available[@]}
  for ((round = 0; round < rounds; round++)); do
    # Each round starts one tool later, so no tool always runs first.
    for ((i = 0; i < n; i++)); do
      local name=${available[$(((i + round) % n))]}
      # shellcheck disable=SC2086  # the command is split into words on purpose
      run_once "$name" ${cmds[$name]}
    done
  done

  printf '\n%s corpus: %d files in %d directories, %.1f MiB; PAK %.1f MiB, ZIP %.1f MiB; %d rounds\n' \
    "$corpus" "$files" "$dirs" "$(calc "$bytes / 1048576")" \
    "$(calc "$(stat -c %s "$pak") / 1048576")" \
    "$(calc "$(stat -c %s "$zip") / 1048576")" "$rounds"
  printf '  %-26s %10s %14s\n' tool "median s" "peak RSS MiB"
  local -A label=(
    [pakextract]="pakextract, $(nproc) threads"
    [pakextract1]="pakextract, 1 thread"
    [pakextract2]="pakextract, 2 threads"
    [pakextract4]="pakextract, 4 threads"
    [pakextract8]="pakextract, 8 threads"
    [pipe]="cat | pakextract /dev/stdin"
    [bsdtar]="bsdtar -xf"
    [unzip]="unzip -qo"
    [7zz]="7zz x -mmt1"
    [inflate_floor]="floor: inflate only"
    [tar]="floor: tar -xf (no inflate)"
    [pak_test]="pak test, $(nproc) threads"
    [7zz_t]="7zz t"
    [pak_cat]="pak cat FILE, $(nproc) threads"
    [pak_cat1]="pak cat FILE, one CPU"
  )
  local -A wall rss
  for name in "${available[@]}"; do
    wall[$name]=$(median_of "$name" 1)
    rss[$name]=$(median_of "$name" 2)
    local bad
    bad=$(awk '$3 != 0' "$results/$name" | wc -l)
    printf '  %-26s %10.3f %14.1f%s\n' "${label[$name]}" "${wall[$name]}" \
      "$(calc "${rss[$name]} / 1024")" \
      "$([ "$bad" = 0 ] || echo "   ($bad runs failed)")"
  done

  local fastest="" peer
  for peer in bsdtar unzip 7zz; do
    [ -n "${wall[$peer]:-}" ] || continue
    if [ -z "$fastest" ] || awk -v a="${wall[$peer]}" -v b="${wall[$fastest]}" 'BEGIN {exit !(a < b)}'; then
      fastest=$peer
    fi
  done
  verdict() { awk -v r="$1" -v t="$2" 'BEGIN {print (r <= t ? "met" : "NOT met")}'; }
  # ratio LABEL NUMERATOR DENOMINATOR TARGET
  ratio() {
    local r
    r=$(calc "$2 / $3")
    printf '  %-50s %6.2f   target <= %s: %s\n' "$1" "$r" "$4" "$(verdict "$r" "$4")"
  }
  local t_many t_one t_floor m_many m_one=24
  if [ "$corpus" = many ]; then
    t_many=0.12 t_one=0.60 t_floor=1.00 m_many=24
  else
    t_many=0.20 t_one=0.70 t_floor=0.95 m_many=96
  fi
  if [ -n "$fastest" ]; then
    ratio "$(nproc) threads / fastest peer (${label[$fastest]})" "${wall[pakextract]}" "${wall[$fastest]}" "$t_many"
    ratio "1 thread / fastest peer (${label[$fastest]})" "${wall[pakextract1]}" "${wall[$fastest]}" "$t_one"
  fi
  if [ -n "${wall[tar]:-}" ]; then
    local f
    f=$(calc "${wall[inflate_floor]} + ${wall[tar]}")
    ratio "1 thread / floor (inflate + tar = $(printf %.3f "$f") s)" "${wall[pakextract1]}" "$f" "$t_floor"
  fi
  if [ -n "${wall[pipe]:-}" ]; then
    # A run that failed says nothing about the time; the line says so.
    local bad label_pipe
    label_pipe="from a pipe / from the file, $(nproc) threads"
    bad=$(awk '$3 != 0' "$results/pipe" | wc -l)
    if [ "$bad" = 0 ]; then
      ratio "$label_pipe" "${wall[pipe]}" "${wall[pakextract]}" 1.1
    else
      printf '  %-50s %6s   target <= 1.1: NOT met (%d runs failed)\n' "$label_pipe" - "$bad"
    fi
  fi
  if [ -n "${wall[pak_test]:-}" ] && [ -n "${wall[7zz_t]:-}" ]; then
    ratio "pak test / 7zz t of the ZIP" "${wall[pak_test]}" "${wall[7zz_t]}" 0.15
  fi
  if [ -n "${wall[pak_cat]:-}" ] && [ -n "${wall[pak_cat1]:-}" ]; then
    ratio "pak cat FILE, $(nproc) threads / one CPU" "${wall[pak_cat]}" "${wall[pak_cat1]}" 0.25
  fi
  if [ -n "${wall[pakextract8]:-}" ]; then
    printf '  %-50s' "wall time vs. 1 thread, at 2, 4, 8, $(nproc) threads"
    for name in pakextract2 pakextract4 pakextract8 pakextract; do
      printf ' %5.2f' "$(calc "${wall[$name]} / ${wall[pakextract1]}")"
    done
    printf '\n'
  fi
  if [ "$corpus" = large ]; then
    # A page of the run's memory is faulted in once: the minor faults of a
    # run against the 4 KiB pages of its peak.
    local faults
    faults=$(median_of pakextract 6)
    ratio "minor faults / 4 KiB pages of peak, $(nproc) threads" "$faults" "$(calc "${rss[pakextract]} / 4")" 1.2
    # The parallel inflater's CPU time against one thread's, and the share
    # of its output decoded as 16-bit symbols (chunks decoded ahead).
    if [ -x "$build/bench/parallel_share" ]; then
      "$build/bench/parallel_share" "$pak" 1 "$(nproc)" | awk -v n="$(nproc)" '
        $1 == n {printf "  %-50s %6.2f\n  %-50s %6.2f\n", "parallel inflater: CPU time, " n " threads / 1", $4, "  share of its output decoded as 16-bit symbols", $5}'
    fi
  fi
  # On one thread memory does not depend on the sizes of the items; on
  # several, a large item's chunks in flight take room as well.
  local name m t
  for name in pakextract pakextract1; do
    m=$(calc "${rss[$name]} / 1024")
    t=$([ "$name" = pakextract ] && echo "$m_many" || echo "$m_one")
    printf '  %-50s %6.1f   target <= %s MiB: %s\n' "peak RSS, ${label[$name]}" "$m" "$t" "$(verdict "$m" "$t")"
  done
  rm -rf "${work:?}/$corpus"
}

echo "pakextract benchmark: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), work folder $work"
for corpus in ${BENCH_CORPORA:-many large}; do
  case $corpus in
    many) bench_corpus many "${BENCH_ROUNDS:-5}" ;;
    large) bench_corpus large "${BENCH_ROUNDS:-5}" ;;
    *) echo "bench: unknown corpus $corpus" >&2; exit 2 ;;
  esac
done
