#!/usr/bin/env bash
# Builds the backend with its tests and runs them with ctest.
#
#   bash run_tests.sh            # normal build
#   bash run_tests.sh sanitize   # AddressSanitizer + UBSan, leak checks on
#
# Uses the same settings as build.sh (TORMAVEN_ENGINE_ROUTE,
# TORMAVEN_LLAMA_DIR, TORMAVEN_BUILD_CACHE, TORMAVEN_BUILD_JOBS). The
# library is installed into a temporary folder that is removed afterwards.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
MODE=${1:-normal}
CACHE=${TORMAVEN_BUILD_CACHE:-${R_USER_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}}/R/tormaven/build}
# One build folder per copy of these sources, as build.sh does.
TAG=$(printf '%s' "$HERE" | cksum | cut -d' ' -f1)
case "$MODE" in
  normal) SANITIZE=OFF; BUILD_DIR="$CACHE/backend-tests-$TAG" ;;
  sanitize) SANITIZE=ON; BUILD_DIR="$CACHE/backend-tests-sanitize-$TAG" ;;
  *) echo "usage: $0 [normal|sanitize]" >&2; exit 2 ;;
esac
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
TORMAVEN_BUILD_TESTS=ON TORMAVEN_SANITIZE=$SANITIZE TORMAVEN_BACKEND_BUILD_DIR="$BUILD_DIR" \
  bash "$HERE/build.sh" "$PREFIX" >/dev/null
cd "$BUILD_DIR"
# ctest passes ASAN_OPTIONS=detect_leaks=1 and the LSan suppressions file.
ctest --output-on-failure
