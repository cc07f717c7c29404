#!/usr/bin/env bash
# Sets everything up, builds and installs the real backend, and runs a short
# R session on the small model that ships with the backend.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
Rscript -e 'tormaven::install_tormaven(quiet = TRUE)'
Rscript scripts/demo.R
