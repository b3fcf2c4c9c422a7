#!/usr/bin/env bash
# Builds pavise and runs every test. Needs root for the network-namespace tests
# (and to install the test tools, scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] && bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
# A build folder that scripts/run.sh made leaves the tests out: they go in here.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVISE_WERROR=ON -DPAVISE_BUILD_TESTS=ON \
  -DPAVISE_BUILD_BENCH=ON >/dev/null
cmake --build "$build"
# Most tests wait on their networks and daemons rather than compute: one more
# than two at once keeps a 2-core machine busy without starving them.
ctest --test-dir "$build" --output-on-failure -j3
# The readers of outside input run once more under AddressSanitizer over their corpora.
if [ -z "${SKIP_ASAN:-}" ]; then
  cmake -S . -B "$build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAVISE_SANITIZE=ON -DPAVISE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build-asan" --target pavise_fuzz_corpus
  ctest --test-dir "$build-asan" --output-on-failure -L fuzz
fi
# The daemon's threaded tests run once more under ThreadSanitizer.
if [ -z "${SKIP_TSAN:-}" ]; then
  cmake -S . -B "$build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVISE_TSAN=ON -DPAVISE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build-tsan" --target pavise_threaded_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir "$build-tsan" --output-on-failure -j2 -L threads
fi
