#!/usr/bin/env bash
# The supported CPython interpreters on this machine, newest first, one path
# a line:  bash tools/pythons.sh [--newest | --oldest | --version X.Y]
#
# For each version, python3.X on PATH if it really runs (a pyenv shim may
# not), else the newest pyenv installation of it.
set -uo pipefail

SUPPORTED=(3.13 3.12 3.11 3.10 3.9 3.8)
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

found=()
for version in "${SUPPORTED[@]}"; do
    if path=$(find_one "$version"); then
        found+=("$version $path")
    fi
done

case "${1:-}" in
--newest) [[ ${#found[@]} -gt 0 ]] && echo "${found[0]#* }" ;;
--oldest) [[ ${#found[@]} -gt 0 ]] && echo "${found[-1]#* }" ;;
--version)
    for entry in "${found[@]}"; do
        [[ ${entry%% *} == "$2" ]] && echo "${entry#* }"
    done
    ;;
--list) printf '%s\n' "${found[@]}" ;;
*) for entry in "${found[@]}"; do echo "${entry#* }"; done ;;
esac
