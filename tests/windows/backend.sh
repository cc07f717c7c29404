#!/usr/bin/env bash
# The Windows backend lane: builds the backend for x86_64 Windows with
# mingw-w64 against the pinned prebuilt Windows engine (build.sh with
# TORMAVEN_TARGET=win-x64; the tiny model is written by the Windows model
# tool under wine), then runs, under wine, the package's loader opening that
# backend DLL beside the engine DLLs and a pass over the tiny model
# (real_backend_driver.cpp: tokenize, greedy generation, generate_parallel,
# metadata, free). The same driver runs on Linux against the Linux backend;
# the two outputs must be identical. Last, the backend's own GoogleTest
# programs (backend_tests, text_tests, ...), cross-built against a mingw build
# of Debian's GoogleTest sources (made once, kept in the build cache), run
# under wine.
#
#   bash tests/windows/backend.sh
#   TORMAVEN_LINUX_BACKEND_HOME=DIR bash tests/windows/backend.sh  # Linux side
#                                      # from DIR (an install of these sources)
#
# Needs g++-mingw-w64-x86-64-posix, wine, wine64 and googletest
# (scripts/setup.sh), and the Linux build requirements of build.sh. Not
# covered here: R for Windows itself (R is the stand-in r_stub.c), and the
# tests of downloads over http (no libcurl DLL under wine; they say so as
# skipped tests).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
# The backend's sources: this checkout's, or a copy of them given by
# TORMAVEN_BACKEND_SOURCE (CI gives the installed package's, whose path
# stays the same from run to run, so the build folder is found again).
BACKEND=${TORMAVEN_BACKEND_SOURCE:-$ROOT/inst/backend}
HOST=x86_64-w64-mingw32
R_INCLUDE=${R_INCLUDE:-/usr/share/R/include}
GTEST_SRC=${GTEST_SRC:-/usr/src/googletest}
CACHE=${TORMAVEN_BUILD_CACHE:-${R_USER_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}}/R/tormaven/build}
START=$(date +%s)
say() { printf '== [%3ss] %s\n' "$(($(date +%s) - START))" "$*"; }

WORK=$(mktemp -d /tmp/tormaven-winbackend.XXXXXX)
export WINEPREFIX="$WORK/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# libcurl's headers are the same for every system; only they are needed.
# Kept in the cache: the same folder each run, so a rebuild compiles only
# what changed.
CURL_INCLUDE="$CACHE/curl-include"
mkdir -p "$CURL_INCLUDE"
cp -rp "$(dirname "$(find /usr/include -path '*/curl/curl.h' | head -n1)")" "$CURL_INCLUDE/"

# GoogleTest for mingw, from Debian's sources: built once per version.
GTEST_VERSION=$(sed -n 's/.*set(GOOGLETEST_VERSION \([0-9.]*\)).*/\1/p' "$GTEST_SRC/CMakeLists.txt")
GTEST="$CACHE/googletest-mingw-${GTEST_VERSION:-unknown}"
if [[ ! -f "$GTEST/.ready" ]]; then
  say "building GoogleTest $GTEST_VERSION for mingw (once)"
  rm -rf "$GTEST"
  { cmake -S "$GTEST_SRC" -B "$WORK/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$HERE/mingw-toolchain.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF \
      -DCMAKE_INSTALL_PREFIX="$GTEST" &&
    cmake --build "$WORK/gtest-build" -j"${TORMAVEN_BUILD_JOBS:-2}" &&
    cmake --install "$WORK/gtest-build"; } >"$WORK/gtest-build.log" 2>&1 ||
    { tail -30 "$WORK/gtest-build.log"; exit 1; }
  touch "$GTEST/.ready"
fi

say "building the Windows backend and its tests against the prebuilt win-x64 engine"
# CMake keeps the toolchain file's path in the build folder, which outlives
# this checkout: the folder gets a copy at a path of its own, in the cache.
TOOLCHAIN="$CACHE/mingw-toolchain.cmake"
cmp -s "$HERE/mingw-toolchain.cmake" "$TOOLCHAIN" || cp "$HERE/mingw-toolchain.cmake" "$TOOLCHAIN"
# The tests find the tiny model through the build machine's paths, which
# wine shows under drive Z:.
WIN_BUILD="$CACHE/backend-tests-win-x64-$(printf '%s\n%s' "$BACKEND" "$TOOLCHAIN" | cksum | cut -d' ' -f1)"
TORMAVEN_TARGET=win-x64 TORMAVEN_CMAKE_TOOLCHAIN="$TOOLCHAIN" \
  TORMAVEN_CMAKE_ARGS="-DTORMAVEN_CURL_INCLUDE=$CURL_INCLUDE -DGTest_DIR=$GTEST/lib/cmake/GTest -DTORMAVEN_TEST_PATH_PREFIX=Z:" \
  TORMAVEN_BUILD_TESTS=ON TORMAVEN_BACKEND_BUILD_DIR="$WIN_BUILD" \
  bash "$BACKEND/build.sh" "$WORK/win" >"$WORK/win-build.log" 2>&1 ||
  { tail -30 "$WORK/win-build.log"; exit 1; }
# The Linux side: a backend already installed from these sources (CI's, in
# TORMAVEN_LINUX_BACKEND_HOME), else one built here.
LINUX=${TORMAVEN_LINUX_BACKEND_HOME:-}
if [[ -n "$LINUX" && -f "$LINUX/lib/libtormaven_backend.so" && -f "$LINUX/models/tiny-chat.gguf" ]]; then
  say "using the Linux backend installed in $LINUX"
else
  say "building the Linux backend"
  LINUX="$WORK/linux"
  bash "$BACKEND/build.sh" "$LINUX" >"$WORK/linux-build.log" 2>&1 ||
    { tail -30 "$WORK/linux-build.log"; exit 1; }
fi

say "building the driver for Windows and for Linux"
cd "$WORK"
$HOST-gcc-posix -std=c99 -O2 -DR_DLL_BUILD -I"$R_INCLUDE" -shared -o R.dll "$HERE/r_stub.c" \
  -Wl,--export-all-symbols -Wl,--out-implib,libR.dll.a -static-libgcc
DRIVER=("$HERE/real_backend_driver.cpp" "$ROOT/src/loader.cpp" "$ROOT/src/backend_api.cpp")
INCLUDES=(-I"$R_INCLUDE" -I"$ROOT/src" -I"$ROOT/inst/include")
$HOST-g++-posix -std=gnu++17 -O2 "${INCLUDES[@]}" "${DRIVER[@]}" libR.dll.a -o driver.exe \
  -static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic
gcc -c -O2 -I"$R_INCLUDE" -D'__declspec(x)=' -D_strdup=strdup "$HERE/r_stub.c" -o r_stub.o
g++ -std=gnu++17 -O2 "${INCLUDES[@]}" "${DRIVER[@]}" r_stub.o -ldl -o driver

say "running the driver on Linux and under wine"
./driver "$LINUX/lib/libtormaven_backend.so" "$LINUX/models/tiny-chat.gguf" >linux.txt
winpath() { printf 'Z:%s' "${1//\//\\}"; }
wine driver.exe "$(winpath "$WORK/win/lib/libtormaven_backend.dll")" \
  "$(winpath "$WORK/win/models/tiny-chat.gguf")" 2>/dev/null | tr -d '\r' >windows.txt
cat windows.txt
if ! cmp -s "$LINUX/models/tiny-chat.gguf" "$WORK/win/models/tiny-chat.gguf"; then
  echo "windows backend: the tiny model written under wine differs from Linux's"
  exit 1
fi
if diff -u linux.txt windows.txt && grep -q "^freed: yes" windows.txt; then
  say "windows backend: same output as Linux"
else
  say "windows backend: FAILED"
  exit 1
fi

say "running the backend's tests under wine"
status=0
# The tokenizing-in-pieces tests (megabytes of text through every vocabulary
# of the engine, no system code) are left to the Linux lanes: the engine
# runs several times slower under wine.
for t in backend_tests text_tests generate_tests download_tests cache_tests structured_tests train_tests chat_tests; do
  filter=()
  [[ $t == text_tests ]] && filter=("--gtest_filter=-Vocabularies/PiecesTest.*")
  (cd "$WIN_BUILD/lib" && wine "./$t.exe" "${filter[@]}") 2>&1 | tr -d '\r' >"$t.txt" || status=1
  # Failures in full; skips with their reasons; the summary.
  if grep -q '^\[  FAILED  \]' "$t.txt"; then status=1; cat "$t.txt"; fi
  { grep -A1 ": Skipped$" "$t.txt" | grep -v -e '^--$' -e ': Skipped$' | sort | uniq -c |
      sed "s/^/$t skipped: /"; } || true
  grep -E '^\[  (PASSED|SKIPPED|FAILED)  \] [0-9]+ tests?' "$t.txt" | sed "s/^/$t: /" || true
  grep -q '^\[  PASSED  \]' "$t.txt" || status=1
done
if [[ $status -eq 0 ]]; then
  say "windows backend tests: passed"
else
  say "windows backend tests: FAILED"
  exit 1
fi
