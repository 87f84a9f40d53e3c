#!/usr/bin/env bash
# usage: [VPY=.venv/bin/python] bash tools/lint.sh
#
# Static checks of the whole tree; `make lint` runs it after `make install`.
#
#   1. clang-format: every .cpp and .h under src/ is laid out as .clang-format says;
#   2. clang-tidy: every .cpp under src/, with the compile database CMake writes
#      for the extension (build/lint), passes the checks of .clang-tidy;
#   3. ruff check: the Python passes the rules of pyproject.toml's [tool.ruff];
#   4. ruff format: the Python is laid out as `ruff format` would lay it out.
#
# Every step runs even when an earlier one failed; the run fails when any did,
# and names them.  The tools come from PyPI, pinned, into a venv of their own
# (.venv-lint, made from the newest supported interpreter found): clang-format,
# clang-tidy, ruff, and CMake when the system has none.  VPY names the project
# venv's interpreter (default .venv/bin/python), whose Python headers the
# compile database uses.
set -uo pipefail
if (($# > 0)); then
    if [[ $1 == -h || $1 == --help ]]; then
        # This comment, from its usage line on, and nothing run.
        sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
        exit 0
    fi
    echo "lint: unexpected argument: $1 (bash tools/lint.sh --help)" >&2
    exit 2
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# One stream, so that each tool's findings stay under its step's heading.
exec 2>&1

VPY=${VPY:-.venv/bin/python}
[[ $VPY == /* ]] || VPY=$ROOT/$VPY
# Pinned: a new release may add rules or lay code out differently.  From 17 on,
# clang-tidy's misc-* takes in misc-include-cleaner, which .clang-tidy does not
# expect; 14's wheel ships no compiler headers.
CLANG_FORMAT_PIN="clang-format==16.0.6"
CLANG_TIDY_PIN="clang-tidy==16.0.4"
RUFF_PIN="ruff==0.17.8"
CMAKE_PIN="cmake==3.31.10"
LINT_VENV=$ROOT/.venv-lint
LPY=$LINT_VENV/bin/python
PYTHON_PATHS=(src/velmo tests bench tools)
# One per interpreter: CMake keeps the Python it found in its cache.
BUILD_DIR=build/lint-$("$VPY" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || echo none)

die() {
    echo "lint: $*" >&2
    exit 2
}

# --- tools -------------------------------------------------------------------

[[ -x "$VPY" ]] || die "step install: $VPY not found; run 'make install' first"
pins=("$CLANG_FORMAT_PIN" "$CLANG_TIDY_PIN" "$RUFF_PIN")
cmake --version >/dev/null 2>&1 || pins+=("$CMAKE_PIN")
if ! "$LPY" -c '' >/dev/null 2>&1; then
    python=$(bash tools/pythons.sh --newest) || true
    [[ -n $python ]] || die "step install: no supported Python found for $LINT_VENV"
    echo "== making $LINT_VENV with $python"
    rm -rf "$LINT_VENV"
    "$python" -m venv "$LINT_VENV" || die "step install: could not make $LINT_VENV"
fi
if [[ $(cat "$LINT_VENV/.pins" 2>/dev/null) != "${pins[*]}" ]]; then
    echo "== installing ${pins[*]} into $LINT_VENV"
    "$LPY" -m pip install --quiet --disable-pip-version-check "${pins[@]}" ||
        die "step install: pip could not install ${pins[*]}"
    echo "${pins[*]}" >"$LINT_VENV/.pins"
fi
# The venv's tools first; CMake from it only when the system has none.
export PATH=$LINT_VENV/bin:$PATH
# The binaries themselves: clang-tidy's wrapper script needs pkg_resources,
# which new venvs lack, and prints a line of its own.
site=$("$LPY" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
CLANG_FORMAT=$site/clang_format/data/bin/clang-format
CLANG_TIDY=$site/clang_tidy/data/bin/clang-tidy

echo "clang-format: $("$CLANG_FORMAT" --version)"
echo "clang-tidy:   $("$CLANG_TIDY" --version | grep -i 'llvm version' | sed 's/^ *//')"
echo "ruff:         $(ruff --version)"
echo "cmake:        $(cmake --version | head -n 1)"

# --- the checks ----------------------------------------------------------------

failed=()

mapfile -t cxx_files < <(find src -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
mapfile -t cpp_files < <(find src -type f -name '*.cpp' | sort)

echo "== clang-format (${#cxx_files[@]} files)"
if ! "$CLANG_FORMAT" --dry-run --Werror "${cxx_files[@]}"; then
    failed+=(clang-format)
fi

echo "== clang-tidy (${#cpp_files[@]} files)"
tidy() {
    # The compile database is the extension's own build: its flags, its
    # definitions and the headers of the venv's Python.
    local include
    include=$("$VPY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])') || {
        echo "lint: $VPY does not run" >&2
        return 1
    }
    cmake -S . -B "$BUILD_DIR" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DPython_EXECUTABLE="$VPY" >"$BUILD_DIR/configure.log" 2>&1 || {
        cat "$BUILD_DIR/configure.log" >&2
        echo "lint: cmake could not configure $BUILD_DIR" >&2
        return 1
    }
    if [[ ! -f "$include/Python.h" ]] ||
        ! grep -qF -- "$include" "$BUILD_DIR/compile_commands.json"; then
        echo "lint: the compile database does not use the venv's Python headers ($include)" >&2
        return 1
    fi
    # One process per file, in parallel; each prints its findings as a block.
    printf '%s\n' "${cpp_files[@]}" |
        xargs -P "$(nproc)" -I{} sh -c 'out=$("$1" -p "$2" --quiet "$3" 2>&1) ||
            { printf "%s\n" "$out" | grep -v " warnings\? generated\.$" >&2; exit 1; }' \
            sh "$CLANG_TIDY" "$BUILD_DIR" {}
}
mkdir -p "$BUILD_DIR"
if ! tidy; then
    failed+=(clang-tidy)
fi

echo "== ruff check"
if ! ruff check --no-cache "${PYTHON_PATHS[@]}"; then
    failed+=("ruff check")
fi

echo "== ruff format --check"
if ! ruff format --check --no-cache --output-format concise "${PYTHON_PATHS[@]}"; then
    failed+=("ruff format")
fi

if ((${#failed[@]} > 0)); then
    list=$(printf ', %s' "${failed[@]}")
    echo "lint: FAILED: ${list#, }"
    echo "lint: layout is fixed by: .venv-lint/bin/clang-format -i \$(find src -name '*.cpp' -o -name '*.h');" \
        ".venv-lint/bin/ruff format ${PYTHON_PATHS[*]}"
    exit 1
fi
echo "lint: all checks passed"
