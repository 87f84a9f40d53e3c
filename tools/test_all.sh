#!/usr/bin/env bash
# The whole test suite on every supported interpreter found, each in a venv
# of its own (.venv-3.X), one after another; ends with one line per version.
#
#   bash tools/test_all.sh [--require-all] [pytest args]
#
# --require-all fails the run unless all six supported versions were found
# (and passed), as CI requires.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

SUPPORTED=(3.8 3.9 3.10 3.11 3.12 3.13)
require_all=0
if [[ ${1:-} == --require-all ]]; then
    require_all=1
    shift
fi

declare -A found=()
while read -r version path; do
    found[$version]=$path
done < <(bash tools/pythons.sh --list)

declare -A outcome=()
status=0
for version in "${SUPPORTED[@]}"; do
    path=${found[$version]:-}
    if [[ -z $path ]]; then
        outcome[$version]="not found"
        ((require_all)) && status=1
        continue
    fi
    echo "==== CPython $version ($path)"
    log=$(mktemp)
    if bash tools/venv.sh "$path" ".venv-$version" &&
        ".venv-$version/bin/python" -m pytest -q "$@" 2>&1 | tee "$log"; then
        result=ok
    else
        result=FAILED
        status=1
    fi
    # pytest's own closing line, e.g. "812 passed, 3 skipped in 70.1s".
    summary=$(grep -E '^[0-9]+ (passed|failed|error)|(passed|failed|error).* in [0-9.]+s' "$log" |
        tail -n 1 | sed -e 's/=//g' -e 's/^ *//' -e 's/ *$//')
    rm -f "$log"
    outcome[$version]="$result${summary:+ ($summary)}"
done

echo "==== test-all"
for version in "${SUPPORTED[@]}"; do
    printf 'CPython %-5s %s\n' "$version:" "${outcome[$version]}"
done
exit "$status"
