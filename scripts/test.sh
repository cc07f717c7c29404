#!/usr/bin/env bash
# The whole test run, as CI runs it: set-up on a fresh Debian machine, the
# real backend, every lane (the backend's own tests under sanitizers, R CMD
# check, the package under sanitizers, a bounded fuzz run, lifecycle stress,
# the Windows loader under wine, valgrind), and last the test suite itself, so
# that its summary line ends the output. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Every compile of the run goes through ccache, two at a time (see
# compile-env.sh).
. scripts/compile-env.sh
Rscript -e 'tormaven::install_tormaven(quiet = TRUE, rpc = TRUE, server = TRUE)'
export SKIP_SETUP=1 TORMAVEN_REQUIRE_REAL_BACKEND=1
# The backend's own lanes build the installed package's copy of its sources
# (set-up installed it from this checkout): its path is the same whatever
# folder the checkout is in, so their build folders and ccache's entries
# are found again from one run to the next.
TORMAVEN_BACKEND_SOURCE=$(Rscript -e 'cat(system.file("backend", package = "tormaven"))')
export TORMAVEN_BACKEND_SOURCE

failed=()
lane() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== $name"
  if "$@"; then
    echo "== $name: ok ($((SECONDS - start)) s)"
  else
    echo "== $name: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
}

lane "backend tests under ASan and UBSan" bash "$TORMAVEN_BACKEND_SOURCE/run_tests.sh" sanitize
lane "R CMD check" bash scripts/check.sh
lane "package under ASan and UBSan" bash scripts/sanitize.sh
lane "fuzz (100000 calls)" Rscript tests/stress/fuzz.R 100000 1
lane "lifecycle stress (100000 handles)" Rscript tests/stress/lifecycle.R 100000 1
# About 3 minutes on an idle 2-core machine (0.5 s a file with the machine
# loaded 6-fold); a death keeps the file in tests/stress/kept-models/.
lane "model fuzz (1000 damaged model files)" Rscript tests/stress/fuzz_models.R 1000 1 tests/stress/kept-models
lane "Windows loader under wine" bash tests/windows/run.sh
# The backend installed above is the Linux side of its comparison; the
# backend's own tests under wine take about 2 of its minutes.
lane "Windows backend under wine" env TORMAVEN_LINUX_BACKEND_HOME="$(Rscript -e 'cat(tormaven::tormaven_home())')" \
  bash tests/windows/backend.sh
lane "Vulkan engine on lavapipe" bash tests/vulkan/run.sh
lane "valgrind" bash scripts/valgrind.sh
# Screenshots of the page stay in the folder the lane prints.
lane "chat page in Chromium" bash tests/browser/run.sh

echo "== test suite"
Rscript tests/run-tests.R || failed+=("test suite")
if [ "${#failed[@]}" -gt 0 ]; then
  printf 'failed: %s\n' "${failed[@]}"
  exit 1
fi
