#!/usr/bin/env bash
# Runs the whole test suite with the package's native library and the fake
# backend built with AddressSanitizer and UndefinedBehaviorSanitizer (gcc).
# R itself is not instrumented, so the sanitizer runtimes are preloaded into
# R. Any sanitizer report fails the run. Leaks are left to the valgrind lane
# (R's own allocations would drown them here).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${SKIP_SETUP:-}" ] || bash scripts/setup.sh

work=${SANITIZE_DIR:-/tmp/tormaven-sanitize}
rm -rf "$work"
mkdir -p "$work/lib"
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
cat > "$work/Makevars" <<MK
CFLAGS = $flags
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MK
export R_MAKEVARS_USER="$work/Makevars"
# Built from a copy, so the instrumented objects never mix with ordinary ones.
mkdir -p "$work/pkg"
tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' -cf - . | tar -xf - -C "$work/pkg"
R CMD INSTALL --preclean --no-test-load -l "$work/lib" "$work/pkg" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}

preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allow_user_segv_handler=1:log_path=$work/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/ubsan"
set +e
LD_PRELOAD="$preload" R_LIBS="$work/lib" Rscript tests/run-tests.R
status=$?
set -e
reports=$(ls "$work"/asan* "$work"/ubsan* 2>/dev/null || true)
if [ -n "$reports" ]; then
  echo "sanitizer reports:"
  cat $reports | head -100
  exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
echo "sanitizers: no reports"
