#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/cli.sh BUILD_DIR: times the subcommands of pak against pakextract on
# the many-files corpus (bench/corpus.sh), which `make bench` runs.
#
# Packs the corpus with pakcreate, checks that `pak extract -C` leaves the
# tree pakextract leaves, then times, in alternating order, pakextract in a
# fresh empty folder, `pak list`, `pak test` and `pak extract -C` into a fresh
# folder, and prints the medians and each one's ratio to pakextract. Then
# times `pak cat` of one item of the large-files corpus to /dev/null on
# every CPU, on one (taskset -c 0) and with --verify-first, with the ratios
# to the one-CPU run.
#
# Settings, from the environment:
#   BENCH_ROUNDS   rounds (default 5)
#   BENCH_FILES    files of the corpus (bench/corpus.sh)
#   TMPDIR         where the corpus, archive and output folders go; all of it
#                  is removed at the end
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
extractor=$build/pakextract
pak=$build/pak
pakcreate=$build/pakcreate
timed=$build/bench/timed_run
for prog in "$extractor" "$pak" "$pakcreate" "$timed"; do
  [ -x "$prog" ] || { echo "bench: $prog is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pakclibench.XXXXXX")
trap 'cd /; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

source "$(dirname "${BASH_SOURCE[0]}")/corpus.sh"

results=$work/results
mkdir -p "$results"
calc() { awk "BEGIN {print $*}"; }
median() { sort -n | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
median_of() { awk '{print $'"$2"'}' "$results/$1" | median; }

# run_once NAME COMMAND...: one timed run in a fresh empty folder $work/out,
# appended to $results/NAME as "seconds peak_kib status ...".
run_once() {
  local name=$1
  shift
  sync
  mkdir "$work/out"
  (cd "$work/out" && "$timed" "$@") >> "$results/$name"
  rm -rf "$work/out"
}

tree=$work/tree
archive=$work/many.pak
make_many "$tree"
files=$(find "$tree" -type f | wc -l)
if [ "$files" = 0 ]; then
  echo "bench: no files found for the many-files corpus" >&2
  exit 1
fi
"$pakcreate" -q "$archive" "$tree" > /dev/null
rm -rf "$tree"

# Both give the same tree.
mkdir "$work/ref" "$work/check"
(cd "$work/ref" && "$extractor" "$archive" 2> /dev/null)
"$pak" extract -q -C "$work/check" "$archive"
if ! diff -r "$work/ref" "$work/check" > /dev/null; then
  echo "bench: pak extract and pakextract leave different trees" >&2
  exit 1
fi
rm -rf "$work/ref" "$work/check"

names=(pakextract list test extract)
declare -A cmds=(
  [pakextract]="$extractor $archive"
  [list]="$pak list $archive"
  [test]="$pak test $archive"
  [extract]="$pak extract -q -C $work/out/into $archive"
)
rounds=${BENCH_ROUNDS:-5}
n=${#names[@]}
for ((round = 0; round < rounds; round++)); do
  for ((i = 0; i < n; i++)); do
    name=${names[$(((i + round) % n))]}
    # shellcheck disable=SC2086  # the command is split into words on purpose
    run_once "$name" ${cmds[$name]}
  done
done

printf '\npak on the many-files corpus: %d files, PAK %.1f MiB; %d cores; %d rounds\n' \
  "$files" "$(calc "$(stat -c %s "$archive") / 1048576")" "$(nproc)" "$rounds"
printf '  %-26s %10s %14s %10s\n' command "median s" "peak RSS MiB" "ratio"
declare -A label=(
  [pakextract]="pakextract"
  [list]="pak list"
  [test]="pak test"
  [extract]="pak extract -C"
)
declare -A target=([list]=0.05 [test]=0.5 [extract]=1.0)
base=$(median_of pakextract 1)
for name in "${names[@]}"; do
  wall=$(median_of "$name" 1)
  rss=$(median_of "$name" 2)
  bad=$(awk '$3 != 0' "$results/$name" | wc -l)
  if [ "$name" = pakextract ]; then
    printf '  %-26s %10.3f %14.1f %10s%s\n' "${label[$name]}" "$wall" "$(calc "$rss / 1024")" "-" \
      "$([ "$bad" = 0 ] || echo "   ($bad runs failed)")"
    continue
  fi
  r=$(calc "$wall / $base")
  verdict=$(awk -v r="$r" -v t="${target[$name]}" 'BEGIN {print (r <= t ? "met" : "NOT met")}')
  printf '  %-26s %10.3f %14.1f %10.3f   target <= %s: %s%s\n' "${label[$name]}" "$wall" \
    "$(calc "$rss / 1024")" "$r" "${target[$name]}" "$verdict" \
    "$([ "$bad" = 0 ] || echo "   ($bad runs failed)")"
done

# pak cat of one large item to /dev/null, in one pass on every CPU, against
# the same on one CPU (taskset -c 0) and against --verify-first (decided on
# every CPU, then written): the large-files corpus's first file.
if command -v taskset > /dev/null; then
  large=$work/large
  make_large "$large"
  item=$(cd "$large" && ls | head -n 1)
  "$pakcreate" -q "$work/large.pak" "$large" > /dev/null
  rm -rf "$large"
  cat_cmd="exec '$pak' cat '$work/large.pak' '$item' > /dev/null"
  for ((round = 0; round < rounds; round++)); do
    run_once cat_all sh -c "$cat_cmd"
    run_once cat_one taskset -c 0 sh -c "$cat_cmd"
    run_once cat_verify sh -c "exec '$pak' cat --verify-first '$work/large.pak' '$item' > /dev/null"
  done
  one=$(median_of cat_one 1)
  printf '\npak cat of one large item (%s, %.1f MiB) to /dev/null; %d cores; %d rounds\n' \
    "$item" "$(calc "$(stat -c %s "$work/large.pak") / 1048576")" "$(nproc)" "$rounds"
  printf '  %-26s %10s %14s %10s\n' command "median s" "peak RSS MiB" "ratio"
  for name in cat_one cat_all cat_verify; do
    wall=$(median_of "$name" 1)
    rss=$(median_of "$name" 2)
    r=$(calc "$wall / $one")
    case $name in
      cat_one) what="on one CPU" ;;
      cat_all) what="in one pass" ;;
      cat_verify) what="--verify-first" ;;
    esac
    if [ "$name" = cat_all ]; then
      verdict=$(awk -v r="$r" 'BEGIN {print (r <= 0.12 ? "met" : "NOT met")}')
      printf '  %-26s %10.3f %14.1f %10.3f   target <= 0.12: %s\n' "pak cat $what" "$wall" \
        "$(calc "$rss / 1024")" "$r" "$verdict"
    else
      printf '  %-26s %10.3f %14.1f %10.3f\n' "pak cat $what" "$wall" "$(calc "$rss / 1024")" "$r"
    fi
  done
fi
