#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/python.sh BUILD_DIR: times the Python module (python3 -m pak's
# PakFile) against the tools, by hand, never by `make test`.
#
# On the many-files corpus (bench/corpus.sh): PakFile(a).extractall(dir)
# against pakextract, and zipfile's extractall of the same corpus as a ZIP
# (bench/pak_to_zip) against the module. On the large-files corpus: every
# member read with read() against `pak test`. Runs alternate; prints the
# medians, the ratios and the core count, and beside them the interpreter's
# start on its own and with `import pak`: the fixed part of the module's
# times, which pakextract does not pay.
#
# Settings, from the environment:
#   BENCH_ROUNDS   rounds (default 5)
#   BENCH_FILES, BENCH_LARGE_MB   the corpora (bench/corpus.sh)
#   PYTHON         the Python 3 to run (default /usr/bin/python3, else python3)
#   TMPDIR         where the corpora, archives and output folders go; all of
#                  it is removed at the end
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
to_zip=$build/bench/pak_to_zip
for prog in "$extractor" "$pak" "$pakcreate" "$timed" "$to_zip"; do
  [ -x "$prog" ] || { echo "bench: $prog is not built" >&2; exit 1; }
done
python=${PYTHON:-}
if [ -z "$python" ]; then
  if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; else python=python3; fi
fi
export PYTHONPATH=$build/python${PYTHONPATH:+:$PYTHONPATH}
"$python" -c 'import pak' || { echo "bench: $build/python/pak does not import" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pakpybench.XXXXXX")
trap 'cd /; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

source "$(dirname "${BASH_SOURCE[0]}")/corpus.sh"

results=$work/results
mkdir -p "$results"
calc() { awk "BEGIN {print $*}"; }
median() { sort -n | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
median_of() { awk '{print $1}' "$results/$1" | median; }

# run_once NAME COMMAND...: one timed run in a fresh empty folder $work/out.
run_once() {
  local name=$1
  shift
  sync
  mkdir "$work/out"
  (cd "$work/out" && "$timed" "$@") >> "$results/$name"
  rm -rf "$work/out"
}

many=$work/many.pak
large=$work/large.pak
zip=$work/many.zip
make_many "$work/tree"
files=$(find "$work/tree" -type f | wc -l)
"$pakcreate" -q "$many" "$work/tree" > /dev/null
rm -rf "$work/tree"
make_large "$work/tree"
"$pakcreate" -q "$large" "$work/tree" > /dev/null
rm -rf "$work/tree"
"$to_zip" "$many" "$zip" > /dev/null

# The module leaves the tree pakextract leaves.
mkdir "$work/ref" "$work/check"
(cd "$work/ref" && "$extractor" "$many" 2> /dev/null)
"$python" -c 'import pak, sys; pak.PakFile(sys.argv[1]).extractall(sys.argv[2])' "$many" "$work/check"
if ! diff -r "$work/ref" "$work/check" > /dev/null; then
  echo "bench: PakFile.extractall and pakextract leave different trees" >&2
  exit 1
fi
rm -rf "$work/ref" "$work/check"

extract_py='import pak, sys; pak.PakFile(sys.argv[1]).extractall(".")'
read_py='
import pak, sys
with pak.PakFile(sys.argv[1]) as a:
    for i in a.infolist():
        if not i.is_dir():
            a.read(i)'
zip_py='import zipfile, sys; zipfile.ZipFile(sys.argv[1]).extractall(".")'
names=(pakextract module_extract pak_test module_read zipfile python_start module_import)
run_named() {
  case $1 in
    pakextract) run_once "$1" "$extractor" "$many" ;;
    module_extract) run_once "$1" "$python" -c "$extract_py" "$many" ;;
    pak_test) run_once "$1" "$pak" test "$large" ;;
    module_read) run_once "$1" "$python" -c "$read_py" "$large" ;;
    zipfile) run_once "$1" "$python" -c "$zip_py" "$zip" ;;
    python_start) run_once "$1" "$python" -c pass ;;
    module_import) run_once "$1" "$python" -c 'import pak' ;;
  esac
}
rounds=${BENCH_ROUNDS:-5}
n=${#names[@]}
for ((round = 0; round < rounds; round++)); do
  for ((i = 0; i < n; i++)); do
    run_named "${names[$(((i + round) % n))]}"
  done
done

printf '\nThe Python module: %d files (PAK %.1f MiB, ZIP %.1f MiB), large PAK %.1f MiB; %d cores; %d rounds\n' \
  "$files" "$(calc "$(stat -c %s "$many") / 1048576")" "$(calc "$(stat -c %s "$zip") / 1048576")" \
  "$(calc "$(stat -c %s "$large") / 1048576")" "$(nproc)" "$rounds"
for name in "${names[@]}"; do
  bad=$(awk '$3 != 0' "$results/$name" | wc -l)
  printf '  %-40s %8.3f s%s\n' "$name" "$(median_of "$name")" \
    "$([ "$bad" = 0 ] || echo "   ($bad runs failed)")"
done
# ratio LABEL A B TARGET: A's median over B's, against the target.
ratio() {
  local r
  r=$(calc "$(median_of "$2") / $(median_of "$3")")
  printf '  %-40s %8.3f   target <= %s: %s\n' "$1" "$r" "$4" \
    "$(awk -v r="$r" -v t="$4" 'BEGIN {print (r <= t ? "met" : "NOT met")}')"
}
echo "ratios:"
ratio "PakFile.extractall / pakextract" module_extract pakextract 1.1
ratio "read() of every member / pak test" module_read pak_test 2
ratio "PakFile.extractall / zipfile extractall" module_extract zipfile 0.15
