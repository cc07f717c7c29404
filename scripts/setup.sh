#!/usr/bin/env bash
# Installs what the package, its tests and its backend build need on a fresh
# Debian machine, then installs the package itself. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  r-base-dev r-cran-rcpp r-cran-cli r-cran-testthat r-cran-roxygen2 r-cran-processx r-cran-ps r-cran-withr r-cran-jsonlite
  r-cran-knitr r-cran-rmarkdown pandoc qpdf
  cmake g++ make git npm ca-certificates libcurl4-openssl-dev python3 valgrind
  googletest libgtest-dev
  mesa-vulkan-drivers libvulkan1
  g++-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-win32 wine wine64
  bible-kjv bible-kjv-text wamerican
)
missing=()
for p in "${packages[@]}"; do
  # A Node.js from another source brings its own npm and conflicts with
  # Debian's npm package: the command is what the backend build needs.
  if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

R CMD INSTALL --preclean --no-multiarch . >/tmp/tormaven-install.log 2>&1 || {
  cat /tmp/tormaven-install.log
  exit 1
}
