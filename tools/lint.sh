#!/usr/bin/env bash
# Static checks of the whole tree; `make lint` runs it after `make install`.
#
#   bash tools/lint.sh
#
#   1. clang-format: every .cpp and .h under src/ is laid out as .clang-format says;
#   2. clang-tidy: every .cpp under src/, with the compile database CMake writes
#      for the extension (build/lint), passes the checks of .clang-tidy;
#   3. ruff check: the Python passes the rules of pyproject.toml's [tool.ruff];
#   4. ruff format: the Python is laid out as `ruff format` would lay it out.
#
# Every step runs even when an earlier one failed; the run fails when any did,
# and names them.  Missing tools are installed first: clang-format, clang-tidy
# (and CMake) from Debian's packages, ruff into the project venv.
# VPY names the venv's interpreter (default .venv/bin/python).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# One stream, so that each tool's findings stay under its step's heading.
exec 2>&1

VPY=${VPY:-.venv/bin/python}
[[ $VPY == /* ]] || VPY=$ROOT/$VPY
# Pinned: a new release may add rules or lay code out differently.
RUFF_PIN="ruff==0.17.8"
PYTHON_PATHS=(src/velmo tests bench reference tools)
# One per interpreter: CMake keeps the Python it found in its cache.
BUILD_DIR=build/lint-$("$VPY" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || echo none)

die() {
    echo "lint: $*" >&2
    exit 2
}

# --- tools -------------------------------------------------------------------

missing=()
command -v clang-format >/dev/null 2>&1 || missing+=(clang-format)
command -v clang-tidy >/dev/null 2>&1 || missing+=(clang-tidy)
cmake --version >/dev/null 2>&1 || missing+=(cmake)
if ((${#missing[@]} > 0)); then
    echo "== installing ${missing[*]} (apt-get)"
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        command -v sudo >/dev/null 2>&1 || die "step install: ${missing[*]} missing, and not root"
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    # A fresh machine may have no package lists yet: update once, then retry.
    if ! "${sudo[@]}" apt-get install -y "${missing[@]}"; then
        "${sudo[@]}" apt-get update && "${sudo[@]}" apt-get install -y "${missing[@]}" ||
            die "step install: apt-get could not install ${missing[*]}"
    fi
fi

[[ -x "$VPY" ]] || die "step install: $VPY not found; run 'make install' first"
if [[ $("$VPY" -m ruff --version 2>/dev/null) != "ruff ${RUFF_PIN#ruff==}" ]]; then
    echo "== installing $RUFF_PIN into the venv"
    "$VPY" -m pip install --quiet "$RUFF_PIN" || die "step install: pip could not install $RUFF_PIN"
fi

echo "clang-format: $(clang-format --version)"
echo "clang-tidy:   $(clang-tidy --version | grep -i 'llvm version' | sed 's/^ *//')"
echo "ruff:         $("$VPY" -m ruff --version)"

# --- the checks ----------------------------------------------------------------

failed=()

mapfile -t cxx_files < <(find src -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
mapfile -t cpp_files < <(find src -type f -name '*.cpp' | sort)

echo "== clang-format (${#cxx_files[@]} files)"
if ! clang-format --dry-run --Werror "${cxx_files[@]}"; then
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
        xargs -P "$(nproc)" -I{} sh -c 'out=$(clang-tidy -p "$1" --quiet "$2" 2>&1) ||
            { printf "%s\n" "$out" | grep -v " warnings\? generated\.$" >&2; exit 1; }' \
            sh "$BUILD_DIR" {}
}
mkdir -p "$BUILD_DIR"
if ! tidy; then
    failed+=(clang-tidy)
fi

echo "== ruff check"
if ! "$VPY" -m ruff check --no-cache "${PYTHON_PATHS[@]}"; then
    failed+=("ruff check")
fi

echo "== ruff format --check"
if ! "$VPY" -m ruff format --check --no-cache --output-format concise "${PYTHON_PATHS[@]}"; then
    failed+=("ruff format")
fi

if ((${#failed[@]} > 0)); then
    list=$(printf ', %s' "${failed[@]}")
    echo "lint: FAILED: ${list#, }"
    echo "lint: layout is fixed by: clang-format -i \$(find src -name '*.cpp' -o -name '*.h');" \
        "$VPY -m ruff format ${PYTHON_PATHS[*]}"
    exit 1
fi
echo "lint: all checks passed"
