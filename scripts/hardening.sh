#!/usr/bin/env bash
# Hardening checks: the whole test suite under ASan+UBSan and under TSan, a
# short libFuzzer run of every fuzz target (after replaying its corpus and
# regression inputs), clang-tidy and cppcheck. Any sanitizer report, fuzz
# crash or static finding fails the run.
#
# Usage: scripts/hardening.sh [step...]
#   steps: asan tsan fuzz tidy cppcheck (default: all, in that order)
# Environment: JOBS (default nproc), FUZZ_SECONDS of one core per target (default 60),
#   FRELVO_CRASH_DIR, where fuzz crash inputs are kept (default /tmp/frelvo-crashes),
#   BUILD, the main build directory whose compile_commands.json the static
#   checks read (default build; configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}
main_build=${BUILD:-build}
steps=("$@")
if ((${#steps[@]} == 0)); then
  steps=(asan tsan fuzz tidy cppcheck)
fi

note() { printf '== hardening: %s\n' "$*"; }
die() {
  printf '== hardening FAILED: %s\n' "$*" >&2
  exit 1
}
elapsed() { printf '%ds' $((SECONDS - $1)); }

scripts/deps.sh clang libclang-rt-14-dev clang-tidy cppcheck python3

# Sanitizer reports go to files as well as failing the process, so a report
# from a frelvo binary that a test starts and kills still fails the run.
reports=$(mktemp -d /tmp/frelvo-hardening-XXXXXX)
# Scratch files of the fuzz targets, on tmpfs where there is one.
fuzz_tmp=$(mktemp -d /dev/shm/frelvo-fuzz-XXXXXX 2>/dev/null || mktemp -d /tmp/frelvo-fuzz-XXXXXX)
export FRELVO_FUZZ_TMPDIR=$fuzz_tmp
# A lowered vm.mmap_rnd_bits (for TSan) is put back however the run ends.
restore_rnd_bits=
cleanup() {
  if [[ -n $restore_rnd_bits ]]; then
    if echo "$restore_rnd_bits" 2>/dev/null >/proc/sys/vm/mmap_rnd_bits; then
      note "vm.mmap_rnd_bits restored to $restore_rnd_bits"
    else
      note "vm.mmap_rnd_bits could not be restored to $restore_rnd_bits" >&2
    fi
  fi
  rm -rf "$reports" "$fuzz_tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

check_reports() {
  local what=$1
  if compgen -G "$reports/$what.*" >/dev/null; then
    for f in "$reports/$what".*; do
      printf -- '--- %s\n' "$f" >&2
      head -c 20000 "$f" >&2
    done
    die "$what reported errors (above)"
  fi
}

# The sanitizer and fuzz trees are built at -O1 with line tables only (-g1):
# what their reports need (stack traces with file and line), at less than half
# the compile time of -O2 -g under ASan. The main build still runs the suite at -O2.
sanitizer_flags="-O1 -g1 -DNDEBUG"
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DFRELVO_WERROR=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitizer_flags" "$@" >/dev/null
}

step_asan() {
  local t0=$SECONDS
  note "ASan+UBSan build (build-asan)"
  # GCC's ASan instrumentation gives false maybe-uninitialized warnings inside
  # libstdc++'s <regex>; every other warning still fails the build.
  # UBSan's checks are GCC's -fsanitize=undefined less "unreachable": toml++ 3.3
  # reaches a __builtin_unreachable of its own on some syntax errors (see
  # fuzz/ubsan-ignorelist.txt), GCC cannot leave out one header, and frelvo's
  # own code has no unreachable marks to check.
  local ubsan=shift,integer-divide-by-zero,vla-bound,null,return,signed-integer-overflow
  ubsan+=,bounds,alignment,object-size,nonnull-attribute,returns-nonnull-attribute,bool,enum
  ubsan+=,vptr,pointer-overflow,builtin
  configure build-asan -DFRELVO_SANITIZE=address,$ubsan -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized
  cmake --build build-asan -j "$jobs"
  note "tests under ASan+UBSan"
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan" \
    LSAN_OPTIONS="log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/asan" \
    FRELVO_SANITIZED=address \
    JOBS=$jobs scripts/test.sh build-asan || {
    check_reports asan
    die "tests failed under ASan+UBSan"
  }
  check_reports asan
  note "ASan+UBSan done in $(elapsed "$t0")"
}

# TSan maps its shadow at fixed addresses; with more than 28 bits of mmap
# randomisation the kernel can place the binary where the shadow must go.
tsan_runner=()
prepare_tsan() {
  local bits
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
  if ((bits > 28)); then
    if echo 28 2>/dev/null >/proc/sys/vm/mmap_rnd_bits; then
      restore_rnd_bits=$bits
      note "vm.mmap_rnd_bits lowered from $bits to 28 for TSan (restored at the end)"
    else
      note "vm.mmap_rnd_bits is $bits and read-only: running TSan without address randomisation"
      tsan_runner=(setarch "$(uname -m)" -R)
    fi
  fi
}

step_tsan() {
  local t0=$SECONDS
  prepare_tsan
  note "TSan build (build-tsan)"
  configure build-tsan -DFRELVO_SANITIZE=thread
  cmake --build build-tsan -j "$jobs"
  note "tests under TSan"
  # A program that gets held sockets is started with vfork, which TSan turns
  # into a fork of the tool while other threads run (the SIGTERM thread is
  # there from the first start on). The child only execs: let it.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:die_after_fork=0:log_path=$reports/tsan" \
    FRELVO_SANITIZED=thread \
    JOBS=$jobs "${tsan_runner[@]}" scripts/test.sh build-tsan || {
    check_reports tsan
    die "tests failed under TSan"
  }
  check_reports tsan
  note "TSan done in $(elapsed "$t0")"
}

step_fuzz() {
  local t0=$SECONDS
  note "fuzz build (build-fuzz, clang)"
  # The libraries get coverage counters (fuzzer-no-link) and the targets
  # libFuzzer's main. No -Werror: clang's warnings are not the point here, and
  # the main build already holds every file to GCC's.
  # fuzz/ubsan-ignorelist.txt names the third-party faults left out, with why.
  CXX=clang++ cmake -S "$root" -B build-fuzz -DFRELVO_FUZZ=ON -DFRELVO_SANITIZE=address,undefined \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitizer_flags" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fsanitize-ignorelist=$root/fuzz/ubsan-ignorelist.txt" \
    >/dev/null
  local targets=()
  for src in fuzz/*_fuzz.cc; do
    targets+=("$(basename "$src" .cc)")
  done
  cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"

  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  note "replaying corpora and regression inputs"
  ctest --test-dir build-fuzz -R '^fuzz_replay_' --output-on-failure -j "$jobs" ||
    die "a corpus or regression input fails"

  # Crash inputs outlive the run, outside the checkout, so no run leaves the tree dirty.
  local crash_dir=${FRELVO_CRASH_DIR:-${TMPDIR:-/tmp}/frelvo-crashes}
  # Every target gets about fuzz_seconds of one core, however many cores there
  # are: with more targets than jobs they share the cores for proportionally longer.
  local run_seconds=$fuzz_seconds
  if ((${#targets[@]} > jobs)); then
    run_seconds=$(((fuzz_seconds * ${#targets[@]} + jobs - 1) / jobs))
  fi
  note "fuzzing ${#targets[@]} targets in parallel for ${run_seconds}s on $jobs cores (crash inputs go to $crash_dir)"
  local work="$reports/fuzz" pids=() failed=0
  mkdir -p "$work"
  for t in "${targets[@]}"; do
    local name=${t%_fuzz}
    mkdir -p "$work/$name/corpus" "$work/$name/crash"
    local dict=()
    if [[ -f fuzz/$name.dict ]]; then
      dict=(-dict="fuzz/$name.dict")
    fi
    # New inputs go to the scratch corpus; the seed corpus stays as committed.
    build-fuzz/fuzz/"$t" -max_total_time="$run_seconds" -max_len=4096 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$name/crash/" \
      "${dict[@]}" "$work/$name/corpus" "fuzz/corpus/$name" >"$work/$name/log" 2>&1 &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    local t=${targets[$i]} name=${targets[$i]%_fuzz}
    if ! wait "${pids[$i]}"; then
      failed=1
      printf -- '--- %s\n' "$t" >&2
      tail -n 60 "$work/$name/log" >&2
      for a in "$work/$name/crash/"*; do
        [[ -e $a ]] || continue
        mkdir -p "$crash_dir/$name"
        cp "$a" "$crash_dir/$name/"
        printf 'crash input kept as %s\n' "$crash_dir/$name/$(basename "$a")" >&2
      done
    fi
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/log")
    note "$t: ${runs:-?} executions in ${run_seconds}s"
  done
  ((failed == 0)) || die "fuzzing found crashes: inputs in $crash_dir (copy one into fuzz/regressions/NAME/ to replay it in every run)"
  note "fuzzing done in $(elapsed "$t0")"
}

# The compile database of the production sources: tests, the e2e harness and
# fuzz drivers are left out (gtest's macros drown the findings in noise), and a
# file compiled twice (once more for the packaged binary) is checked once.
source_db() {
  if [[ ! -f $main_build/compile_commands.json ]]; then
    cmake -S "$root" -B "$main_build" >/dev/null
  fi
  local db="$reports/db"
  mkdir -p "$db"
  python3 - "$main_build/compile_commands.json" "$db/compile_commands.json" <<'EOF'
import json, sys
entries = json.load(open(sys.argv[1]))
keep, seen = [], set()
for e in entries:
    f = e["file"]
    if f.endswith("_test.cc") or "/tests/" in f or "/fuzz/" in f or f in seen:
        continue
    seen.add(f)
    keep.append(e)
json.dump(keep, open(sys.argv[2], "w"), indent=1)
EOF
  printf '%s\n' "$db"
}

step_tidy() {
  local t0=$SECONDS db out
  note "clang-tidy (.clang-tidy)"
  db=$(source_db)
  out="$reports/tidy.log"
  # run-clang-tidy exits non-zero when any file has a finding (WarningsAsErrors).
  if ! run-clang-tidy -p "$db" -j "$jobs" -quiet >"$out" 2>&1; then
    grep -E 'error:|warning:' "$out" >&2 || tail -n 40 "$out" >&2
    die "clang-tidy findings (above)"
  fi
  note "clang-tidy clean on $(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$db/compile_commands.json") files in $(elapsed "$t0")"
}

step_cppcheck() {
  local t0=$SECONDS db
  note "cppcheck"
  db=$(source_db)
  cppcheck --project="$db/compile_commands.json" -j "$jobs" --std=c++20 --language=c++ \
    --enable=warning,performance,portability --inline-suppr --error-exitcode=1 -q \
    --suppressions-list=scripts/cppcheck-suppressions.txt --suppress='*:/usr/include/*' ||
    die "cppcheck findings (above)"
  note "cppcheck clean in $(elapsed "$t0")"
}

total=$SECONDS
for s in "${steps[@]}"; do
  case $s in
    asan | tsan | fuzz | tidy | cppcheck) "step_$s" ;;
    *) die "unknown step $s (asan tsan fuzz tidy cppcheck)" ;;
  esac
done
note "all of ${steps[*]} passed in $(elapsed "$total")"
