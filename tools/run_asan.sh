#!/usr/bin/env bash
# usage: [PYTHON=/path/to/python3.X] bash tools/run_asan.sh [pytest args]
#
# The whole test suite against the extension built with AddressSanitizer and
# UBSan, on the stock (uninstrumented) interpreter.
#
# PYTHON defaults to the newest supported interpreter found.  The sanitized
# build lives in its own venv (.venv-asan-3.X) and its own build directory
# (build/asan-3.X), so it never mixes with the normal build.
#
# Every sanitizer report fails the run: each process (pytest and every
# subprocess a test starts, which inherit the environment) halts on its first
# report, and reports are also written to a log directory that is checked at
# the end -- a test that expects a subprocess to fail cannot hide one.
set -euo pipefail
# -h or --help: this comment, from its usage line on, and nothing run.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
    exit 0
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

if [[ -z "${PYTHON:-}" ]]; then
    PYTHON=$(bash tools/pythons.sh --newest)
fi
[[ -n "${PYTHON:-}" ]] || { echo "no supported Python found; set PYTHON=/path/to/python3.X" >&2; exit 1; }
VERSION=$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
VENV=$ROOT/.venv-asan-$VERSION
VPY=$VENV/bin/python
if [[ -e "$VENV" ]] && ! "$VPY" -c '' >/dev/null 2>&1; then
    rm -rf "$VENV"
fi
if [[ ! -x "$VPY" ]]; then
    "$PYTHON" -m venv "$VENV"
    "$VPY" -m pip install --quiet --upgrade pip
fi

# The test extra of pyproject.toml (the package itself comes next, built
# with the sanitizers).
"$VPY" -m pip install --quiet "pytest>=7" "hypothesis>=6" "packaging>=20.9" "pytest-xdist>=3.5"
# Always rebuilt from the working tree; RelWithDebInfo keeps the optimiser on
# and gives reports file:line frames.
"$VPY" -m pip install --quiet --force-reinstall --no-deps . \
    --config-settings=cmake.define.VELMO_SANITIZE=ON \
    --config-settings=cmake.define.VELMO_WERROR=ON \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=build-dir=build/asan-$VERSION

# UBSan, loaded beside ASan, ignores UBSAN_OPTIONS' log_path (its own report
# path setter binds to ASan's copy), so every interpreter of this venv --
# subprocesses of tests included -- points UBSan's own report file at the log
# directory at startup, through a .pth hook.
SITE=$("$VPY" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
cat > "$SITE/_velmo_sanitizer_logs.py" <<'PY'
"""UBSan reports of this process go to the log directory of tools/run_asan.sh."""
import os

_path = os.environ.get("VELMO_UBSAN_LOG_PATH")
_runtime = os.environ.get("VELMO_UBSAN_RUNTIME")
if _path and _runtime:
    import ctypes

    ctypes.CDLL(_runtime).__sanitizer_set_report_path(_path.encode())
PY
echo "import _velmo_sanitizer_logs" > "$SITE/_velmo_sanitizer_logs.pth"

# The interpreter is not instrumented, so the runtimes must be loaded before
# anything else; libubsan is preloaded too so that it does not arrive late
# through dlopen of the extension.
CXX=${CXX:-g++}
LIBASAN=$("$CXX" -print-file-name=libasan.so)
LIBUBSAN=$("$CXX" -print-file-name=libubsan.so)
for lib in "$LIBASAN" "$LIBUBSAN"; do
    [[ "$lib" == /* && -e "$lib" ]] || { echo "sanitizer runtime not found: $lib" >&2; exit 1; }
done

LOG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/velmo-asan.XXXXXX")
trap 'rm -rf "$LOG_DIR"' EXIT

status=0
env \
    LD_PRELOAD="$LIBASAN $LIBUBSAN${LD_PRELOAD:+ $LD_PRELOAD}" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$LOG_DIR/asan:log_exe_name=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    VELMO_UBSAN_LOG_PATH="$LOG_DIR/ubsan" \
    VELMO_UBSAN_RUNTIME="$LIBUBSAN" \
    VELMO_SANITIZED=1 \
    "$VPY" -m pytest "$@" || status=$?

shopt -s nullglob
reports=("$LOG_DIR"/*)
if ((${#reports[@]} > 0)); then
    for report in "${reports[@]}"; do
        echo "==== sanitizer report: $(basename "$report")" >&2
        cat "$report" >&2
    done
    echo "run_asan: ${#reports[@]} sanitizer report(s)" >&2
    ((status != 0)) || status=1
fi
exit "$status"
