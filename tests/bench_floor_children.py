"""Child side of tests/test_bench_smoke.py's floor case: the bench's C floor,
built and set up as bench/run_bench.py does it, called with one status per
row of the status check (and the one it returns None for), next to the
module itself.  The floor is an extension of its own, loaded once per
process, hence a child.
"""

import json
import sys
from pathlib import Path

from support import NONE_STATUS, ROW_STATUSES, TESTS_DIR

BENCH_DIR = Path(TESTS_DIR).parent / "bench"
# A body each path can take: the 400 path's floor reads its "error" entry.
BODY = {"error": "Invalid request."}


def _outcome(function, status):
    """None if the call returns, else [class name, file, function name, line]
    of what it raises and its innermost traceback entry."""
    try:
        function(status, dict(BODY))
    except Exception as exc:  # noqa: BLE001 - any outcome is data here
        tb = exc.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        code = tb.tb_frame.f_code
        return [type(exc).__name__, code.co_filename, code.co_name, tb.tb_lineno]
    return None


def floor_outcomes_main(names):
    """Prints {"module": {status: outcome}, floor function name: {status:
    outcome}} for each of `names`, as JSON on the last line (an error line
    in place of the floors' when the bench has no floor here)."""
    sys.path.insert(0, str(BENCH_DIR))
    import bench_paths

    impls, exceptions = bench_paths.load_implementations()
    floor, floor_status = bench_paths.load_floor(impls, exceptions)
    statuses = ROW_STATUSES + [NONE_STATUS]
    raise_fn = impls["ext"][0]
    report = {"module": {status: _outcome(raise_fn, status) for status in statuses}}
    if floor is None:
        report["unavailable"] = floor_status
    else:
        for name in names:
            function = getattr(floor, name)
            report[name] = {status: _outcome(function, status) for status in statuses}
    print(json.dumps(report))
