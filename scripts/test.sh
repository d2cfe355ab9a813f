#!/bin/sh
# Installs what is missing, then runs the test phases, all three unless named:
#   normal    builds ./build (scripts/build.sh) and runs every suite through ctest
#   sanitize  builds ./build-asan with clang, AddressSanitizer and UndefinedBehaviorSanitizer
#             and runs the same suites there
#   fuzz      runs every libFuzzer target of ./build-asan for a fixed number of inputs
# usage: scripts/test.sh [normal] [sanitize] [fuzz]
set -eu
cd "$(dirname "$0")/.."
phases=${*:-normal sanitize fuzz}
for p in $phases; do
  case $p in
    normal|sanitize|fuzz) ;;
    *) echo "usage: $0 [normal] [sanitize] [fuzz]" >&2; exit 2 ;;
  esac
done
./scripts/deps.sh

CTEST="ctest --output-on-failure --no-tests=error -j2 --timeout 900"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
# Undefined behaviour stops the process with a stack (-fno-sanitize-recover), so the test fails.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Leaks inside system libraries the desktop application loads (see the file) are not ours.
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export LSAN_OPTIONS
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1

normal() {
  ./scripts/build.sh && (cd build && $CTEST)
}

# One build for both checked phases, the desktop application and its suites included.
build_asan() {
  # A cache made with other settings or another compiler is dropped: CMake would otherwise
  # rebuild it with defaults (no sanitizers) when the compiler differs.
  if [ -f build-asan/CMakeCache.txt ] && ! { grep -q '^QM_SANITIZE:BOOL=ON$' build-asan/CMakeCache.txt &&
      grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14$' build-asan/CMakeCache.txt; }; then
    rm -f build-asan/CMakeCache.txt
  fi
  launcher=""
  command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
    -DCMAKE_CXX_COMPILER=clang++-14 -DQM_SANITIZE=ON -DQM_BUILD_FUZZ=ON -DQM_BUILD_UI=ON -DQM_BUILD_BENCH=OFF \
    $launcher >/dev/null && cmake --build build-asan
}

sanitize() {
  build_asan && $CTEST --test-dir build-asan -LE fuzz
}

fuzz() {
  build_asan && $CTEST --test-dir build-asan -L fuzz
}

failed=""
for p in $phases; do
  start=$(date +%s)
  echo "== test phase $p"
  $p || failed="$failed $p"
  echo "== test phase $p: $(($(date +%s) - start)) s"
done
if [ -n "$failed" ]; then
  echo "== failed test phases:$failed" >&2
  exit 1
fi
