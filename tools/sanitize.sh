#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# (every report fatal, libstdc++ assertions on) and runs the whole test suite
# against that build, with the sanitizer runtimes preloaded into Python.
#
#   tools/sanitize.sh [pytest arguments...]
#
# A clean run ends with pytest's summary and no sanitizer report; the first
# report aborts the run with a non-zero status. VARLIND_FUZZ_EXAMPLES raises
# the fuzz tests' budget (e.g. VARLIND_FUZZ_EXAMPLES=2000 tools/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/sanitize
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -D_GLIBCXX_ASSERTIONS -fno-omit-frame-pointer -g"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build"

cxx="${CXX:-g++}"
preload="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)"

# Python itself is not instrumented and keeps memory until exit, so leak
# checking is off; everything else is fatal.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export VARLIND_SANITIZE=1
export PYTHONPATH="$PWD/$build:$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
LD_PRELOAD="$preload" exec python -m pytest -q -p no:cacheprovider "$@"
