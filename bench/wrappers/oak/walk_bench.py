"""The simulator's walk through quillmere.depthai at the device's own pace: a simulated device (the
tests' depthai stand-in) sends the IMU and the frames on the wall clock, as a live OAK does, into
the real VIO. Prints per mode the trajectory error after yaw and translation alignment, the share
of outputs TRACKING after the first second, the output delay behind the device (wall clock from
the frame's delivery to its output) and the process's CPU use.

Run from the build tree, with both extension modules on the path:
    PYTHONPATH=<build>/python:<build>/tests/python /usr/bin/python3 \\
        bench/wrappers/oak/walk_bench.py [--duration 60]
"""

import argparse
import importlib.util
import os
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "wrappers", "oak"))

import depthai as dai  # noqa: E402
import quillmere  # noqa: E402
import quillmere_test_support as support  # noqa: E402
from quillmere.depthai import Configuration, Pipeline  # noqa: E402

import simulated_device  # noqa: E402

assert dai.IS_QUILLMERE_STAND_IN
_spec = importlib.util.spec_from_file_location("demo", os.path.join(ROOT, "scripts", "demo.py"))
demo = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demo)


def run(simulator, stereo):
    daiPipeline = dai.Pipeline()
    pipeline = Pipeline(daiPipeline, Configuration(useFeatureTracker=False, useStereo=stereo))
    pipeline.imuToCameraLeft = simulated_device.imu_to_camera_left(simulator)
    end = simulator.frameTime(simulator.frameCount() - 1) - 0.5
    rows, delays = [], []
    cpu_start = time.process_time()
    with simulated_device.SimulatedDevice(daiPipeline, simulator, pace=1.0) as device, \
            pipeline.startSession(device) as session:
        watchdog = threading.Timer(3 * simulator.frameTime(simulator.frameCount() - 1) + 60,
                                   session.close)
        watchdog.start()
        started = time.monotonic()
        while not rows or rows[-1][0] < end:
            output = session.waitForOutput()
            t = output.pose.time
            p = output.pose.position
            rows.append((t, p.x, p.y, p.z, output.status == quillmere.TrackingStatus.TRACKING))
            delays.append(time.monotonic() - started - t)
        watchdog.cancel()
        wall = time.monotonic() - started
    cpu = time.process_time() - cpu_start
    truth = [(simulator.frameTime(k), *simulator.truePosition(simulator.frameTime(k)))
             for k in range(simulator.frameCount())]
    rmse, _, _, _ = demo.trajectory_error(rows, truth)
    settled = [row[4] for row in rows if row[0] > 1.0]
    return {
        "outputs": len(rows),
        "ATE % of distance": 100.0 * rmse / simulator.travelledDistance(),
        "TRACKING %": 100.0 * sum(settled) / len(settled),
        "median output delay ms": 1e3 * statistics.median(delays),
        "CPU % of a core": 100.0 * cpu / wall,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=30.0, help="seconds of walk")
    arguments = parser.parse_args()
    dai.log_calls(False)
    simulator = support.Simulator(arguments.duration, 640, 400, rectifiedPair=True)
    print(f"walk of {arguments.duration:.0f} s, {simulator.travelledDistance():.1f} m, "
          f"{os.cpu_count()} cores")
    # The budgets of tests/wrappers/oak/test_walk.py, which checks them on a shorter walk.
    for name, stereo, budget in (("stereo", True, 0.5), ("mono", False, 2.0)):
        figures = run(simulator, stereo)
        verdict = "within" if figures["ATE % of distance"] <= budget else "OVER"
        print(name + ": " + ", ".join(
            f"{key} {value:.2f}" if isinstance(value, float) else f"{key} {value}"
            for key, value in figures.items()) + f" ({verdict} the budget of {budget} %)")


if __name__ == "__main__":
    main()
