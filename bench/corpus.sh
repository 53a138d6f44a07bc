# bench/corpus.sh: the corpora the benchmarks pack and unpack, built from
# files every Debian-like system has. Sourced by bench/run.sh and
# bench/create/run.sh.
#
# Settings, from the environment:
#   BENCH_FILES     how many files the many-files corpus takes (default 20000)
#   BENCH_LARGE_MB  the large corpus's total size (default 256, less when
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

# A few large files: the largest shared libraries, as many of them as fit in
# the size budget, at most four, none a copy of one already taken.
make_large() {
  local budget_mb=${BENCH_LARGE_MB:-256}
  local avail_kb
  avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2> /dev/null || echo 0)
  # The corpus lives in the page cache several times over (tree, three
  # archives, the output), and the extractor holds the largest file twice.
  if [ "${avail_kb:-0}" -gt 0 ] && [ $((avail_kb / 1024 / 8)) -lt "$budget_mb" ]; then
    budget_mb=$((avail_kb / 1024 / 8))
  fi
  local budget=$((budget_mb * 1024 * 1024)) total=0 count=0 size path
  local -A seen=()
  while read -r size path; do
    [ $count -lt 4 ] || break
    [ $((total + size)) -le $budget ] || continue
    [ -z "${seen[$size]:-}" ] || continue
    seen[$size]=1
    total=$((total + size))
    count=$((count + 1))
    printf '%s\0' "$path"
  done < <(find /usr/lib -type f -name '*.so*' -readable -size +1M -printf '%s %p\n' 2> /dev/null |
    sort -rn) | copy_files "$1"
}
