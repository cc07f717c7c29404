#!/usr/bin/env bash
# The Vulkan lane: builds the backend against the pinned prebuilt Linux
# Vulkan engine (TORMAVEN_GPU=vulkan) and runs the backend's GPU tests on
# Mesa's software Vulkan device (lavapipe): every layer of the tiny model on
# the Vulkan device with n_gpu_layers = 99, generation, and greedy text equal
# to the CPU's for 32 tokens.
#
#   bash tests/vulkan/run.sh
#
# Needs the Debian packages mesa-vulkan-drivers and libvulkan1 (installed by
# scripts/setup.sh). The engine uses only real GPUs by default; lavapipe is
# a CPU-type Vulkan device, so GGML_VK_VISIBLE_DEVICES=0 selects it. Most of
# the lane's time is lavapipe compiling the engine's shaders on first use.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
CACHE=${TORMAVEN_BUILD_CACHE:-${R_USER_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}}/R/tormaven/build}
[ -f /usr/share/vulkan/icd.d/lvp_icd.x86_64.json ] ||
  { echo "lavapipe is missing: apt-get install mesa-vulkan-drivers libvulkan1" >&2; exit 1; }
# The backend's sources: this checkout's, or a copy given by
# TORMAVEN_BACKEND_SOURCE (see tests/windows/backend.sh).
BACKEND=${TORMAVEN_BACKEND_SOURCE:-$ROOT/inst/backend}
TAG=$(printf '%s' "$BACKEND" | cksum | cut -d' ' -f1)
BUILD="$CACHE/backend-tests-vulkan-$TAG"
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
TORMAVEN_GPU=vulkan TORMAVEN_BUILD_TESTS=ON TORMAVEN_BACKEND_BUILD_DIR="$BUILD" \
  bash "$BACKEND/build.sh" "$PREFIX" >/dev/null
GGML_VK_VISIBLE_DEVICES=0 "$BUILD/bin/backend_tests" --gtest_filter='Gpu*' 2>&1 | tee "$PREFIX/out.txt"
# A skipped GPU test means the Vulkan device was not found: that fails the lane.
if grep -q "SKIPPED" "$PREFIX/out.txt"; then
  echo "vulkan: the GPU test was skipped (no Vulkan device)" >&2
  exit 1
fi
