# SPDX-License-Identifier: MIT
# bench/corpus.sh: the corpora the benchmarks pack and unpack, built from
# files every Debian-like system has. Sourced by bench/run.sh and
# bench/create/run.sh.
#
# Settings, from the environment:
#   BENCH_FILES     how many files the many-files corpus takes (default 20000)
#   BENCH_LARGE_MB  the large corpus's total size (default 264, less when
#                   memory is short)

# Copies the regular files named (NUL-separated) on standard input into $1,
# keeping their paths.
copy_files() {
  mkdir -p "$1"
  tar --null --no-recursion -cf - -T - 2> /dev/null | tar -xf - -C "$1"
}

# Many files: the system's C headers and its packages' documentation.
make_many() {
  find /usr/include /usr/share/doc -type f -readable -print0 2> /dev/null |
    sort -z | sed -z -n "1,${BENCH_FILES:-20000}p" | copy_files "$1"
}

# Large files: two files of half the size budget each (132 MiB by default),
# each the largest shared libraries laid end to end, the last one cut where
# the file is full; no library goes into both, nor twice.
make_large() {
  local budget_mb=${BENCH_LARGE_MB:-264}
  local avail_kb
  avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2> /dev/null || echo 0)
  # The corpus lives in the page cache several times over (tree, three
  # archives, the output of the run).
  if [ "${avail_kb:-0}" -gt 0 ] && [ $((avail_kb / 1024 / 8)) -lt "$budget_mb" ]; then
    budget_mb=$((avail_kb / 1024 / 8))
  fi
  local each=$((budget_mb * 1024 * 1024 / 2)) part=1 filled=0 size path
  local -A seen=()
  mkdir -p "$1"
  while read -r size path; do
    [ $part -le 2 ] || break
    [ -z "${seen[$size]:-}" ] || continue
    seen[$size]=1
    head -c $((each - filled)) "$path" >> "$1/libraries-$part.bin"
    filled=$((filled + size))
    if [ $filled -ge $each ]; then
      part=$((part + 1))
      filled=0
    fi
  done < <(find /usr/lib -type f -name '*.so*' -readable -size +1M -printf '%s %p\n' 2> /dev/null |
    sort -rn)
}
