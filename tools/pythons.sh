#!/usr/bin/env bash
# usage: bash tools/pythons.sh [--list | --newest | --oldest | --version 3.X]
#
# The supported CPython interpreters on this machine (3.8 to 3.13, for the
# compiled build; PyPy is pypy3, found by PATH alone):
#
#   bash tools/pythons.sh                 # every one found, newest first, one path a line
#   bash tools/pythons.sh --list          # the same as "3.X /path" lines
#   bash tools/pythons.sh --newest | --oldest | --version 3.X    # one path
#
# For each version, python3.X on PATH if it really runs, else the newest
# pyenv installation of it (a release, 3.X.N).  pyenv's shims on PATH are
# passed over: a path printed is the interpreter itself, never a shim (which
# may run another version once pyenv is told another, and costs a pyenv run
# at every start).  A path is printed only when there is one: otherwise a
# line on standard error says why, and the exit status is 1 (2 for a bad
# argument).
set -uo pipefail

SUPPORTED=(3.13 3.12 3.11 3.10 3.9 3.8)
USAGE=$(sed -n '2s/^# //p' "${BASH_SOURCE[0]}")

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
        # This comment, from its usage line on, and nothing run.
        sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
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
        die "$wanted is not a supported version: this finds CPython ${SUPPORTED[-1]} to ${SUPPORTED[0]} (PyPy: pypy3)" 2
fi

# Asked of pyenv once, and only when PYENV_ROOT does not say it.
if [[ -n ${PYENV_ROOT:-} ]]; then
    PYENV_ROOT_DIR=$PYENV_ROOT
else
    PYENV_ROOT_DIR=$(pyenv root 2>/dev/null) || PYENV_ROOT_DIR=$HOME/.pyenv
fi
PYENV_ROOT_DIR=${PYENV_ROOT_DIR%/}

is_shim_dir() {
    case $1 in
    "$PYENV_ROOT_DIR"/shims | "$PYENV_ROOT_DIR"/plugins/*/shims) return 0 ;;
    *) return 1 ;;
    esac
}

runs() {
    [[ -x $1 ]] && "$1" -c 'import sys, venv' >/dev/null 2>&1
}

newest_installed() {
    # The newest pyenv release of the version; pre-releases and free-threaded
    # builds (3.X.Nt) have other names.
    local version=$1 candidate best= patch=-1
    for candidate in "$PYENV_ROOT_DIR"/versions/"$version".*/bin/python"$version"; do
        [[ $candidate =~ /versions/${version//./\\.}\.([0-9]+)/bin/ ]] || continue
        if ((10#${BASH_REMATCH[1]} > patch)); then
            best=$candidate patch=$((10#${BASH_REMATCH[1]}))
        fi
    done
    [[ -n $best ]] && runs "$best" && echo "$best"
}

find_one() {
    # The first python3.X on PATH, as the shell would take it, if it runs and
    # is no shim; else (a shim stands for pyenv) pyenv's newest installation.
    local version=$1 dir candidate
    IFS=: read -r -a dirs <<<"${PATH:-}"
    for dir in "${dirs[@]}"; do
        dir=${dir%/}
        candidate=${dir:-.}/python$version
        [[ -f $candidate && -x $candidate ]] || continue
        if ! is_shim_dir "$dir" && runs "$candidate"; then
            echo "$candidate"
            return 0
        fi
        break
    done
    newest_installed "$version"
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
