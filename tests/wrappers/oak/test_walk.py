"""End to end through quillmere.depthai: the simulator's 16 s walk delivered by a simulated device
running the plug-in's own pipeline graph on the depthai stand-in, into the real VIO. The accuracy
over a longer walk, at the device's own pace, is bench/wrappers/oak/walk_bench.py's."""

import importlib.util
import json
import math
import os
import threading

import pytest

import depthai as dai
import quillmere
import quillmere_test_support as support
from quillmere.depthai import Configuration, Pipeline

import simulated_device

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
_spec = importlib.util.spec_from_file_location("demo", os.path.join(ROOT, "scripts", "demo.py"))
demo = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demo)

# The rest and a lap and a half of the walk: over twice as many outputs as the VIO pools.
DURATION = 16.0
POOLED_OUTPUTS = 100
# Only a stalled session makes a test wait this long.
TIMEOUT = 300.0


@pytest.fixture(scope="module")
def simulator():
    return support.Simulator(DURATION, 640, 400, rectifiedPair=True)


@pytest.fixture(scope="module")
def walked():
    """The rows of the walks made so far, by `useStereo`."""
    return {}


@pytest.fixture(autouse=True)
def quiet_stand_in():
    dai.log_calls(False)
    yield
    dai.log_calls(True)


def row(output):
    """(time, x, y, z, tracking) of an output."""
    p = output.pose.position
    return (output.pose.time, p.x, p.y, p.z, output.status == quillmere.TrackingStatus.TRACKING)


def walk(simulator, slowReader=False, **configuration):
    """Every output until the last half second of the walk, kept as a user keeps them, and the
    rows of their values read as each arrived. The device sends its next IMU batch only once
    every output so far was taken: the session's reader thread outruns this one on a busy machine
    and the session's bounded queue would drop outputs. A `slowReader` takes its outputs only
    when the device waits for it."""
    daiPipeline = dai.Pipeline()
    # The device waits for nobody: without this, frames the VIO cannot take yet would be dropped.
    pipeline = Pipeline(daiPipeline, Configuration(
        useFeatureTracker=False, internalParameters={"blockingReplay": "true"}, **configuration))
    pipeline.imuToCameraLeft = simulated_device.imu_to_camera_left(simulator)
    end = simulator.frameTime(simulator.frameCount() - 1) - 0.5
    kept, rows = [], []
    done = threading.Event()

    def take(output):
        kept.append(output)
        rows.append(row(output))

    def walked_to_end():
        return rows and rows[-1][0] >= end

    with simulated_device.SimulatedDevice(daiPipeline, simulator) as device, \
            pipeline.startSession(device) as session:
        device.hold_batches(lambda: done.is_set() or not session.hasOutput())

        def stop():
            done.set()
            device.recheck()

        def stall():
            stop()
            session.close()

        watchdog = threading.Timer(TIMEOUT, stall)
        watchdog.start()
        try:
            holds = 0
            while not walked_to_end():
                if not slowReader or device.drained.is_set():
                    take(session.waitForOutput())
                    device.recheck()
                    continue
                holds = device.wait_for_hold(holds)
                while session.hasOutput() and not walked_to_end():
                    take(session.getOutput())
                device.recheck()
        finally:
            watchdog.cancel()
            stop()
    return kept, rows


# The session's result does not depend on how its reader and processing threads interleave: the
# same walk gives the same track on every run.
@pytest.mark.parametrize("stereo, ate_share", [(True, 0.005), (False, 0.02)])
def test_walk_is_tracked_within_its_error_budget(simulator, walked, stereo, ate_share, capfd):
    kept, rows = walk(simulator, useStereo=stereo)
    walked[stereo] = rows
    truth = [(simulator.frameTime(k), *simulator.truePosition(simulator.frameTime(k)))
             for k in range(simulator.frameCount())]
    rmse, _, matched, _ = demo.trajectory_error(rows, truth)
    assert matched > 0.9 * len(rows)
    assert rmse <= ate_share * simulator.travelledDistance()
    settled = [row[4] for row in rows if row[0] > 1.0]
    assert sum(settled) >= 0.95 * len(settled)
    # Far more outputs than the VIO pools, all kept: none was dropped (one per frame once the
    # first outputs of the initialisation are out and the walk has begun: at rest the images
    # repeat and the duplicate-frame check passes them over), and none changed after it was taken
    # or when the session closed.
    assert len(kept) > 2 * POOLED_OUTPUTS
    period = simulator.frameTime(1) - simulator.frameTime(0)
    walking = next(t for t, *p in truth if math.dist(p, truth[0][1:]) > 1e-3)
    settling = max(rows[0][0] + 0.5, walking)
    gaps = [later[0] - earlier[0] for earlier, later in zip(rows, rows[1:]) if earlier[0] > settling]
    assert max(gaps) < 1.5 * period
    assert [row(output) for output in kept] == rows
    warnings = capfd.readouterr().err
    assert "dropping the output" not in warnings and "Discarding output" not in warnings


def test_the_same_walk_gives_the_same_track(simulator, walked, capfd):
    """The reader thread races the processing thread: the frame times' shift into IMU time and
    the IMU kept before the first frame must not depend on which is ahead."""
    first = walked.get(False) or walk(simulator, useStereo=False)[1]
    _, second = walk(simulator, useStereo=False)
    assert "Discarding output" not in capfd.readouterr().err
    assert first == second


def test_a_slow_reader_gets_the_same_track(simulator, walked, capfd):
    """The reader takes outputs only while the device waits for it: the session's bounded queue
    must never have filled."""
    first = walked.get(False) or walk(simulator, useStereo=False)[1]
    _, slow = walk(simulator, slowReader=True, useStereo=False)
    assert "Discarding output" not in capfd.readouterr().err
    assert first == slow


def test_without_cameras_the_imu_is_recorded(simulator, tmp_path):
    daiPipeline = dai.Pipeline()
    pipeline = Pipeline(daiPipeline, disableCameras=True, recordingFolder=str(tmp_path))
    with simulated_device.SimulatedDevice(daiPipeline, simulator) as device, \
            pipeline.startSession(device):
        assert device.drained.wait(TIMEOUT)
    # Closing finished the reader's last pass: every sample reached the recording.
    samples = simulator.imuSamples()
    recorded = {"gyroscope": [], "accelerometer": []}
    with open(tmp_path / "data.jsonl") as file:
        for line in file:
            record = json.loads(line)
            sensor = record.get("sensor")
            if sensor and sensor["type"] in recorded:
                recorded[sensor["type"]].append([record["time"]] + sensor["values"])
    for kind, columns in (("gyroscope", slice(1, 4)), ("accelerometer", slice(4, 7))):
        assert len(recorded[kind]) == len(samples), kind
        for row, sample in zip(recorded[kind], samples):
            assert row[0] == pytest.approx(sample[0], abs=1e-9)
            # The device reports single precision.
            assert row[1:] == pytest.approx(list(sample[columns]), rel=1e-6, abs=1e-6)


def test_a_session_with_a_python_mapper_callback_closes(simulator):
    """The VIO holds the callable and is destroyed without the interpreter lock: releasing the
    callable must take it."""
    daiPipeline = dai.Pipeline()
    pipeline = Pipeline(daiPipeline, Configuration(useFeatureTracker=False), lambda output: None)
    pipeline.imuToCameraLeft = simulated_device.imu_to_camera_left(simulator)
    with simulated_device.SimulatedDevice(daiPipeline, simulator) as device, \
            pipeline.startSession(device) as session:
        for _ in range(5):
            session.waitForOutput()
