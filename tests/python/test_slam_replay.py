"""SLAM from Python: a replay of the simulated 30 s walk with `useSlam` gives outputs as accurate
as the odometry's, and its mapper callback receives the map."""

import json
import math
import threading

import numpy as np
import pytest

from quillmere import Replay, TrackingStatus
import quillmere_test_support as support
from walk_datasets import write_walk_dataset

# Outputs of the first seconds (the device rests, the filter settles) are not judged.
SETTLE_SECONDS = 1.0


@pytest.fixture(scope="module")
def world():
    return support.Simulator(duration=30.0)


@pytest.fixture(scope="module")
def dataset(world, tmp_path_factory):
    """A stereo recording of the walk: PNG sequences of both cameras, lines in time order."""
    folder = tmp_path_factory.mktemp("slam-walk")
    return write_walk_dataset(folder, world, cameras=2)


def trajectory_error(estimate, truth):
    """Root-mean-square distance after the rotation about gravity and the translation that fit
    the estimate best onto the truth."""
    estimate = np.asarray(estimate)
    truth = np.asarray(truth)
    e = estimate - estimate.mean(axis=0)
    t = truth - truth.mean(axis=0)
    # The yaw that maximises the horizontal correlation.
    angle = math.atan2(np.sum(e[:, 0] * t[:, 1] - e[:, 1] * t[:, 0]),
                       np.sum(e[:, 0] * t[:, 0] + e[:, 1] * t[:, 1]))
    c, s = math.cos(angle), math.sin(angle)
    rotated = e @ np.array([[c, s, 0.0], [-s, c, 0.0], [0.0, 0.0, 1.0]])
    return math.sqrt(np.mean(np.sum((rotated - t) ** 2, axis=1)))


def test_slam_replay_is_as_accurate_as_the_odometry_and_feeds_the_mapper(world, dataset):
    tracked = []
    key_frames = []
    lock = threading.Lock()

    def on_output(output):
        if output.status != TrackingStatus.TRACKING:
            return
        # The JSON text, not the pose objects, so that nothing keeps the pooled output.
        pose = json.loads(output.asJson())
        with lock:
            tracked.append((pose["time"], [pose["position"][k] for k in "xyz"]))

    def on_map(mapper_output):
        with lock:
            key_frames.append(len(mapper_output.map.keyFrames))

    player = Replay(str(dataset), mapperCallback=on_map, configuration={"useSlam": True})
    player.setOutputCallback(on_output)
    player.setPlaybackSpeed(-1.0)
    try:
        player.runReplay()
    finally:
        player.close()

    judged = [(time, position) for time, position in tracked if time >= SETTLE_SECONDS]
    assert len(judged) > world.frameCount() * 9 // 10
    truth = [world.truePosition(time) for time, _ in judged]
    distance = sum(math.dist(a, b) for a, b in zip(truth, truth[1:]))
    error = trajectory_error([position for _, position in judged], truth)
    print(f"ATE {error:.3f} m over {distance:.1f} m ({100 * error / distance:.2f} %)")
    assert error <= 0.005 * distance
    assert key_frames and max(key_frames) > 10
