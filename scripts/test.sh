#!/usr/bin/env bash
# The project's one test command: installs what is missing, then builds and tests
#   1. RelWithDebInfo (g++): every test; then aMorvellan2 installed and used by a host program,
#      once from that build and once built alone with zlib as its only dependency;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer (clang): every test;
#   3. ThreadSanitizer (g++): the tests labelled "concurrency";
#   4. libFuzzer targets (clang): a short run each; benchmarks: one short pass each.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 4)
fuzz_seconds=${FUZZ_SECONDS:-10}

bash scripts/setup.sh

configure_build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DUPDATER_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

step() { printf '\n==== %s ====\n' "$*"; }

step "release build and tests"
configure_build build/rel -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/rel -j "$jobs" --output-on-failure --no-tests=error

step "aMorvellan2 installed: host program through pkg-config, exported names"
fw_prefix=$(mktemp -d)
cmake --install build/rel --prefix "$fw_prefix" --component aMorvellan2 >/dev/null
bash framework/smoke/check.sh "$fw_prefix"
rm -rf "$fw_prefix"

step "aMorvellan2 alone: configured where pkg-config knows zlib only, installed, the same host program"
fw_pc=$(mktemp -d)
cp "$(pkg-config --variable=pcfiledir zlib)/zlib.pc" "$fw_pc/"
PKG_CONFIG_LIBDIR=$fw_pc configure_build build/fw-only -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAMORVELLAN2_ONLY=ON \
  -DUPDATER_TESTS=OFF
fw_prefix=$(mktemp -d)
cmake --install build/fw-only --prefix "$fw_prefix" >/dev/null
bash framework/smoke/check.sh "$fw_prefix"
rm -rf "$fw_prefix" "$fw_pc"

step "address and undefined-behaviour sanitizer build and tests"
CC=clang CXX=clang++ configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZER=address -DUPDATER_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --no-tests=error

step "thread sanitizer build and concurrency tests"
configure_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZER=thread -DUPDATER_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure -L concurrency

if [ -f fuzz/CMakeLists.txt ]; then
  step "fuzz smoke runs (${fuzz_seconds}s each; the sharing server longer, saturating parsers shorter)"
  CC=clang CXX=clang++ configure_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_FUZZ=ON \
    -DUPDATER_TESTS=OFF -DUPDATER_BENCH=OFF
  # The one reader any host on the network can reach runs longest; the discovery reply and
  # link specifier parsers reach all their coverage within seconds.
  fuzz_time() {
    case "$1" in
      fuzz_sharing_server) echo $((fuzz_seconds * 3)) ;;
      fuzz_discovery_reply|fuzz_linkspec) echo $(((fuzz_seconds + 1) / 2)) ;;
      *) echo "$fuzz_seconds" ;;
    esac
  }
  # One input's time limit. A document may expand its macros to 4,194,304 tokens before the
  # tokenizer's bound refuses more, and a tree of that size takes up to half a minute to
  # build under the fuzzers' sanitizers: slow, bounded, and no fault.
  fuzz_input_limit() {
    case "$1" in
      fuzz_fw_xml|fuzz_fw_tokenizer) echo 90 ;;
      *) echo 25 ;;
    esac
  }
  # An undefined-behaviour report fails the run like a crash, and leaves its input here.
  artifacts="$root/build/fuzz/artifacts"
  mkdir -p "$artifacts"
  for target in build/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus=$(mktemp -d)
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    echo "fuzz: $name"
    log=$(mktemp)
    status=0
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$target" -max_total_time="$(fuzz_time "$name")" -timeout="$(fuzz_input_limit "$name")" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
    grep -E '^(Done|stat::peak_rss_mb)|ERROR|SUMMARY|artifact' "$log" || true
    if [ "$status" -ne 0 ]; then
      tail -n 60 "$log"
      echo "fuzz: $name failed ($status); its input is in $artifacts"
      exit 1
    fi
    rm -f "$log"
    rm -rf "$corpus"
  done
fi

if compgen -G "build/rel/bench/bench_*" >/dev/null; then
  step "benchmark smoke runs"
  for b in build/rel/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "bench: $(basename "$b")"
    # A benchmark that could not measure (a reference tool missing, a floor that failed)
    # fails the run rather than passing without a figure.
    "$b" --benchmark_min_time=0.01 || { echo "bench: $(basename "$b") failed"; exit 1; }
  done
fi

step "all checks passed"
