"""Run one path of one implementation N times; run_bench.py runs this under callgrind.

Usage: callgrind_driver.py LABEL N [IMPL]

IMPL is ext (the default), py, floor or floor_no_entry; the floor is loaded
from where run_bench.py built it.
"""

import sys
import timeit

import bench_paths


def main():
    label, number = sys.argv[1], int(sys.argv[2])
    impl = sys.argv[3] if len(sys.argv) > 3 else "ext"
    path = {p.label: p for p in bench_paths.build_paths()}[label]
    impls, exceptions = bench_paths.load_implementations()
    floor = None
    if impl in bench_paths.FLOOR_IMPLS:
        floor, status = bench_paths.load_floor(impls, exceptions)
        if floor is None:
            sys.exit("no C floor: %s" % status["unavailable"])
    functions = bench_paths.functions_for(path, impl, impls, floor)
    ns = bench_paths.namespace(path, functions, exceptions, path.make_body())
    timeit.Timer(path.stmt, globals=ns).timeit(number)


if __name__ == "__main__":
    main()
