#!/usr/bin/env bash
# Runs the whole test suite under valgrind's memcheck with a full leak check,
# and fails when valgrind reports an error (invalid read or write, use of
# uninitialised memory, bad free) or a definitely or indirectly lost block
# whose stack passes through the package's native library.
#
# The real-backend tests are included when a backend is installed; the
# engine's own one-time allocations are not the package's and are not counted.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${SKIP_SETUP:-}" ] || bash scripts/setup.sh
log=${VALGRIND_LOG:-/tmp/tormaven-valgrind.log}
rm -f "$log"
set +e
R --vanilla -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=none --track-origins=no --log-file=$log" \
  -f tests/run-tests.R
status=$?
set -e
python3 - "$log" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
# valgrind prefixes every line with ==pid==; blocks are separated by empty
# prefixed lines.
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
ours = ("tormaven.so", "fake_")
bad = []
for b in blocks:
    head = b[0]
    stack = "\n".join(b)
    is_error = re.match(r"(Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched free|Source and destination overlap)", head)
    is_leak = re.search(r"(definitely|indirectly) lost in loss record", head)
    if (is_error or is_leak) and any(o in stack for o in ours):
        bad.append(stack)
summary = [l for l in lines if re.search(r"(definitely|indirectly) lost:|ERROR SUMMARY", l)]
print("\n".join(summary[-3:]))
if bad:
    print(f"\n{len(bad)} report(s) involving the package:\n")
    print("\n\n".join(bad[:20]))
    sys.exit(1)
print("valgrind: no errors and no lost blocks from the package")
PY
exit $status
