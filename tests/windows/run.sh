#!/usr/bin/env bash
# The Windows lane: cross-compiles the package's native code for x86_64
# Windows with mingw-w64 and runs the loader tests under wine.
#
#   bash tests/windows/run.sh
#
# What it does:
#  1. installs what is missing (mingw-w64 for x86_64, wine64, R's and Rcpp's
#     headers) with apt-get; nothing when all is there;
#  2. compiles src/loader.cpp and src/backend_api.cpp against R's headers
#     (warnings are errors), then every file of src/ with Rcpp's headers, and
#     links them all into tormaven.dll against a link-only stand-in of R.dll;
#  3. builds the stand-in R.dll of r_stub.c, the fake backends of
#     fake_backend.c and the two test programs of loader_test.cpp;
#  4. runs the test programs under wine in a throwaway prefix, no display.
# It ends with one line "windows: N passed, M failed" and exits non-zero on
# any failure.
#
# Environment: TORMAVEN_WINDOWS_BUILD=DIR builds into DIR and keeps it
# (default: a temporary folder, removed at the end);
# TORMAVEN_WINDOWS_LOADER_ONLY=1 skips step 2's compile of all of src/ with
# Rcpp (the slow part) and keeps only the loader's compile and tests.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
SRC=$ROOT/src
BACKEND_INCLUDE=$ROOT/inst/include
R_INCLUDE=${R_INCLUDE:-/usr/share/R/include}
RCPP_INCLUDE=${RCPP_INCLUDE:-/usr/lib/R/site-library/Rcpp/include}
HOST=x86_64-w64-mingw32
START=$(date +%s)

say() { printf '== [%3ss] %s\n' "$(($(date +%s) - START))" "$*"; }

# ---------------------------------------------------------------- 1. tools
missing=()
command -v $HOST-g++ >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-win32)
command -v wine >/dev/null 2>&1 || missing+=(wine)
[ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
[ -f "$R_INCLUDE/Rinternals.h" ] || missing+=(r-base-core)
[ -f "$RCPP_INCLUDE/Rcpp.h" ] || missing+=(r-cran-rcpp)
if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "run as root, or first: apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# wine64 alone runs 64-bit programs; no i386 architecture is needed.

# ----------------------------------------------------------- build folder
if [ -n "${TORMAVEN_WINDOWS_BUILD:-}" ]; then
    BUILD=$TORMAVEN_WINDOWS_BUILD
    rm -rf "$BUILD"
    mkdir -p "$BUILD"
    KEEP_BUILD=1
else
    BUILD=$(mktemp -d /tmp/tormaven-windows.XXXXXX)
    KEEP_BUILD=0
fi
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/tormaven-wineprefix.XXXXXX)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="  # no Mono or Gecko installer
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    if [ "$KEEP_BUILD" = 0 ]; then rm -rf "$BUILD"; fi
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@" >"$BUILD/check.log" 2>&1; then
        passed=$((passed + 1))
        printf 'ok   %s\n' "$what"
    else
        failed=$((failed + 1))
        printf 'FAIL %s\n' "$what"
        head -40 "$BUILD/check.log" | sed 's/^/     /'
    fi
}

CXXFLAGS=(-std=gnu++17 -O2 -Wall -Wextra)
CFLAGS=(-std=c99 -O2 -Wall -Wextra -Werror)
# The fake backends and test programs carry libgcc and libstdc++ inside, so
# wine needs no mingw runtime DLLs.
STATIC_RUNTIME=(-static-libgcc -static-libstdc++)

cd "$BUILD"
mkdir -p all link

# ------------------------------------------------------ 2. package sources
say "compiling the loader against R's headers ($($HOST-g++ -dumpversion), $R_INCLUDE)"
LOADER_INCLUDES=(-I"$R_INCLUDE" -I"$SRC" -I"$BACKEND_INCLUDE")
$HOST-g++ "${CXXFLAGS[@]}" -Werror "${LOADER_INCLUDES[@]}" -c "$SRC/loader.cpp" -o loader.o
$HOST-g++ "${CXXFLAGS[@]}" -Werror "${LOADER_INCLUDES[@]}" -c "$SRC/backend_api.cpp" -o backend_api.o
uses_windows_loader_api() {  # the Windows calls of loader.o, and no dlopen
    local imports f
    imports=$($HOST-nm -u loader.o | awk '{print $NF}')
    for f in 'LoadLibrary(Ex)?A' GetProcAddress FreeLibrary GetLastError FormatMessageA; do
        grep -Eqx "__imp_$f" <<<"$imports" || { echo "no $f among: $imports"; return 1; }
    done
    ! grep -q dlopen <<<"$imports"
}
check "src/loader.cpp uses LoadLibrary(Ex)A, GetProcAddress, FreeLibrary, GetLastError, FormatMessageA" \
    uses_windows_loader_api

if [ "${TORMAVEN_WINDOWS_LOADER_ONLY:-0}" = 1 ]; then
    say "skipping the compile of all of src/ (TORMAVEN_WINDOWS_LOADER_ONLY=1)"
else
    say "compiling all of src/ with Rcpp's headers ($RCPP_INCLUDE)"
    # Flags as src/Makevars gives them.
    PKG_FLAGS=(-DRCPP_NO_UNWIND_PROTECT -I"$BACKEND_INCLUDE" -I"$SRC" -I"$R_INCLUDE" -I"$RCPP_INCLUDE")
    # Two at a time (the machine has two cores); results are reported in order.
    compile_one() {
        local name
        name=$(basename "$1" .cpp)
        if $HOST-g++ -std=gnu++17 -O0 "${PKG_FLAGS[@]}" -c "$1" -o "all/$name.o" >"all/$name.log" 2>&1; then
            touch "all/$name.ok"
        fi
    }
    compiled() { cat "all/$1.log"; [ -f "all/$1.ok" ]; }
    jobs_running=0
    for source in "$SRC"/*.cpp; do
        compile_one "$source" &
        jobs_running=$((jobs_running + 1))
        if [ "$jobs_running" -ge 2 ]; then
            wait -n || true
            jobs_running=$((jobs_running - 1))
        fi
    done
    wait
    all_compiled=1
    for source in "$SRC"/*.cpp; do
        name=$(basename "$source" .cpp)
        check "compile src/$name.cpp" compiled "$name"
        [ -f "all/$name.ok" ] || all_compiled=0
    done

    if [ "$all_compiled" = 1 ]; then
        # A link-only R.dll: every R API name the objects use, as a function that
        # aborts or as a data pointer. It proves that tormaven.dll links with
        # nothing but R's API left open; it is never run.
        $HOST-nm -u all/*.o | awk 'NF >= 2 {print $NF}' | sort -u >link/undefined.txt
        $HOST-nm --defined-only all/*.o | awk 'NF >= 3 {print $NF}' | sort -u >link/defined.txt
        r_api='^(R_[A-Za-z]|Rf_|Rprintf$|REprintf$|Rvprintf$|REvprintf$|[A-Z][A-Z0-9_]*$)'
        sed -n 's/^__imp_//p' link/undefined.txt | grep -E "$r_api" | sort -u >link/data.txt || true
        grep -v '^__imp_' link/undefined.txt | grep -E "$r_api" | sort -u |
            comm -23 - link/defined.txt | comm -23 - link/data.txt >link/functions.txt || true
        {
            echo '#include <stdlib.h>'
            sed 's/.*/void &(void) { abort(); }/' link/functions.txt
            sed 's/.*/void* &;/' link/data.txt
        } >link/r_api_link_stub.c
        $HOST-gcc -shared -o link/R.dll link/r_api_link_stub.c \
            -Wl,--export-all-symbols -Wl,--out-implib,link/libR.dll.a
        check "link all of src/ into tormaven.dll ($(wc -l <link/functions.txt) R functions and $(wc -l <link/data.txt) R variables stubbed)" \
            $HOST-g++ -shared -o all/tormaven.dll all/*.o link/libR.dll.a "${STATIC_RUNTIME[@]}"
        check "tormaven.dll exports R_init_tormaven" \
            bash -c "$HOST-objdump -p all/tormaven.dll | grep -qw R_init_tormaven"
    fi
fi

# ------------------------------------------------------ 3. test programs
say "building the stand-in R.dll, the fake backends and the test programs"
$HOST-gcc -std=gnu99 -O2 -Wall -Wextra -Werror -shared -DR_DLL_BUILD -I"$R_INCLUDE" -I"$HERE" \
    -o R.dll "$HERE/r_stub.c" -Wl,--export-all-symbols -Wl,--out-implib,libR.dll.a -static-libgcc

$HOST-gcc "${CFLAGS[@]}" -shared -I"$BACKEND_INCLUDE" -o fake_full.dll "$HERE/fake_backend.c" -static-libgcc
$HOST-gcc "${CFLAGS[@]}" -shared -DFAKE_MISSING_LAST -I"$BACKEND_INCLUDE" -o fake_missing.dll \
    "$HERE/fake_backend.c" -static-libgcc
$HOST-gcc "${CFLAGS[@]}" -shared -DFAKE_UNDERSCORE -I"$BACKEND_INCLUDE" -o fake_underscore.dll \
    "$HERE/fake_backend.c" -static-libgcc
mkdir -p engine
$HOST-gcc "${CFLAGS[@]}" -shared -o engine/fake_engine.dll "$HERE/fake_engine.c" \
    -Wl,--out-implib,libfake_engine.dll.a -static-libgcc
$HOST-gcc "${CFLAGS[@]}" -shared -DFAKE_NEEDS_ENGINE -I"$BACKEND_INCLUDE" \
    -o engine/fake_needs_engine.dll "$HERE/fake_backend.c" libfake_engine.dll.a -static-libgcc
$HOST-gcc "${CFLAGS[@]}" -DFAKE_IN_HOST -I"$BACKEND_INCLUDE" -c "$HERE/fake_backend.c" -o fake_host.o

exports() {  # the exported names of a DLL, one a line, sorted
    $HOST-objdump -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        grep -E '^[[:space:]]*\[ *[0-9]+\] [A-Za-z_][A-Za-z0-9_]*$' | awk '{print $NF}' | sort
}
# The 37 names, in list order, from the header itself.
$HOST-gcc -E -P -I"$BACKEND_INCLUDE" -x c - <<'EOF' | grep -oE 'NAME_[a-z_]+' | cut -c6- >names.txt
#include "tormaven_backend.h"
#define NAME_OF(name, result, params) NAME_##name
TORMAVEN_BACKEND_FUNCTIONS(NAME_OF)
EOF
sed 's/^/tormaven_/' names.txt | sort >expected_full.txt
grep -vx model_metadata names.txt | sed 's/^/tormaven_/' | sort >expected_missing.txt
{
    grep -vxE 'backend_init|model_load|context_create|token_get_score|model_metadata' names.txt |
        sed 's/^/tormaven_/'
    printf '_tormaven_%s\n' backend_init model_load context_create token_get_score model_metadata token_eos
} | sort >expected_underscore.txt
check "the header lists 37 functions" test "$(wc -l <names.txt)" = 37
check "engine/fake_needs_engine.dll imports from fake_engine.dll" \
    bash -c "$HOST-objdump -p engine/fake_needs_engine.dll | grep -q 'DLL Name: fake_engine.dll'"
for variant in full missing underscore; do
    exports fake_$variant.dll >exports_$variant.txt
    check "fake_$variant.dll exports exactly the $(wc -l <expected_$variant.txt) expected names" \
        diff expected_$variant.txt exports_$variant.txt
done

TEST_INCLUDES=(-I"$R_INCLUDE" -I"$SRC" -I"$BACKEND_INCLUDE" -I"$HERE")
$HOST-g++ "${CXXFLAGS[@]}" -Werror "${TEST_INCLUDES[@]}" -o loader_test.exe "$HERE/loader_test.cpp" \
    loader.o backend_api.o libR.dll.a "${STATIC_RUNTIME[@]}"
$HOST-g++ "${CXXFLAGS[@]}" -Werror -DLOADER_TEST_HOST_EXPORTS "${TEST_INCLUDES[@]}" \
    -o loader_host_test.exe "$HERE/loader_test.cpp" fake_host.o loader.o backend_api.o libR.dll.a \
    "${STATIC_RUNTIME[@]}"

# ------------------------------------------------------------- 4. wine
say "running under $(wine --version) (prefix $WINEPREFIX)"
# The first start lays out the prefix; without 32-bit wine it says it misses
# syswow64's rundll32, which 64-bit programs do not need.
wineboot -i >wineboot.log 2>&1 || { cat wineboot.log; exit 1; }
for program in loader_test loader_host_test; do
    set +e
    wine "./$program.exe" 2>&1 | tr -d '\r' | tee "$program.log"
    status=${PIPESTATUS[0]}
    set -e
    summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$program.log" | tail -1 || true)
    if [ -z "$summary" ]; then
        failed=$((failed + 1))
        printf 'FAIL %s.exe ended (status %s) without its summary line\n' "$program" "$status"
        continue
    fi
    passed=$((passed + ${summary%% passed*}))
    program_failed=${summary#*passed, }
    failed=$((failed + ${program_failed%% failed}))
    if [ "$status" -ne 0 ] && [ "${program_failed%% failed}" = 0 ]; then
        failed=$((failed + 1))
        printf 'FAIL %s.exe exited with status %s\n' "$program" "$status"
    fi
done

known=$(cat loader_test.log loader_host_test.log 2>/dev/null | grep -c '^KNOWN' || true)
if [ "$known" -gt 0 ]; then
    echo "known issues of the loader (reported, not counted as failures):"
    grep -h '^KNOWN' loader_test.log loader_host_test.log | sed 's/^KNOWN /  - /'
fi
say "done in $(($(date +%s) - START)) s; build folder $BUILD$([ "$KEEP_BUILD" = 1 ] || echo ' (removed)')"
echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
