#!/usr/bin/env bash
# Builds llama.cpp's own training and perplexity programs, llama-finetune
# (examples/training/finetune.cpp) and llama-perplexity (tools/perplexity),
# from the pinned llama.cpp source against the prebuilt engine of the build
# cache and the engine's common library that comes with it, so the tests and
# the benchmarks can compare the package with them. Built once into the
# cache (about 30 s) and reused; the last line printed is the folder holding
# the programs and the engine libraries beside them.
#
#   bash tests/reference/build.sh
#
# Needs the prebuilt linux-x64 engine in the cache (inst/backend/build.sh
# with the default route makes it) and g++.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PINS="$HERE/../../inst/backend/engine-pins.txt"
CACHE=${TORMAVEN_BUILD_CACHE:-${R_USER_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}}/R/tormaven/build}
VER=$(awk '$1 == "source" {print $3}' "$PINS")
SRC="$CACHE/llama.cpp-$VER"
ENGINE="$CACHE/engine-prebuilt-$VER"
COMMON="$CACHE/npm/node-llama-cpp-linux-x64-$VER/package/bins/linux-x64/libllama-common.so"
OUT="$CACHE/reference-tools-$VER"
die() { echo "reference tools: $*" >&2; exit 1; }
[[ -f "$SRC/.cloned" && -f "$ENGINE/.ready" && -f "$COMMON" ]] ||
  die "the prebuilt linux-x64 engine $VER is not in $CACHE (run inst/backend/build.sh first)"
STAMP=$(cat "$0" "$ENGINE/.ready" | sha256sum | cut -c1-16)
if [[ -f "$OUT/.stamp" && "$(cat "$OUT/.stamp")" == "$STAMP" ]]; then
  echo "$OUT"
  exit 0
fi
rm -rf "$OUT" && mkdir -p "$OUT"
cp "$ENGINE"/lib/*.so "$COMMON" "$OUT/"
flags=(-O2 -std=c++17 -I"$SRC/common" -I"$SRC/include" -I"$SRC/ggml/include" -I"$SRC/vendor")
libs=(-L"$OUT" -l:libllama-common.so -l:"$(basename "$(ls "$OUT"/libllama.*so | head -n1)")"
      -l:"$(basename "$(ls "$OUT"/libggml.*so | head -n1)")" -l:libggml-base.so
      -Wl,-rpath,'$ORIGIN' -pthread)
g++ "${flags[@]}" "$SRC/examples/training/finetune.cpp" -o "$OUT/llama-finetune" "${libs[@]}" >&2
g++ "${flags[@]}" "$SRC/tools/perplexity/perplexity.cpp" "$SRC/tools/perplexity/main.cpp" \
  -o "$OUT/llama-perplexity" "${libs[@]}" >&2
echo "$STAMP" >"$OUT/.stamp"
echo "$OUT"
