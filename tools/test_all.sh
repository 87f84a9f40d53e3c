#!/usr/bin/env bash
# usage: bash tools/test_all.sh [--require-all] [--jobs N] [--workers N] [pytest args]
#
# The whole test suite on every supported interpreter found, each in a venv
# of its own (.venv-3.X), side by side; then once more with the pure-Python
# build forced on the newest CPython (VELMO_NO_EXTENSIONS=1, .venv-pure-3.X),
# and on PyPy when pypy3 is on PATH (.venv-pypy, the pure build by itself);
# ends with one line per run.
#
# --require-all fails the run unless all six supported versions and PyPy were
# found (and passed), as CI requires.  --jobs N (or TEST_ALL_JOBS=N) runs at
# most N versions at once; the default is all of them.  Each runs its suite
# on pytest-xdist workers: --workers N (or TEST_ALL_WORKERS=N) of them, by
# default the cores shared out among the versions that run at once (rounded
# up), so that together they keep every core busy without crowding them.
# pytest args come last and win (-n 0, say, runs each suite in one process).
# Each version's set-up and pytest output go to build/test-all/3.X.log; the
# log of a version that failed is printed at the end, above the summary.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

SUPPORTED=(3.8 3.9 3.10 3.11 3.12 3.13)
# The runs of the pure-Python build, after the compiled ones.
PURE_RUNS=(pure pypy)
LOG_DIR=build/test-all
require_all=0
jobs=${TEST_ALL_JOBS:-}
workers=${TEST_ALL_WORKERS:-}
while (($# > 0)); do
    case $1 in
    --require-all) require_all=1; shift ;;
    --jobs) jobs=${2:-}; shift 2 || shift ;;
    --jobs=*) jobs=${1#--jobs=}; shift ;;
    --workers) workers=${2:-}; shift 2 || shift ;;
    --workers=*) workers=${1#--workers=}; shift ;;
    -h | --help)
        # This comment, from its usage line on, and nothing run.
        sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
        exit 0
        ;;
    *) break ;;
    esac
done
for option in jobs workers; do
    [[ -z ${!option} || ${!option} =~ ^[0-9]+$ ]] ||
        { echo "test-all: --$option needs a whole number, not '${!option}'" >&2; exit 2; }
done

declare -A found=()
while read -r version path; do
    found[$version]=$path
done < <(bash tools/pythons.sh --list)
newest=$(bash tools/pythons.sh --newest 2>/dev/null) && found[pure]=$newest
pypy=$(command -v pypy3 2>/dev/null) && found[pypy]=$pypy

describe() {
    case $1 in
    pure) echo "the pure-Python build on CPython $(version_of "${found[pure]}")" ;;
    pypy) echo "PyPy (the pure-Python build)" ;;
    *) echo "CPython $1" ;;
    esac
}
version_of() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}
venv_of() {
    case $1 in
    pure) echo ".venv-pure-$(version_of "${found[pure]}")" ;;
    pypy) echo .venv-pypy ;;
    *) echo ".venv-$1" ;;
    esac
}

mkdir -p "$LOG_DIR"
rm -f "$LOG_DIR"/*.log "$LOG_DIR"/*.status

# One version: its venv set-up and the suite, all of it into its log.  The
# pytest cache is the version's own: runs side by side must not share one.
run_version() {
    local version=$1 path=$2 status
    shift 2
    local venv
    venv=$(venv_of "$version")
    {
        echo "==== $(describe "$version") ($path)"
        # Asked for at install and seen by the tests (the build they expect).
        if [[ $version == pure ]]; then
            export VELMO_NO_EXTENSIONS=1
        else
            unset VELMO_NO_EXTENSIONS
        fi
        bash tools/venv.sh "$path" "$venv" &&
            "$venv/bin/python" -m pytest -q -o cache_dir="$LOG_DIR/cache-$version" \
                -n "$workers" --dist loadgroup "$@"
    } >"$LOG_DIR/$version.log" 2>&1
    status=$?
    echo "$status" >"$LOG_DIR/$version.status"
    return "$status"
}

summary_of() {
    # pytest's own closing line, e.g. "812 passed, 3 skipped in 70.1s".
    grep -E '^[0-9]+ (passed|failed|error)|(passed|failed|error).* in [0-9.]+s' "$1" 2>/dev/null |
        tail -n 1 | sed -e 's/=//g' -e 's/^ *//' -e 's/ *$//'
}

declare -A running=() started=()
# Ctrl-C or a kill ends the suites this script started, and only those: each
# job's processes by their ids, its children (pytest, pip) first.
kill_tree() {
    local child
    for child in $(pgrep -P "$1" 2>/dev/null); do
        kill_tree "$child"
    done
    kill -TERM "$1" 2>/dev/null
}
stop_all() {
    local pid
    trap - INT TERM
    for pid in "${!running[@]}"; do
        kill_tree "$pid"
    done
    wait
    exit 130
}
trap stop_all INT TERM

finish_one() {
    # Waits for any one running version, then reports it.
    local pid version status seconds
    wait -n -p pid "${!running[@]}" 2>/dev/null || true
    if [[ -z ${pid:-} ]]; then
        # bash before 5.1 has no wait -p: find a version whose status is in.
        for pid in "${!running[@]}"; do
            [[ -e $LOG_DIR/${running[$pid]}.status ]] && break
        done
        wait "$pid" 2>/dev/null
    fi
    version=${running[$pid]}
    unset "running[$pid]"
    status=$(cat "$LOG_DIR/$version.status" 2>/dev/null || echo 1)
    seconds=$((SECONDS - ${started[$version]}))
    if ((status == 0)); then
        echo "test-all: $(describe "$version") ok after ${seconds} s"
    else
        echo "test-all: $(describe "$version") FAILED after ${seconds} s (log: $LOG_DIR/$version.log)"
    fi
}

queue=()
for version in "${SUPPORTED[@]}" "${PURE_RUNS[@]}"; do
    [[ -n ${found[$version]:-} ]] && queue+=("$version")
done
((${jobs:-0} >= 1)) || jobs=${#queue[@]}
((jobs >= 1)) || jobs=1
if [[ -z $workers ]]; then
    cores=$(nproc 2>/dev/null || echo 2)
    at_once=$((jobs < ${#queue[@]} ? jobs : ${#queue[@]}))
    ((at_once >= 1)) || at_once=1
    workers=$(((cores + at_once - 1) / at_once))
fi
echo "test-all: ${#queue[@]} runs, at most $jobs at once, $workers pytest workers each; logs in $LOG_DIR/"
for version in "${queue[@]}"; do
    while ((${#running[@]} >= jobs)); do
        finish_one
    done
    run_version "$version" "${found[$version]}" "$@" &
    running[$!]=$version
    started[$version]=$SECONDS
    echo "test-all: $(describe "$version") started (${found[$version]})"
done
while ((${#running[@]} > 0)); do
    finish_one
done

declare -A outcome=()
status=0
for version in "${SUPPORTED[@]}" "${PURE_RUNS[@]}"; do
    if [[ -z ${found[$version]:-} ]]; then
        outcome[$version]="not found"
        ((require_all)) && status=1
        continue
    fi
    summary=$(summary_of "$LOG_DIR/$version.log")
    if [[ $(cat "$LOG_DIR/$version.status" 2>/dev/null) == 0 ]]; then
        result=ok
    else
        result=FAILED
        status=1
        echo "==== log of $(describe "$version") ($LOG_DIR/$version.log)"
        cat "$LOG_DIR/$version.log"
    fi
    outcome[$version]="$result${summary:+ ($summary)}"
done

echo "==== test-all"
for version in "${SUPPORTED[@]}"; do
    printf 'CPython %-5s %s\n' "$version:" "${outcome[$version]}"
done
printf 'pure build:   %s\n' "${outcome[pure]}"
printf 'PyPy:         %s\n' "${outcome[pypy]}"
exit "$status"
