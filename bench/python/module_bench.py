"""Timings of the Python module: import, one Python-to-native call, Bitmap.toArray throughput.

Run from the build tree, with the folders holding both extension modules on the path:
    PYTHONPATH=<build>/python:<build>/tests/python /usr/bin/python3 bench/python/module_bench.py
"""

import os
import statistics
import subprocess
import sys
import timeit

import quillmere
import quillmere_test_support as support

IMPORT_RUNS = 20
RGB = 2


def import_seconds():
    """Median in-process time of `import quillmere` in fresh interpreters."""
    code = ("import time; start = time.perf_counter(); import quillmere; "
            "print(time.perf_counter() - start)")
    runs = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                 env=os.environ, check=True).stdout)
            for _ in range(IMPORT_RUNS)]
    return statistics.median(runs)


def per_call_seconds(statement, namespace, number):
    """Best of five repeats, per call."""
    return min(timeit.repeat(statement, globals=namespace, number=number, repeat=5)) / number


def main():
    print(f"import quillmere: {import_seconds() * 1e3:.2f} ms (median of {IMPORT_RUNS})")

    bitmap = support.makeBitmap(1280, 800, RGB)
    namespace = {"bitmap": bitmap, "vector": quillmere.Vector3d(1, 2, 3)}
    print(f"Bitmap.getWidth(): {per_call_seconds('bitmap.getWidth()', namespace, 200000) * 1e9:.0f}"
          " ns per call")
    print(f"Vector3d.x read: {per_call_seconds('vector.x', namespace, 200000) * 1e9:.0f}"
          " ns per call")

    seconds = per_call_seconds("bitmap.toArray()", namespace, 200)
    megabytes = 1280 * 800 * 3 / 1e6
    print(f"Bitmap.toArray() 1280x800 RGB: {seconds * 1e6:.0f} us per call, "
          f"{megabytes / seconds / 1e3:.2f} GB/s")


if __name__ == "__main__":
    main()
