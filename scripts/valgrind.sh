#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck with a full leak check, and
# fails on any report that belongs to the package: an error (invalid
# read or write, use of uninitialised memory, bad free) or a definitely or
# indirectly lost block whose first frame past the C runtime is in the
# package's library, the fake backend or our llama.cpp backend. Reports that
# start inside R itself or inside the llama.cpp engine are listed but not
# counted.
#
# The package is built for this lane without debug information, so that
# valgrind names its library in every frame of it.
#
# Every file with the fake backend runs, and the real-backend files that
# cross every routine (text, model, generation, streaming, grammars, the R
# interface, callbacks). The other real-backend files (VALGRIND_ONLY overrides
# the list) spend their time in the engine's arithmetic or in child processes
# (damaged models, embeddings, cache reuse and chat, structured output, task
# verbs, RPC, servers, clusters, interrupts, downloads, limits), which take
# most of an hour under memcheck and run under AddressSanitizer in the package
# lane; new real-backend files stay out until they are added here. Some of
# them also compare texts sampled at high temperature after different batch
# shapes, which can differ in the last bits on the CPU valgrind presents.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${SKIP_SETUP:-}" ] || bash scripts/setup.sh

work=${VALGRIND_DIR:-/tmp/tormaven-valgrind}
rm -rf "$work"
mkdir -p "$work/lib" "$work/pkg"
tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' -cf - . | tar -xf - -C "$work/pkg"
printf 'CXXFLAGS = -O2\nCXX17FLAGS = -O2\n' > "$work/Makevars"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load -l "$work/lib" "$work/pkg" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

log="$work/valgrind.log"
only=${VALGRIND_ONLY-'^(?!real-)|^real-(acquire|generate|grammar|model|nonascii-paths|rapi|stream|text)$'}
set +e
TORMAVEN_TEST_ONLY="$only" R_LIBS="$work/lib" R --vanilla -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=none --num-callers=30 --log-file=$log" \
  -f tests/run-tests.R
status=$?
set -e
python3 - "$log" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
lines = [re.sub(r"^==\d+== ?", "", l) for l in text.splitlines()]
blocks, current = [], []
for line in lines:
    if line.strip() == "":
        if current:
            blocks.append(current)
        current = []
    else:
        current.append(line)
if current:
    blocks.append(current)

runtime = re.compile(r"vg_replace_|vgpreload|/libc\.so|/libc-|/libstdc\+\+|/libgcc|/ld-linux|/libm\.so")
ours = re.compile(r"/tormaven\.so\)|\(fake_\w+\.c:|libtormaven_backend")
engine = re.compile(r"libllama|libggml")
error_head = re.compile(r"(Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched free|Source and destination overlap)")
leak_head = re.compile(r"(definitely|indirectly) lost in loss record")

def first_frame(block):
    for line in block[1:]:
        if re.match(r"\s*(at|by) 0x", line) and not runtime.search(line):
            return line
    return ""

counted, listed = [], []
for b in blocks:
    head = b[0]
    if not (error_head.match(head) or leak_head.search(head)):
        continue
    frame = first_frame(b)
    stack = "\n".join(b)
    # glibc's dynamic loader reads whole words past the end of short strings
    # while it expands $ORIGIN in a library's run path: a known false report.
    in_loader = re.search(r"\b(_dl_open|dl_open_worker|_dl_map_object)\b", stack)
    if in_loader:
        listed.append(head + "\n  in the dynamic loader: " + frame.strip())
    elif ours.search(frame) or (error_head.match(head) and ours.search(stack) and not engine.search(frame)):
        counted.append(stack)
    else:
        listed.append(head + "\n  first frame: " + frame.strip())
summary = [l for l in lines if re.search(r"(definitely|indirectly) lost:|ERROR SUMMARY", l)]
print("\n".join(summary[-3:]))
if listed:
    print(f"\n{len(listed)} report(s) from R or the engine (not counted):")
    print("\n".join(listed[:10]))
if counted:
    print(f"\n{len(counted)} report(s) from the package:\n")
    print("\n\n".join(counted[:20]))
    sys.exit(1)
print("valgrind: no errors and no lost blocks from the package")
PY
exit $status
