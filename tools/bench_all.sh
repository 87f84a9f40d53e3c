#!/usr/bin/env bash
# usage: [PYTHON=/path/to/python3.X] bash tools/bench_all.sh [run_bench.py args]
#
# The benchmark on every supported interpreter found, each in its venv
# (.venv-3.X, as make test-all makes them), then the pure-Python build on the
# newest CPython (.venv-pure-3.X) and on PyPy when pypy3 is on PATH
# (.venv-pypy); or on PYTHON alone (the pure build when VELMO_NO_EXTENSIONS=1
# or PYTHON is PyPy).  One table per run.  Each run's figures are also written
# to build/bench/: 3.X.json for the compiled module, pure-3.X.json and
# pypy-3.X.json for the pure build; `make bench-tables`
# (tools/bench_tables.py) makes the README's tables from them.  The arguments
# go to bench/run_bench.py, whose --help lists them.
set -uo pipefail
# -h or --help: this comment, from its usage line on, and nothing run.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
    exit 0
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

# One run per line: python, and whether the pure build is forced.
runs=()
if [[ -n ${PYTHON:-} ]]; then
    runs+=("$PYTHON ${VELMO_NO_EXTENSIONS:-}")
else
    while read -r python; do
        runs+=("$python ")
    done < <(bash tools/pythons.sh | tac) # oldest first
    newest=$(bash tools/pythons.sh --newest 2>/dev/null) && runs+=("$newest 1")
    pypy=$(command -v pypy3 2>/dev/null) && runs+=("$pypy ")
fi
((${#runs[@]} > 0)) || {
    echo "no supported Python found; set PYTHON=/path/to/python3.X" >&2
    exit 1
}
status=0
for run in "${runs[@]}"; do
    python=${run%% *}
    forced=${run#* }
    identity=$("$python" -c 'import platform, sys; print("%d.%d" % sys.version_info[:2], platform.python_implementation())') || {
        status=1
        continue
    }
    version=${identity% *}
    implementation=${identity#* }
    if [[ $implementation == PyPy ]]; then
        name=pypy-$version venv=.venv-pypy title="PyPy $version (the pure-Python build)"
    elif [[ -n $forced && $forced != 0 ]]; then
        name=pure-$version venv=.venv-pure-$version title="CPython $version, the pure-Python build"
    else
        name=$version venv=.venv-$version title="CPython $version"
    fi
    echo "==== $title"
    # Each run's figures are kept for tools/bench_tables.py; a --json among
    # the arguments comes later and wins.
    mkdir -p build/bench
    if [[ $name == pure-* ]]; then export VELMO_NO_EXTENSIONS=1; else unset VELMO_NO_EXTENSIONS; fi
    bash tools/venv.sh "$python" "$venv" &&
        "$venv/bin/python" bench/run_bench.py --json "build/bench/$name.json" "$@" ||
        status=1
    echo
done
exit "$status"
