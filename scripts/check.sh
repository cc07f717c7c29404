#!/usr/bin/env bash
# Builds the package tarball with its vignette and runs R CMD check --as-cran
# on it: the examples and the vignette run (on the small model when a backend
# is installed, see install_tormaven(); skipped cleanly otherwise); the test
# suite runs in its own lane. Fails on any ERROR or WARNING.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${SKIP_SETUP:-}" ] || bash scripts/setup.sh
work=${CHECK_DIR:-/tmp/tormaven-check}
rm -rf "$work"
mkdir -p "$work"
src=$PWD
(cd "$work" && R CMD build "$src" >build.log 2>&1) || { cat "$work/build.log"; exit 1; }
tarball=$(ls "$work"/tormaven_*.tar.gz)
# The remote part of the incoming checks needs the network and the manual
# needs LaTeX: both are left out. Offline, the check of file times gives the
# NOTE "unable to verify current time".
(cd "$work" && _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
  R CMD check --as-cran --no-manual --no-tests "$tarball" >check.log 2>&1) || true
grep -E "^\* checking|^Status" "$work/check.log" | grep -E "WARNING|ERROR|NOTE|Status" || true
if grep -qE "^Status: .*(ERROR|WARNING)" "$work/check.log" || ! grep -q "^Status" "$work/check.log"; then
  sed -n '/WARNING\|ERROR/,/^\*/p' "$work/check.log" | head -60
  exit 1
fi
echo "R CMD check --as-cran: no errors, no warnings"
