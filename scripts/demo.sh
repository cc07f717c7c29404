#!/usr/bin/env bash
# Sets everything up, builds and installs the real backend, and runs a short
# R session on the demonstration model that comes with the package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
Rscript -e 'tormaven::install_tormaven(quiet = TRUE)'
Rscript scripts/demo.R
