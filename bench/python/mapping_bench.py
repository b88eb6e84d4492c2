"""Timings of quillmere.mapping: point-cloud array copies and mapper-callback delivery.

Run from the build tree, with the folders holding both extension modules on the path:
    PYTHONPATH=<build>/python:<build>/tests/python /usr/bin/python3 bench/python/mapping_bench.py
"""

import time
import timeit

import numpy as np

import quillmere_test_support as support

POINTS = 100_000
OUTPUTS = 2000


def per_call_seconds(statement, namespace, number):
    """Best of five repeats, per call."""
    return min(timeit.repeat(statement, globals=namespace, number=number, repeat=5)) / number


def main():
    rng = np.random.default_rng(1)
    cloud = support.makePointCloud(rng.random((POINTS, 3), dtype=np.float32).tolist(),
                                   colorChannels=3,
                                   colorBytes=rng.integers(0, 256, 3 * POINTS,
                                                           dtype=np.uint8).tobytes())
    namespace = {"cloud": cloud}
    for method, item_bytes in (("getPositionData", 12), ("getRGB24Data", 3)):
        seconds = per_call_seconds(f"cloud.{method}()", namespace, 200)
        print(f"PointCloud.{method}() {POINTS} points: {seconds * 1e6:.0f} us per call, "
              f"{POINTS * item_bytes / seconds / 1e9:.2f} GB/s")

    # Each output is handed to the processor's delivery thread, which takes the interpreter lock
    # for the Python callback; this thread waits without the lock.
    outputs = [support.makeMapperOutput() for _ in range(OUTPUTS)]
    calls = []
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        support.deliverMapperOutputs(calls.append, outputs)
        best = min(best, time.perf_counter() - start)
    print(f"mapper callback delivery: {best / OUTPUTS * 1e6:.1f} us per output "
          f"({OUTPUTS} outputs, trivial callback, lock taken per call)")


if __name__ == "__main__":
    main()
