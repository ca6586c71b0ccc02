#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the benchmarks and prints their figures as Markdown tables:
#   host     Google Benchmark on this machine (NEON through SIMDe): time per
#            frame or per kernel pass, chroma bytes per second, and the ratio
#            to the floor (a memcpy of the same chroma plane)
#   armv7    executed instructions per chroma byte of a 1920x1080 frame, under
#   aarch64  qemu with an instruction-counting plugin (armcost.sh): cnr(), the
#            floor, and every kernel in its NEON and scalar forms; ARMv7 twice,
#            on a core with the divide instruction (cortex-a15) and on one
#            without (cortex-a8), AArch64 on cortex-a53; beside them the
#            modelled cycles of the same frame on several cores (armcycles.py:
#            llvm-mca timing of every hot loop times its exact iteration count)
#   memory   heap peak of a 4000x3000 frame through cnr(): from the geometry,
#            and measured (valgrind massif on the cost driver)
#   python   what the Python package's cnr.denoise costs over the library's
#            cnr() on a 1920x1080 frame (bench/python_overhead.py over a
#            build of the package in build/bench-python)
#   bundle   static armv7 and aarch64 builds of the benchmark and the cost
#            driver, to push to a device (Google Benchmark is built from its
#            Debian sources, fetched once and checked against a pinned hash)
#   jobs     cnrtool denoise of 1080p streams (STREAM_FRAMES frames made from
#            the sample) with --jobs 1 and --jobs 4, a tuning file and
#            --tuning auto: the median wall time of ROUNDS runs of each, their
#            ratio, and whether the outputs are byte for byte the same
#            (release cnrtool; the streams and outputs in BUILD_ROOT/bench-jobs)
#
# Usage: scripts/bench.sh [host|armv7|aarch64|memory|python|bundle|jobs]...
#        (default: host armv7 aarch64 memory)
# Environment: BUILD_ROOT (default build/; builds go to bench-<target>),
#   JOBS (default nproc), MIN_TIME (seconds per benchmark, default 0.5),
#   FILTER (benchmark regex, default all), FRAMES (frames counted, default 2),
#   ARMCOST (the instruction counter, armcost.sh; the ARM counts need it),
#   ARMCYCLES (the cycle model, armcycles.py; default beside armcost.sh),
#   ROUNDS (runs of each jobs configuration, default 5), STREAM_FRAMES (the
#   jobs streams' lengths, default "60 240").
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_root="${BUILD_ROOT:-$root/build}"
jobs="${JOBS:-$(nproc)}"
min_time="${MIN_TIME:-0.5}"
filter="${FILTER:-.}"
frames="${FRAMES:-2}"
armcost="${ARMCOST:-$root/../shared/tools/armcost/armcost.sh}"
armcycles="${ARMCYCLES:-$(dirname "$armcost")/armcycles.py}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(host armv7 aarch64 memory)
rounds="${ROUNDS:-5}"
stream_frames="${STREAM_FRAMES:-60 240}"

deps=(host)
for t in "${targets[@]}"; do
  case "$t" in
    jobs) deps+=(tools) ;;
    *) deps+=(cross bench-cross bench) ;;
  esac
done
"$root/scripts/deps.sh" "${deps[@]}"

toolchain() {
  case "$1" in
    armv7) echo "$root/cmake/toolchains/armv7-linux-gnueabihf.cmake" ;;
    aarch64) echo "$root/cmake/toolchains/aarch64-linux-gnu.cmake" ;;
  esac
}
triple() {
  case "$1" in
    armv7) echo arm-linux-gnueabihf ;;
    aarch64) echo aarch64-linux-gnu ;;
  esac
}

# build TARGET TARGETS...: the benchmark build of TARGET (host, armv7, aarch64).
build() {
  local t="$1"; shift
  local dir="$build_root/bench-$t"
  local args=(-DCNR_BUILD_BENCH=ON -DCNR_BUILD_TESTS=OFF -DCNR_BUILD_TOOLS=OFF)
  [ "$t" = host ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$(toolchain "$t")")
  mkdir -p "$build_root"
  # a changed toolchain file: start from an empty cache (CMake keeps the compiler it found first)
  [ "$t" = host ] || [ ! "$(toolchain "$t")" -nt "$dir/CMakeCache.txt" ] || rm -f "$dir/CMakeCache.txt"
  cmake -S "$root" -B "$dir" "${args[@]}" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs" --target "$@" >"$dir.build.log" 2>&1 || { tail -40 "$dir.build.log"; exit 1; }
}

# callgrind TARGET ARGS...: instructions the host executes in one run of the cost driver.
callgrind() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$build_root/bench-host/bench/cnr_cost" "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : *//p'
}

host() {
  build host cnr_bench cnr_cost
  local csv="$build_root/bench-host/bench.csv"
  echo "## Host: $(uname -m), $(nproc) cores; min time ${min_time} s per benchmark"
  echo
  echo '    '"$build_root/bench-host/bench/cnr_bench --benchmark_min_time=$min_time --benchmark_filter='$filter'"
  echo
  "$build_root/bench-host/bench/cnr_bench" --benchmark_min_time="$min_time" --benchmark_filter="$filter" \
    --benchmark_format=csv 2>/dev/null >"$csv"
  # Columns: name, iterations, real_time, cpu_time, time_unit, bytes_per_second, ...
  awk -F, '
    function ms(t, unit) { return unit == "ns" ? t / 1e6 : unit == "us" ? t / 1e3 : unit == "s" ? t * 1e3 : t }
    NR == 1 { next }
    {
      name = $1; gsub(/"/, "", name); sub(/\/real_time$/, "", name)
      t[name] = ms($3, $5); bps[name] = $6; order[++n] = name
      if (name ~ /^floor\/copy\//) { split(name, p, "/"); floor[p[3]] = $6 }
    }
    function size(name, p, k) {
      if (name ~ /^(floor|frame)\//) { k = split(name, p, "/"); return p[k] }
      return "1920x1080"
    }
    function ratio(name) { return floor[size(name)] > 0 && bps[name] > 0 ? floor[size(name)] / bps[name] : 0 }
    END {
      print "| benchmark | ms | chroma MB/s | x floor |"
      print "| --- | ---: | ---: | ---: |"
      for (i = 1; i <= n; i++) {
        name = order[i]
        if (name ~ /^kernel\//) continue
        printf "| %s | %.3f | %.1f | %.1f |\n", name, t[name], bps[name] / 1e6, ratio(name)
      }
      print ""
      print "Kernels, both stripes of a 1920x1080 frame per pass (x floor: the pass costs that many copies of the 1920x1080 chroma plane):"
      print ""
      print "| kernel | layer | NEON ms | scalar ms | scalar / NEON | NEON x floor |"
      print "| --- | --- | ---: | ---: | ---: | ---: |"
      for (i = 1; i <= n; i++) {
        name = order[i]
        if (name !~ /^kernel\/.*\/neon$/) continue
        split(name, p, "/"); ref = "kernel/" p[2] "/" p[3] "/ref"
        if (ref in t) printf "| %s | %s | %.3f | %.3f | %.2f | %.1f |\n", p[2], p[3], t[name], t[ref], t[ref] / t[name], ratio(name)
        else printf "| %s | %s | %.3f | | | %.1f |\n", p[2], p[3], t[name], ratio(name)
      }
    }' "$csv"
  echo
  local f1 f0 c1 c0
  f1=$(callgrind frame "$frames"); f0=$(callgrind frame 0); c1=$(callgrind copy "$frames"); c0=$(callgrind copy 0)
  echo "Executed instructions of one 1920x1080 frame through cnr() on this machine (callgrind on cnr_cost,"
  echo "(frame $frames - frame 0 - copy $frames + copy 0) / $frames; the filter at level $("$build_root/bench-host/bench/cnr_cost" --level 2>/dev/null || echo '?')):"
  echo
  awk -v d="$(( (f1 - f0) - (c1 - c0) ))" -v n="$frames" -v b=$((1920 * 540)) 'BEGIN {
    print "| run | instructions per frame | per chroma byte |"
    print "| --- | ---: | ---: |"
    printf "| cnr(), two stripes on the pool (its copy of the plane removed) | %d | %.2f |\n", d / n, d / n / b }'
  echo
}

# run TARGET ARGS...: one plain run of TARGET's cost driver (under qemu-user).
run() {
  local t="$1"; shift
  local qemu=qemu-arm-static
  [ "$t" = aarch64 ] && qemu=qemu-aarch64-static
  "$qemu" -L "/usr/$(triple "$t")" "$build_root/bench-$t/bench/cnr_cost" "$@"
}

# insns TARGET ARGS...: executed instructions of one run of the cost driver.
insns() {
  local t="$1"; shift
  local prog="$build_root/bench-$t/bench/cnr_cost"
  local env=()
  [ "$t" = aarch64 ] && env=(QEMU_ARM=qemu-aarch64 CROSS_PREFIX=aarch64-linux-gnu-)
  env "${env[@]}" "$armcost" --cpu "$cpu" "$prog" "$@" | tail -n 1 | sed -n 's/^insns=\([0-9]*\).*/\1/p'
}

# cost TARGET N MODE [ARGS]: instructions of N runs of MODE, set-up removed.
cost() {
  local t="$1" n="$2"; shift 2
  echo $(( $(insns "$t" "$@" "$n") - $(insns "$t" "$@" 0) ))
}

# arm TARGET CPU: the instruction-count tables of TARGET on the emulated CPU.
arm() {
  local t="$1"
  cpu="$2"
  if [ ! -x "$armcost" ]; then
    echo "bench.sh: no instruction counter at $armcost (set ARMCOST); skipping $t" >&2
    return
  fi
  build "$t" cnr_cost
  local bytes=$((1920 * 540))
  local divide=""
  [ "$t" = armv7 ] && { [ "$cpu" = cortex-a8 ] && divide=", no divide instruction" || divide=", divide instruction"; }
  echo "## $t on $cpu$divide: executed instructions per chroma byte, 1920x1080 (chroma plane $bytes bytes)"
  echo
  echo "Counted by armcost.sh ($( [ "$t" = aarch64 ] && echo 'QEMU_ARM=qemu-aarch64, ')--cpu $cpu) on"
  echo "$build_root/bench-$t/bench/cnr_cost (static); each figure is count(N) - count(0) of the same mode."
  echo
  local copy frame stripe
  copy=$(cost "$t" "$frames" copy)
  frame=$(cost "$t" "$frames" frame)
  stripe=$(cost "$t" "$frames" stripe)
  echo "| run | instructions per frame | per chroma byte |"
  echo "| --- | ---: | ---: |"
  awk -v c="$copy" -v f="$frame" -v s="$stripe" -v n="$frames" -v b="$bytes" 'BEGIN {
    printf "| floor: memcpy of the plane | %d | %.2f |\n", c / n, c / n / b
    printf "| cnr(), two stripes on the pool (its copy of the plane removed) | %d | %.2f |\n", (f - c) / n, (f - c) / n / b
    printf "| cnr_function(), second stripe (1920 x 348; per byte of its rows) | %d | %.2f |\n", (s - c) / n, (s - c) / n / (1920 * 348)
  }'
  echo
  echo "Per kernel, both stripes, every layer at which the stripe driver calls it (\`cnr_cost KERNEL[Ref] 1\`):"
  echo
  echo "| kernel | NEON insns | per chroma byte | scalar insns | per chroma byte | scalar / NEON |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: |"
  local k neon ref kernels
  kernels=$(run "$t" --list)  # the kernel table
  for k in $kernels pipeline; do
    neon=$(cost "$t" 1 "$k")
    ref=$(cost "$t" 1 "${k}Ref")
    awk -v k="$k" -v a="$neon" -v r="$ref" -v b="$bytes" \
      'BEGIN { printf "| %s | %d | %.2f | %d | %.2f | %.2f |\n", k, a, a / b, r, r / b, r / a }'
  done
  neon=$(cost "$t" 1 ldmstm)
  awk -v a="$neon" -v b="$bytes" 'BEGIN { printf "| ldmstm (the plane, 32 bytes a call) | %d | %.2f | | | |\n", a, a / b }'
  echo
  echo "Where a frame's instructions go (\`armcost.sh --sym 40 cnr_cost frame N\`, self counts of N = $frames"
  echo "minus N = 0, per frame; memcpy includes the driver's copy of the plane before each frame):"
  echo
  echo "| function | instructions per frame | per chroma byte |"
  echo "| --- | ---: | ---: |"
  local zero="$build_root/bench-$t/sym0-$cpu.tsv" some="$build_root/bench-$t/sym-$cpu.tsv"
  symtab "$t" 0 >"$zero"
  symtab "$t" "$frames" >"$some"
  awk -F '\t' -v n="$frames" -v b="$bytes" '
    NR == FNR { zero[$2] = $1; next }
    { d = ($1 - zero[$2]) / n; if (d >= 1000) printf "%d\t%s\n", d, $2 }' "$zero" "$some" |
    sort -t "$(printf '\t')" -k1,1nr | head -n 12 |
    awk -F '\t' -v b="$bytes" '{ printf "| %s | %d | %.2f |\n", $2, $1, $1 / b }'
  echo
  cycles "$t" "$cpu"
}

# cycles TARGET CPU: the modelled cycles per chroma byte of one frame through
# cnr() on each core model, whole and per function (armcycles.py, with qemu
# emulating CPU), and the innermost loops of the filter.
cycles() {
  local t="$1" cpu="$2" out="$build_root/bench-$t/cycles-$cpu.md"
  if [ ! -f "$armcycles" ]; then
    echo "bench.sh: no cycle model at $armcycles (set ARMCYCLES); skipping the cycle table" >&2
    return
  fi
  ARMCOST="$armcost" /usr/bin/python3 "$armcycles" --loops --qemu-cpu "$cpu" "$build_root/bench-$t" >"$out"
  echo "Modelled cycles (\`armcycles.py --loops --qemu-cpu $cpu\`: every hot loop timed whole by llvm-mca"
  echo "and multiplied by its exact iteration count under qemu, the rest per translation block; no caches,"
  echo "no memory bandwidth; a ranking aid, see armcost's README):"
  echo
  # the model table and the per-function table as printed; of the loops, the filter's
  awk '/^\| llvm-mca model/ { on = 1 } /^Per function/ { on = 1 } /^Innermost loops/ { on = 2 }
       on == 1 { print; next }
       on == 2 && (/^Innermost/ || /^$/ || /^\| (function|---)/ || /^\| filter /) { print }' "$out" |
    cat -s
  echo
}

# symtab TARGET N: "count<TAB>function" of every function of `cnr_cost frame N`.
symtab() {
  local t="$1" env=()
  [ "$t" = aarch64 ] && env=(QEMU_ARM=qemu-aarch64 CROSS_PREFIX=aarch64-linux-gnu-)
  env "${env[@]}" "$armcost" --cpu "$cpu" --sym 40 "$build_root/bench-$t/bench/cnr_cost" frame "$2" |
    awk '$1 == "sym" && $2 ~ /^[0-9]+$/ {
      name = $11; for (i = 12; i <= NF; i++) name = name " " $i
      sub(/\.localalias$/, "", name)
      printf "%s\t%s\n", $2, name }'
}

memory() {
  build host cnr_cost
  local w=4000 h=3000 out="$build_root/bench-host/massif.out"
  local rows=$((h / 2))
  echo "## Heap peak of a ${w}x${h} frame through cnr()"
  echo
  # The stripes and their workspaces' elements, from the library's geometry;
  # a block is its header (25 pointers and 10 16-bit sizes) and 2 bytes an element.
  "$build_root/bench-host/bench/cnr_cost" --size "${w}x${h}" --stripes | awk -v W="$w" '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      first[NR] = v["first"]; rows[NR] = v["rows"]; e[NR] = v["elements"] }
    END {
      a = 25 * 8 + 20 + 2 * e[1]; b = 25 * 8 + 20 + 2 * e[2]
      a32 = 25 * 4 + 20 + 2 * e[1]; b32 = 25 * 4 + 20 + 2 * e[2]
      o = (rows[1] - first[2]) * W; s = 2 * 162  # the rows both stripes read
      print "From the geometry (stripes of " rows[1] " and " rows[2] " rows of " W " bytes, both at work at once):"
      print ""
      print "| item | bytes (64-bit) | bytes (32-bit ARM) |"
      print "| --- | ---: | ---: |"
      printf "| workspace, first stripe | %d | %d |\n", a, a32
      printf "| workspace, second stripe | %d | %d |\n", b, b32
      printf "| overlap copy, %d rows | %d | %d |\n", rows[1] - first[2], o, o
      printf "| filter scratch, one per stripe | %d | %d |\n", s, s
      printf "| total | %d | %d |\n", a + b + o + s, a32 + b32 + o + s
    }'
  echo
  # --fair-sched: valgrind runs one thread at a time; round-robin keeps the two
  # stripes at work together, as on the device.
  valgrind --tool=massif --fair-sched=yes --heap-admin=0 --peak-inaccuracy=0 --massif-out-file="$out" \
    "$build_root/bench-host/bench/cnr_cost" --size "${w}x${h}" frame 1 >/dev/null 2>"$out.log"
  local peak driver
  peak=$(sed -n 's/^mem_heap_B=//p' "$out" | sort -n | tail -n 1)
  driver=$((2 * w * rows))
  echo "Measured: \`valgrind --tool=massif --fair-sched=yes --heap-admin=0 --peak-inaccuracy=0 cnr_cost --size ${w}x${h} frame 1\`"
  echo "(host build): peak heap $peak bytes, of which $driver are the driver's own two planes, so"
  echo "$((peak - driver)) bytes for the library (workspaces, overlap copy, filter scratch, pool and"
  echo "thread records)."
  echo
}

python_overhead() {
  local dir="$build_root/bench-python"
  "$root/scripts/deps.sh" host tools
  mkdir -p "$build_root"
  cmake -S "$root" -B "$dir" -DCNR_BUILD_TESTS=OFF -DCNR_BUILD_TOOLS=ON -DCNR_BUILD_PYTHON=ON \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs" --target cnr_python >"$dir.build.log" 2>&1 || { tail -40 "$dir.build.log"; exit 1; }
  echo "## Python: cnr.denoise over cnr()"
  echo
  echo "    PYTHONPATH=$dir/python/module /usr/bin/python3 bench/python_overhead.py"
  echo
  PYTHONPATH="$dir/python/module" /usr/bin/python3 "$root/bench/python_overhead.py"
  echo
}

# Google Benchmark's sources, as Debian ships them (the same release as the
# host's libbenchmark-dev), checked against a pinned SHA-256 before use.
benchmark_version=1.7.1
benchmark_sha256=6430e4092653380d9dc4ccb45a1e2dc9259d581f4866dc0759713126056bc1d7
benchmark_source() {
  local dir="$build_root/_deps" v="$benchmark_version"
  local tarball="$dir/benchmark_$v.orig.tar.gz"
  if [ ! -f "$dir/benchmark-$v/CMakeLists.txt" ]; then
    mkdir -p "$dir"
    echo "bench.sh: fetching Google Benchmark $v sources from deb.debian.org" >&2
    curl -fsSL -o "$tarball.part" "http://deb.debian.org/debian/pool/main/b/benchmark/benchmark_$v.orig.tar.gz"
    if ! echo "$benchmark_sha256  $tarball.part" | sha256sum -c --quiet - >&2; then
      rm -f "$tarball.part"
      echo "bench.sh: the downloaded Google Benchmark sources do not match their checksum" >&2
      exit 1
    fi
    mv "$tarball.part" "$tarball"
    rm -rf "$dir/benchmark-$v"
    tar -xzf "$tarball" -C "$dir"
  fi
  echo "$dir/benchmark-$v"
}

# Static ARM builds of the benchmark and of the cost driver, each one file to
# push to a device and run as it is.
bundle() {
  local t src
  src="$(benchmark_source)"
  for t in armv7 aarch64; do
    local dir="$build_root/bench-$t-static"
    mkdir -p "$build_root"
    [ ! "$(toolchain "$t")" -nt "$dir/CMakeCache.txt" ] || rm -f "$dir/CMakeCache.txt"
    cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$(toolchain "$t")" -DCNR_BUILD_BENCH=ON \
      -DCNR_BUILD_TESTS=OFF -DCNR_BUILD_TOOLS=OFF -DCNR_BENCHMARK_SOURCE="$src" \
      >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
    cmake --build "$dir" -j "$jobs" --target cnr_bench cnr_cost >"$dir.build.log" 2>&1 ||
      { tail -40 "$dir.build.log"; exit 1; }
    local out="$dir/device"
    rm -rf "$out"; mkdir -p "$out"
    cp "$dir/bench/cnr_bench" "$dir/bench/cnr_cost" "$out/"
    echo "$t: $out (cnr_bench, cnr_cost: static $(triple "$t") executables)"
  done
}

# jobs_bench: cnrtool denoise --jobs 1 against --jobs 4 on 1080p streams.
jobs_bench() {
  local dir="$build_root/bench-jobs"
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCNR_BUILD_TESTS=OFF -DCNR_BUILD_TOOLS=ON \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs" --target cnrtool >"$dir.build.log" 2>&1 || { tail -40 "$dir.build.log"; exit 1; }
  local cnrtool="$dir/tools/cnrtool" frames stream tuning j r
  echo "## cnrtool denoise --jobs: 1920x1080 streams, $(nproc) cores, median of $rounds runs"
  echo
  echo "    $cnrtool denoise -i STREAM -o OUT -W 1920 -H 1080 -t TUNING --jobs 1|4"
  echo
  echo "| frames | tuning | --jobs 1 s | --jobs 4 s | ms per frame, 1 / 4 | --jobs 4 as fast as | outputs |"
  echo "| ---: | --- | ---: | ---: | ---: | ---: | --- |"
  for frames in $stream_frames; do
    stream="$dir/stream$frames.nv21"
    # 1920x1080 frames tiled from the 1280x720 noisy sample, each shifted 8
    # pixels further than the one before.
    [ -f "$stream" ] || /usr/bin/python3 - "$root/samples/dandelions_1280x720.noisy.nv21" "$stream" "$frames" <<'PY'
import sys
src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
W, H, OW, OH = 1280, 720, 1920, 1080
data = open(src, 'rb').read()
planes = [(data[:W * H], H), (data[W * H:], H // 2)]
with open(dst, 'wb') as out:
    for f in range(n):
        shift = 8 * f % W
        for plane, rows in planes:
            frame = bytearray()
            for y in range(OH * rows // H):
                row = plane[(y % rows) * W:(y % rows + 1) * W]
                row = row[shift:] + row[:shift]
                frame += row + row[:OW - W]
            out.write(frame)
PY
    for tuning in "$root/tunings/default.json" auto; do
      declare -A times=()
      for r in $(seq "$rounds"); do
        for j in 1 4; do
          rm -f "$dir/out$j.nv21"
          local start end
          start=$(date +%s%N)
          "$cnrtool" denoise -i "$stream" -o "$dir/out$j.nv21" -W 1920 -H 1080 -t "$tuning" --jobs "$j" 2>/dev/null
          end=$(date +%s%N)
          times[$j]+="$(( (end - start) / 1000 )) "
        done
      done
      local same=identical median1 median4
      cmp -s "$dir/out1.nv21" "$dir/out4.nv21" || same=DIFFERENT
      median1=$(echo "${times[1]}" | tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
      median4=$(echo "${times[4]}" | tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
      awk -v f="$frames" -v t="$(basename "$tuning")" -v a="$median1" -v b="$median4" -v s="$same" 'BEGIN {
        printf "| %d | %s | %.3f | %.3f | %.2f / %.2f | %.2fx | %s |\n", f, t, a / 1e6, b / 1e6, a / 1e3 / f, b / 1e3 / f, a / b, s }'
      unset times
      rm -f "$dir/out1.nv21" "$dir/out4.nv21"
    done
  done
  echo
  echo "Load average after the runs: $(cut -d ' ' -f 1-3 /proc/loadavg)"
  echo
}

for t in "${targets[@]}"; do
  case "$t" in
    jobs) jobs_bench ;;
    host) host ;;
    armv7) arm armv7 cortex-a15; arm armv7 cortex-a8 ;;
    aarch64) arm aarch64 cortex-a53 ;;
    memory) memory ;;
    python) python_overhead ;;
    bundle) bundle ;;
    *) echo "bench.sh: unknown target '$t'" >&2; exit 2 ;;
  esac
done
