#!/usr/bin/env bash
# The supported CPython interpreters on this machine:
#
#   bash tools/pythons.sh                 # every one found, newest first, one path a line
#   bash tools/pythons.sh --list          # the same as "3.X /path" lines
#   bash tools/pythons.sh --newest | --oldest | --version 3.X    # one path
#
# For each version, python3.X on PATH if it really runs (a pyenv shim may
# not), else the newest pyenv installation of it.  A path is printed only
# when there is one: otherwise a line on standard error says why, and the
# exit status is 1 (2 for a bad argument).
set -uo pipefail

SUPPORTED=(3.13 3.12 3.11 3.10 3.9 3.8)
USAGE="usage: bash tools/pythons.sh [--list | --newest | --oldest | --version 3.X]"

die() {
    echo "pythons: $1" >&2
    exit "${2:-1}"
}

mode=all
wanted=
case $# in
0) ;;
1 | 2)
    case $1 in
    --list | --newest | --oldest) mode=${1#--} ;;
    --version)
        mode=version
        wanted=${2:-}
        [[ -n $wanted ]] || die "--version needs a version, e.g. --version ${SUPPORTED[0]}" 2
        ;;
    -h | --help)
        echo "$USAGE"
        exit 0
        ;;
    *) die "unknown argument: $1"$'\n'"$USAGE" 2 ;;
    esac
    [[ $# == 1 || $mode == version ]] || die "unexpected argument: $2"$'\n'"$USAGE" 2
    ;;
*) die "too many arguments"$'\n'"$USAGE" 2 ;;
esac
if [[ $mode == version ]]; then
    supported=0
    for version in "${SUPPORTED[@]}"; do
        [[ $version == "$wanted" ]] && supported=1
    done
    ((supported)) ||
        die "$wanted is not a supported version; velmo supports CPython ${SUPPORTED[-1]} to ${SUPPORTED[0]}" 2
fi

PYENV_ROOT_DIR=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")

find_one() {
    local version=$1 candidate
    if candidate=$(command -v "python$version" 2>/dev/null) &&
        "$candidate" -c 'import sys, venv' >/dev/null 2>&1; then
        echo "$candidate"
        return 0
    fi
    candidate=$(ls -d "$PYENV_ROOT_DIR"/versions/"$version".*/bin/python"$version" 2>/dev/null |
        sort -V | tail -n 1)
    if [[ -n $candidate ]] && "$candidate" -c 'import sys, venv' >/dev/null 2>&1; then
        echo "$candidate"
        return 0
    fi
    return 1
}

if [[ $mode == version ]]; then
    find_one "$wanted" ||
        die "no CPython $wanted found (python$wanted on PATH that runs, or in $PYENV_ROOT_DIR/versions)"
    exit 0
fi

found=()
for version in "${SUPPORTED[@]}"; do
    if path=$(find_one "$version"); then
        found+=("$version $path")
    fi
done
((${#found[@]} > 0)) ||
    die "no supported CPython (${SUPPORTED[-1]} to ${SUPPORTED[0]}) found on PATH or in $PYENV_ROOT_DIR/versions"

case $mode in
newest) echo "${found[0]#* }" ;;
oldest) echo "${found[-1]#* }" ;;
list) printf '%s\n' "${found[@]}" ;;
all) for entry in "${found[@]}"; do echo "${entry#* }"; done ;;
esac
