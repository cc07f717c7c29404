#!/usr/bin/env bash
# Builds the package tarball and runs R CMD check on it (the test suite runs
# in its own lane); fails on any ERROR or WARNING.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${SKIP_SETUP:-}" ] || bash scripts/setup.sh
work=${CHECK_DIR:-/tmp/tormaven-check}
rm -rf "$work"
mkdir -p "$work"
src=$PWD
(cd "$work" && R CMD build --no-build-vignettes "$src" >build.log 2>&1) || { cat "$work/build.log"; exit 1; }
tarball=$(ls "$work"/tormaven_*.tar.gz)
(cd "$work" && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual --no-tests "$tarball" >check.log 2>&1) || true
grep -E "^\* checking|^Status" "$work/check.log" | grep -E "WARNING|ERROR|NOTE|Status" || true
if grep -qE "^Status: .*(ERROR|WARNING)" "$work/check.log" || ! grep -q "^Status" "$work/check.log"; then
  sed -n '/WARNING\|ERROR/,/^\*/p' "$work/check.log" | head -60
  exit 1
fi
echo "R CMD check: no errors, no warnings"
