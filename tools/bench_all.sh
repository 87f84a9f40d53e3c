#!/usr/bin/env bash
# The benchmark on every supported interpreter found, or on PYTHON alone,
# each in its venv (.venv-3.X, as make test-all makes them); one table per
# version.  Each version's figures are also written to build/bench/3.X.json,
# which `make bench-tables` (tools/bench_tables.py) makes the README's
# tables from.
#
#   [PYTHON=/path/to/python3.X] bash tools/bench_all.sh [run_bench.py args]
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

if [[ -n ${PYTHON:-} ]]; then
    pythons=("$PYTHON")
else
    mapfile -t pythons < <(bash tools/pythons.sh | tac)  # oldest first
fi
((${#pythons[@]} > 0)) || {
    echo "no supported Python found; set PYTHON=/path/to/python3.X" >&2
    exit 1
}
status=0
for python in "${pythons[@]}"; do
    version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])') || {
        status=1
        continue
    }
    echo "==== CPython $version"
    # Each version's figures are kept for tools/bench_tables.py; a --json
    # among the arguments comes later and wins.
    mkdir -p build/bench
    bash tools/venv.sh "$python" ".venv-$version" &&
        ".venv-$version/bin/python" bench/run_bench.py --json "build/bench/$version.json" "$@" ||
        status=1
    echo
done
exit "$status"
