#!/usr/bin/env bash
# The Windows backend lane: builds the backend for x86_64 Windows with
# mingw-w64 against the pinned prebuilt Windows engine (build.sh with
# TORMAVEN_TARGET=win-x64; the tiny model is written by the Windows model
# tool under wine), then runs, under wine, the package's loader opening that
# backend DLL beside the engine DLLs and a pass over the tiny model
# (real_backend_driver.cpp: tokenize, greedy generation, generate_parallel,
# metadata, free). The same driver runs on Linux against the Linux backend;
# the two outputs must be identical.
#
#   bash tests/windows/backend.sh
#
# Needs g++-mingw-w64-x86-64-posix, wine and wine64 (scripts/setup.sh), and
# the Linux build requirements of build.sh. Not covered here: the backend's
# GoogleTest suite (no mingw build of GoogleTest in Debian) and R for Windows
# itself (R is the stand-in r_stub.c).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
HOST=x86_64-w64-mingw32
R_INCLUDE=${R_INCLUDE:-/usr/share/R/include}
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
mkdir -p "$WORK/curl-include"
cp -r "$(dirname "$(find /usr/include -path '*/curl/curl.h' | head -n1)")" "$WORK/curl-include/"

say "building the Windows backend against the prebuilt win-x64 engine"
TORMAVEN_TARGET=win-x64 TORMAVEN_CMAKE_TOOLCHAIN="$HERE/mingw-toolchain.cmake" \
  TORMAVEN_CMAKE_ARGS="-DTORMAVEN_CURL_INCLUDE=$WORK/curl-include" TORMAVEN_BUILD_TESTS=OFF \
  bash "$ROOT/inst/backend/build.sh" "$WORK/win" >"$WORK/win-build.log" 2>&1 ||
  { tail -30 "$WORK/win-build.log"; exit 1; }
say "building the Linux backend"
bash "$ROOT/inst/backend/build.sh" "$WORK/linux" >"$WORK/linux-build.log" 2>&1 ||
  { tail -30 "$WORK/linux-build.log"; exit 1; }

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
./driver "$WORK/linux/lib/libtormaven_backend.so" "$WORK/linux/models/tiny-chat.gguf" >linux.txt
winpath() { printf 'Z:%s' "${1//\//\\}"; }
wine driver.exe "$(winpath "$WORK/win/lib/libtormaven_backend.dll")" \
  "$(winpath "$WORK/win/models/tiny-chat.gguf")" 2>/dev/null | tr -d '\r' >windows.txt
cat windows.txt
if ! cmp -s "$WORK/linux/models/tiny-chat.gguf" "$WORK/win/models/tiny-chat.gguf"; then
  echo "windows backend: the tiny model written under wine differs from Linux's"
  exit 1
fi
if diff -u linux.txt windows.txt && grep -q "^freed: yes" windows.txt; then
  say "windows backend: same output as Linux"
else
  say "windows backend: FAILED"
  exit 1
fi
