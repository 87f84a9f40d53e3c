"""Run one path of the extension N times; run_bench.py runs this under callgrind.

Usage: callgrind_driver.py LABEL N
"""

import sys
import timeit

import bench_paths


def main():
    label, number = sys.argv[1], int(sys.argv[2])
    path = {p.label: p for p in bench_paths.build_paths()}[label]
    impls, exceptions = bench_paths.load_implementations()
    ns = bench_paths.namespace(path, impls["ext"], exceptions, path.make_body())
    timeit.Timer(path.stmt, globals=ns).timeit(number)


if __name__ == "__main__":
    main()
