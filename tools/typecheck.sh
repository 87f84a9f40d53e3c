#!/usr/bin/env bash
# usage: [VPY=.venv/bin/python] bash tools/typecheck.sh
#
# Type checks of the installed package (run after `make install`):
#   1. stubtest: errors.pyi and exceptions.py against the objects the compiled
#      module and the package really hold;
#   2. mypy --strict: connector code (tests/typing_usage.py) against the
#      stubs, then the same file run, so the sample is known to behave as typed.
# VPY names the interpreter of the venv to check (default .venv/bin/python);
# mypy is installed into it when missing.
set -euo pipefail
if (($# > 0)); then
    if [[ $1 == -h || $1 == --help ]]; then
        # This comment, from its usage line on, and nothing run.
        sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
        exit 0
    fi
    echo "typecheck: unexpected argument: $1 (bash tools/typecheck.sh --help)" >&2
    exit 2
fi
cd "$(dirname "$0")/.."

VPY=${VPY:-.venv/bin/python}
MYPY_PIN="mypy==1.14.1"  # the last release that runs on Python 3.8, the oldest supported
MODULES=(velmo.__internal.connectors.errors velmo.__internal.connectors.exceptions)
CONFIG=tools/mypy.ini

if ! "$VPY" -c 'import mypy.stubtest' >/dev/null 2>&1; then
    "$VPY" -m pip install --quiet "$MYPY_PIN"
fi

# stubtest takes only FunctionType, builtin functions and method descriptors
# for functions; the compiled functions are objects of their own type, so each
# one is reported as "is not a function".  It still compares their signatures,
# which an allowlist entry would silence along with it, so just that one line
# per function is dropped here and every other line fails the check.
NOT_A_FUNCTION='^velmo\.__internal\.connectors\.errors\.__(get_error_messages|raise_request_errors_if_present) is not a function$'

stubtest() {
    "$VPY" -m mypy.stubtest --mypy-config-file "$CONFIG" \
        --allowlist tools/stubtest-allowlist.txt "$@" "${MODULES[@]}"
}

status=0
report=$(stubtest --concise 2>&1) || status=$?
unexpected=$(grep -Ev "$NOT_A_FUNCTION" <<<"$report" || true)
if [[ $status -gt 1 || ( $status -eq 1 && -n $unexpected ) || ( $status -eq 1 && -z $report ) ]]; then
    echo "stubtest found differences between the stubs and the module:" >&2
    stubtest 2>&1 | awk -v skip="$NOT_A_FUNCTION" '
        # Drop the expected blocks (error line up to the blank line after it).
        $0 ~ "^error: " && substr($0, 8) ~ skip { dropping = 1; next }
        dropping && $0 == "" { dropping = 0; next }
        !dropping' >&2 || true
    exit 1
fi
echo "stubtest: stubs match the module"

"$VPY" -m mypy --config-file "$CONFIG" --strict tests/typing_usage.py
"$VPY" tests/typing_usage.py
