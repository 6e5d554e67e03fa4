#!/usr/bin/env bash
# The core and the extension module under AddressSanitizer and
# UndefinedBehaviorSanitizer, leak detection included:
#   1. the C++ tests, built in build/asan, under ctest;
#   2. the extension module, built in build/asan-wheel and installed into
#      build/asan-py (never into the interpreter's own site-packages), under
#      the Python tests, with the ASan runtime preloaded into the interpreter.
# Any sanitizer report fails the run (exit status non-zero) and is printed.
#
#   bash scripts/sanitize.sh                  # everything
#   bash scripts/sanitize.sh -k "not fuzz"    # extra arguments go to pytest
#
# Every Python test runs, the statistical ones included: under the sanitizers
# the whole suite takes a few minutes on two cores.
#
# Leaks in the Python half. The interpreter does not free everything at exit,
# and its frames have no frame pointers, so its stacks are cut short: a leak
# is charged to the core only when its stack names the core (drel::) or the
# extension module (pydrel). Such a leak fails the run; the interpreter's own
# (allocated by its object and memory allocators, listed in
# build/asan/lsan-python.supp) are suppressed, and any other leak without a
# frame of ours is counted and ignored.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${DREL_BUILD_JOBS:-2}

bash scripts/setup.sh --tests

asan_rt=$(readlink -f "$(gcc -print-file-name=libasan.so)")
stdcxx_rt=$(readlink -f "$(g++ -print-file-name=libstdc++.so)")
for lib in "$asan_rt" "$stdcxx_rt"; do
  [ -f "$lib" ] || { echo "missing runtime library $lib" >&2; exit 2; }
done

mkdir -p build/asan
logs="$root/build/asan/logs"
rm -rf "$logs"
mkdir -p "$logs"

common_asan="halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"

echo "== C++ tests (build/asan)"
cmake -S . -B build/asan -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDREL_SANITIZE=ON -DDREL_BUILD_TESTS=ON -DDREL_NATIVE=OFF >/dev/null
ASAN_OPTIONS="detect_leaks=1:$common_asan" cmake --build build/asan --parallel "$jobs"
ASAN_OPTIONS="detect_leaks=1:$common_asan:exitcode=86" LSAN_OPTIONS="exitcode=88" \
  ctest --test-dir build/asan --output-on-failure --parallel "$jobs"

echo "== extension module (build/asan-wheel -> build/asan-py)"
python3 -m pip install --quiet --no-deps --no-build-isolation --upgrade --root-user-action=ignore \
  --target build/asan-py \
  -C build-dir=build/asan-wheel \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.DREL_SANITIZE=ON \
  -C cmake.define.DREL_NATIVE=OFF \
  -C cmake.define.DREL_BUILD_TESTS=OFF \
  -C "build.tool-args=-j$jobs" \
  .
ext=$(ls build/asan-py/drelmodel/pydrel*.so)
# The loader's list is read whole before it is searched: grep -q in a pipe
# would exit at the first match and, under pipefail, a late write of ldd's
# into the closed pipe (SIGPIPE) would fail the check at random.
linked=$(ldd "$ext")
grep -q libasan <<<"$linked" || { echo "$ext is not linked against the ASan runtime" >&2; exit 2; }

supp="$root/build/asan/lsan-python.supp"
cat >"$supp" <<'EOF'
# Allocation entry points of the interpreter and of NumPy. A leak whose
# innermost frames are one of these was allocated by the interpreter for a
# Python object; none of them lies on a path by which the core allocates.
leak:_PyObject_Malloc
leak:_PyObject_Calloc
leak:_PyObject_Realloc
leak:_PyMem_RawMalloc
leak:_PyMem_RawCalloc
leak:_PyMem_RawRealloc
leak:_PyObject_GC_New
leak:gc_alloc
leak:_PyObject_New
leak:PyThread_allocate_lock
leak:PyFloat_FromDouble
leak:PyUnicode_New
leak:resize_compact
leak:PyDataMem_UserNEW
leak:default_malloc
leak:default_calloc
EOF

echo "== Python tests against $ext"
# The real interpreter, not a shell shim, receives the preload; libstdc++ is
# preloaded too, so that ASan finds the C++ runtime's exception functions
# (the interpreter itself does not load them). Python objects come from
# malloc, so that ASan sees them and LSan scans them. -P keeps the source
# folder drelmodel/ (which holds no compiled module) off the module path.
py=$(python3 -c 'import sys; print(sys.executable)')
export PYTHONPATH="$root/build/asan-py"
export PYTHONMALLOC=malloc
export DREL_SANITIZED=1
export ASAN_OPTIONS="detect_leaks=1:$common_asan:exitcode=86:log_path=$logs/asan"
export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0:exitcode=0"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$logs/ubsan"
preload="$asan_rt $stdcxx_rt"
LD_PRELOAD="$preload" "$py" -P -c '
import sys, drelmodel.pydrel as p
assert p.__file__.startswith(sys.argv[1]), p.__file__
print("importing", p.__file__)
' "$root/build/asan-py"
status=0
LD_PRELOAD="$preload" "$py" -P -m pytest -q -p no:cacheprovider tests/python "$@" || status=$?

if [ "$status" -gt 5 ]; then
  # Not one of pytest's own exit statuses: a sanitizer (86 ASan, 87 UBSan)
  # or a signal ended the process. ASan reports are in the log files, but
  # UBSan's ignore log_path when ASan is loaded and go to file descriptor 2,
  # which a test's capfd may have been holding: run again, verbosely, with
  # C-level output left alone (capfd made sys-level for this run), up to the
  # first failure, so that the test and its report are shown.
  echo "== the test process ended with status $status; again, verbosely, to show the report"
  cat >"$root/build/asan/drel_sys_capture.py" <<'EOF'
import pytest


@pytest.fixture
def capfd(capsys):
    return capsys
EOF
  PYTHONPATH="$PYTHONPATH:$root/build/asan" LD_PRELOAD="$preload" "$py" -P -m pytest -v -x --capture=sys \
    -p drel_sys_capture -p no:cacheprovider tests/python "$@" >"$logs/rerun-stdout.txt" 2>"$logs/rerun-stderr.txt" || true
  echo "last test started:"
  grep "::" "$logs/rerun-stdout.txt" | tail -1 || true
  echo "its report:"
  grep -v "^\s*$" "$logs/rerun-stderr.txt" | grep -A60 -m1 "runtime error\|ERROR: AddressSanitizer\|AddressSanitizer:" \
    || tail -60 "$logs/rerun-stderr.txt"
  echo "(the report above ended the test process)"
fi

# Sort the reports: every ASan or UBSan error, and every leak that names the
# core or the extension module, is a failure.
"$py" - "$logs" <<'EOF' || status=$((status ? status : 1))
import pathlib, re, sys

ours = re.compile(r"drel::|pydrel|/drelmodel/|/src/drel/")
errors, core_leaks, other_leaks = [], [], 0
for log in sorted(pathlib.Path(sys.argv[1]).glob("[au][sb]san.*")):
    text = log.read_text(errors="replace")
    if "ERROR: AddressSanitizer" in text or "runtime error:" in text:
        errors.append(f"--- {log.name}\n{text}")
        continue
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
        if not block.startswith(("Direct leak", "Indirect leak")):
            continue
        block = block.split("\nSUMMARY:")[0]
        if ours.search(block):
            core_leaks.append(f"--- {log.name}\n{block}")
        else:
            other_leaks += 1
for report in errors + core_leaks:
    print(report)
print(f"sanitizer errors: {len(errors)}; leaks of the core or the extension: {len(core_leaks)}; "
      f"other unsuppressed leak reports (interpreter, ignored): {other_leaks}")
sys.exit(1 if errors or core_leaks else 0)
EOF
[ "$status" -eq 0 ] && echo "== no sanitizer reports"
exit "$status"
