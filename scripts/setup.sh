#!/usr/bin/env bash
# Installs what the package, its tests and its backend build need on a fresh
# Debian machine, then installs the package itself. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  r-base-dev r-cran-rcpp r-cran-cli r-cran-testthat r-cran-roxygen2 r-cran-processx r-cran-ps r-cran-withr r-cran-jsonlite
  r-cran-knitr r-cran-rmarkdown pandoc qpdf
  cmake g++ make git npm ca-certificates libcurl4-openssl-dev python3 valgrind ccache
  googletest libgtest-dev
  mesa-vulkan-drivers libvulkan1
  g++-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-win32 wine wine64
  r-cran-rlang
  chromium chromium-driver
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

# R packages that Debian's r-cran-* are too old for, from CRAN by name,
# version and the sha256 of their source tarball, dependencies first;
# installed into R's site library where the installed version is older
# (scripts/cran-install.R). ellmer and mall need R 4.1 or later: the chat
# interface (chat_tormaven()), ellmer's tool() objects as chat() tools, and
# their tests; Debian's httr2, later, promises
# and rlang are older than ellmer needs, and Debian's dplyr (which mall
# uses) does not work with the newer vctrs.
cran_packages=(
  "rlang 1.3.0 80aa537d49e72265f443a15e8936128af583caa5e572086518b503cbf064279c"
  "cli 3.6.6 b2b58d6dd82f5798b335e39c00591686a01fd3e94399ef898e146173e36f18f9"
  "lifecycle 1.0.5 61841e3e6edba056a88355a3f1d6698ab8d5d9cb3c05f2af0ec5a44ab516f8ee"
  "vctrs 0.7.3 b45078413e06ac624dddb7221a3a43908b405c8abec09822cb86638d30b0435b"
  "pillar 1.11.1 056ce154238c9b5b8d5dcbcb52e1bc51d33870ce08c8a9ca9496478bd59f4653"
  "tibble 3.3.1 fb309f8a1939021b237c7e85ff7ad6e8ff5acd57a6230d220a452094b492b28f"
  "curl 8.1.0 ab3907ac4f063d614c778b8540d7e2e7b108dc6ab82c42e471cff2a1ca21205b"
  "later 1.4.8 ce5d88b3fd1df409eaa21aa53bf20b1a9331f75cd69e7e9b2a27b40d2290d219"
  "otel 0.2.0 ef8afe5a1bc8074bbeb8a84134699ef348a1f8ac629ffba25ee43ea7bcd8dd17"
  "promises 1.5.0 bb68fd4065cc072996aed416f0b2388f58738797a3a38024720c29d67164747d"
  "S7 0.2.2 6f33245dde05b74265b1c4d379e034bc3a8923d41e7b52e6e75a75ce97d42af7"
  "coro 1.1.0 6c9a498006a8ead71ce1a12c492d663481e88cb6805b52bfb1cd688248716acf"
  "httr2 1.3.0 031990311482479da4bb910369606c73bb2b2456b8b8c1ab877ad8fbb0703c75"
  "ellmer 0.5.0 1959cc2ed8f03163b2927c091c5be1185023dc83c1d8907314e611236b3fe062"
  "ollamar 1.2.2 056bf3573910d0e8231b2edad530ddd4b6eee3f928f6f2d5675c13d7329d3652"
  "dplyr 1.2.1 18d66fe2f24cda8b619c177326d39dd015229ab99695fa67d3fa31e4569390e0"
  "mall 0.2.0 e8edbcbb048d322e1338867aa9845c22740526b74a4d105ed928f33cb4f5fe95"
)
Rscript scripts/cran-install.R "${cran_packages[@]}"

# The package's compiles go through ccache, two at a time (scripts/test.sh
# compiles the same way for its lanes).
. scripts/compile-env.sh
R CMD INSTALL --preclean --no-multiarch . >/tmp/tormaven-install.log 2>&1 || {
  cat /tmp/tormaven-install.log
  exit 1
}
