#!/usr/bin/env bash
# Benchmarks the package against plain references and prints a table; the
# same rows go to bench/results.csv. Exits 1 when a row misses its target by
# more than the run-to-run noise it measured (see bench/report.R).
#
#   bash bench/run.sh
#
# Builds what it needs into a work folder (TORMAVEN_BENCH_WORK, default
# ${TMPDIR:-/tmp}/tormaven-bench-$USER):
#   - the package from this tree, installed privately (reinstalled only when
#     the tree's R, C++ or header files change); TORMAVEN_BENCH_USE_INSTALLED=1
#     uses the tormaven already installed in R's library instead;
#   - the fake backend (tests/testthat/fake) and bench/baseline.c, with
#     R CMD SHLIB;
#   - the real backend with inst/backend/build.sh into the work folder,
#     unless TORMAVEN_BENCH_BACKEND names an installed PREFIX;
#   - bench/driver.cpp against that backend's engine libraries.
# Repetitions: TORMAVEN_BENCH_REPS (default 5; rows 21-22:
# TORMAVEN_BENCH_LLM_REPS, default 3). Rows: TORMAVEN_BENCH_ROWS, a list of
# row numbers (default all), e.g. TORMAVEN_BENCH_ROWS="3 4 17 19 20".
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${TORMAVEN_BENCH_WORK:-${TMPDIR:-/tmp}/tormaven-bench-${USER:-$(id -un)}}
reps=${TORMAVEN_BENCH_REPS:-5}
cache=${TORMAVEN_BUILD_CACHE:-${R_USER_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}}/R/tormaven/build}
rows=" ${TORMAVEN_BENCH_ROWS:-1 2 3 4 5 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32} "
mkdir -p "$work"
log() { printf '[bench] %s\n' "$*" >&2; }
# Whether any of the given rows was asked for.
want() { local r; for r in "$@"; do [[ $rows == *" $r "* ]] && return 0; done; return 1; }

# ---- the package --------------------------------------------------------
lib="$work/lib"
if [ "${TORMAVEN_BENCH_USE_INSTALLED:-0}" = 1 ]; then
  lib=""
  log "using the installed tormaven"
else
  stamp=$(cd "$repo" && cat DESCRIPTION NAMESPACE R/*.R src/*.cpp src/*.h src/Makevars* \
            inst/include/*.h 2>/dev/null | sha256sum | cut -c1-16)
  if [ ! -f "$work/pkg.stamp" ] || [ "$(cat "$work/pkg.stamp")" != "$stamp" ] || \
     [ ! -d "$lib/tormaven" ]; then
    log "installing the package from $repo into $lib (a few minutes)"
    rm -rf "$work/pkg" && mkdir -p "$work/pkg" "$lib"
    if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
      (cd "$repo" && git ls-files -z -- . ':!bench' | xargs -0 cp --parents -t "$work/pkg")
    else
      (cd "$repo" && find . -path ./bench -prune -o -type f ! -name '*.o' ! -name '*.so' \
         -print0 | xargs -0 cp --parents -t "$work/pkg")
    fi
    R CMD INSTALL --preclean -l "$lib" "$work/pkg" >"$work/install.log" 2>&1 || {
      tail -20 "$work/install.log" >&2; exit 2; }
    echo "$stamp" >"$work/pkg.stamp"
  fi
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
# No backend is loaded when the package loads: each script loads the one it
# measures.
export TORMAVEN_BACKEND="" TORMAVEN_HOME="$work/no-home"

# ---- the real backend ---------------------------------------------------
backend=${TORMAVEN_BENCH_BACKEND:-$work/backend}
if [ ! -f "$backend/lib/libtormaven_backend.so" ] || [ ! -f "$backend/models/tiny-chat.gguf" ] || \
   [ ! -f "$backend/bin/rpc-server" ] || [ ! -f "$backend/models/tiny-bert.gguf" ] || \
   [ ! -f "$backend/bin/llama-server" ]; then
  log "building the backend into $backend"
  TORMAVEN_RPC=ON TORMAVEN_SERVER=ON bash "$repo/inst/backend/build.sh" "$backend" >"$work/backend-build.log" 2>&1 || {
    tail -20 "$work/backend-build.log" >&2; exit 2; }
fi

# ---- the C++ driver, baseline and fake ----------------------------------
include=${TORMAVEN_BENCH_ENGINE_INCLUDE:-}
if [ -z "$include" ]; then
  for d in "$cache"/engine-prebuilt-*/include "$cache"/llama.cpp-*/include; do
    [ -f "$d/llama.h" ] && { include=$d; break; }
  done
fi
[ -n "$include" ] || { log "no llama.h found: set TORMAVEN_BENCH_ENGINE_INCLUDE"; exit 2; }
ggml_include=$include
[ -f "$include/ggml.h" ] || ggml_include=$(dirname "$include")/ggml/include
engine_libs=()
for f in "$backend"/lib/libllama*.so* "$backend"/lib/libggml.*so* "$backend"/lib/libggml-base.so*; do
  [ -f "$f" ] && engine_libs+=("-l:$(basename "$f")")
done
log "building the driver, the baseline and the fake"
g++ -O2 -std=c++17 -I"$include" -I"$ggml_include" -I"$repo/inst/include" "$repo/bench/driver.cpp" -o "$work/driver" \
  -L"$backend/lib" "${engine_libs[@]}" -Wl,-rpath,"$backend/lib" -ldl
PKG_CPPFLAGS="-I$repo/inst/include" R CMD SHLIB -o "$work/baseline.so" \
  "$repo/bench/baseline.c" >"$work/shlib.log" 2>&1 || { cat "$work/shlib.log" >&2; exit 2; }
rm -f "$repo/bench/baseline.o" "$work/fake_full.so"

export TORMAVEN_BENCH_WORK="$work" TORMAVEN_BENCH_REPO="$repo" TORMAVEN_BENCH_BACKEND="$backend"
rm -f "$work/samples.csv"
rscript() { Rscript --vanilla "$@"; }

# ---- the rows -----------------------------------------------------------
if want 1 2; then
  log "rows 1-2: fake backend, $reps repetitions"
  rscript "$repo/bench/rows_fake.R" time "$reps"
  for row in bulk_tokenize bulk_detokenize bulk_metadata bulk_generate_parallel; do
    for side in a b; do rscript "$repo/bench/rows_fake.R" mem "$row" "$side"; done
  done
fi
if want 3; then
  log "row 3: generation, R against the C++ driver"
  rscript "$repo/bench/rows_engine.R" generate "$reps"
fi
if want 4; then
  log "row 4: parallel generation"
  rscript "$repo/bench/rows_engine.R" parallel "$reps"
fi
if want 5; then
  log "row 5: model load and first token in fresh processes"
  rscript "$repo/bench/rows_engine.R" first_rows "$reps"
fi
if want 15; then
  log "row 15: embeddings, R against the C++ driver"
  rscript "$repo/bench/rows_engine.R" embed "$reps"
fi

# Rows 11-14, 16, 18, 23, 25, 31 and 32 run on a model of about 270 MB made
# by the model tool from the engine's own SentencePiece vocabulary (in the
# engine's sources, which the backend build keeps in the cache); row 32 also
# on a smaller random model of the same vocabulary (a draft model).
big_model="$work/model-270mb.gguf"
draft_model="$work/model-draft.gguf"
if want 11 12 13 14 16 18 23 25 31 32 &&
   { [ ! -f "$big_model" ] || { want 32 && [ ! -f "$draft_model" ]; }; }; then
  vocab=""
  for f in "$cache"/llama.cpp-*/models/ggml-vocab-llama-spm.gguf; do
    [ -f "$f" ] && { vocab=$f; break; }
  done
  [ -n "$vocab" ] || { log "no vocabulary file for the model tool in $cache/llama.cpp-*/models"; exit 2; }
  g++ -O2 -std=c++17 -I"$ggml_include" "$repo/inst/backend/tools/make_tiny_model.cpp" \
    -o "$work/make_model" -L"$backend/lib" -lggml-base -Wl,-rpath,"$backend/lib"
  [ -f "$big_model" ] || "$work/make_model" "$vocab" "$big_model" 42 --shape 1024,8,2816,16 >&2
  if want 32 && [ ! -f "$draft_model" ]; then
    "$work/make_model" "$vocab" "$draft_model" 9 --shape 256,2,704,4 >&2
  fi
fi
if want 11 12; then
  log "rows 11-12: default thread count against 1 thread, busy and quiet machine"
  rscript "$repo/bench/rows_threads.R" "$reps" "$big_model"
fi
# The 12-turn chat on the 270 MB model (600 generated tokens, and turn 12
# once more on a fresh context for the notes): about 25 s per repetition on
# a quiet 2-core machine, 6 minutes on a busy one.
chat_reps=${TORMAVEN_BENCH_CHAT_REPS:-3}
if want 16; then
  log "row 16: 12-turn chat, time to first token, $chat_reps repetitions"
  rscript "$repo/bench/rows_engine.R" chat "$chat_reps" "$big_model"
fi
if want 17; then
  log "row 17: 8 prompts sharing a system prompt"
  rscript "$repo/bench/rows_engine.R" shared "$reps"
fi
if want 18; then
  log "row 18: SIGINT to the interrupt condition during generation on the 270 MB model"
  rscript "$repo/bench/rows_interrupt.R" latency "$reps" "$big_model"
fi
if want 19; then
  log "row 19: generation with a callback that does nothing against none"
  rscript "$repo/bench/rows_interrupt.R" stream "$reps"
fi
if want 20; then
  log "row 20: generation with a grammar that allows any text against none"
  rscript "$repo/bench/rows_structured.R" grammar "$reps"
fi
if want 30; then
  log "row 30: a 20-message conversation rendered with the Jinja chat template"
  rscript "$repo/bench/rows_structured.R" template "$reps"
fi
# The sequential side of row 21 takes about a minute per repetition on a
# busy 2-core machine.
llm_reps=${TORMAVEN_BENCH_LLM_REPS:-3}
if want 21; then
  log "row 21: llm_classify() of 1000 reviews against 1000 generate() calls, $llm_reps repetitions"
  rscript "$repo/bench/rows_llm.R" classify "$llm_reps"
fi
if want 22; then
  log "row 22: llm_classify() against mall through ellmer and serve(), where installed"
  rscript "$repo/bench/rows_llm.R" mall "$llm_reps"
fi
if want 13 14; then
  log "rows 13-14: RPC servers on loopback, an R cluster of two workers"
  rscript "$repo/bench/rows_scale.R" "$reps" "$big_model"
fi

if want 23; then
  log "row 23: llama-server through ellmer: 16 requests on 4 slots"
  rscript "$repo/bench/rows_server.R" parallel "$reps" "$big_model"
fi
if want 24; then
  log "row 24: serve() to the first answer"
  rscript "$repo/bench/rows_server.R" first "$reps"
fi
train_reps=${TORMAVEN_BENCH_TRAIN_REPS:-2}
if want 26 27; then
  log "rows 26-27: 1 epoch of training, finetune() against llama.cpp's finetune program, $train_reps repetitions"
  rscript "$repo/bench/rows_train.R" prepare
  for rep in $(seq 1 "$train_reps"); do
    if [ $((rep % 2)) = 1 ]; then sides="a b"; else sides="b a"; fi
    for side in $sides; do rscript "$repo/bench/rows_train.R" speed "$rep" "$side"; done
  done
fi
if want 28 29; then
  log "rows 28-29: the demonstration model on held-out text"
  rscript "$repo/bench/rows_train.R" demo
fi

if want 25; then
  log "row 25: quantized copies of the 270 MB model against its F16 weights"
  rscript "$repo/bench/rows_quantize.R" "$reps" "$big_model"
fi

if want 31 32; then
  log "rows 31-32: speculative decoding (n-gram lookup, a draft model) against the plain loop"
  rscript "$repo/bench/rows_speculative.R" "$reps" "$big_model" "$draft_model"
fi

rscript "$repo/bench/report.R" "$work" "$repo/bench/results.csv"
