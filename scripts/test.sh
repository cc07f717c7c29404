#!/usr/bin/env bash
# Sets everything up, builds and installs the real backend, and runs the whole
# test suite: the fake-backend tests and the end-to-end tests on the real
# backend with the small model. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
Rscript -e 'tormaven::install_tormaven(quiet = TRUE)'
TORMAVEN_REQUIRE_REAL_BACKEND=1 Rscript tests/run-tests.R
