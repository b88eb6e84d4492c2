"""SLAM from Python: a replay of the simulated 12 s walk with `useSlam` gives outputs as accurate
as the odometry's, its mapper callback receives the map as it grows, the map it saves loads for
the next replay, and a save that fails does not stop the session's shut-down."""

import json
import math

import numpy as np
import pytest

from quillmere import Replay, TrackingStatus
import quillmere_test_support as support
from quillmere_test_support import Vio
from walk_datasets import feed, write_walk_dataset

# Outputs of the first seconds (the device rests, the filter settles) are not judged.
SETTLE_SECONDS = 1.0
# A lap of the walk after its rest: enough key frames for the map and its reuse.
DURATION = 12.0
# The session starts tracking within these seconds and then tracks every frame.
START_SECONDS = 3.0
# A replay on the saved map localises at the map's first key frame, a couple of seconds after
# the rest, and tracks from then on.
LOCALISED_SECONDS = 5.0


@pytest.fixture(scope="module")
def world():
    return support.Simulator(duration=DURATION)


@pytest.fixture(scope="module")
def dataset(world, tmp_path_factory):
    """A stereo recording of the walk: PNG sequences of both cameras, lines in time order."""
    folder = tmp_path_factory.mktemp("slam-walk")
    return write_walk_dataset(folder, world, cameras=2)


def frames_after(world, seconds):
    return sum(1 for k in range(world.frameCount()) if world.frameTime(k) >= seconds)


def aligned_distances(estimate, truth):
    """Each estimated position's distance from its truth after the rotation about gravity and
    the translation that fit the estimate best onto the truth."""
    estimate = np.asarray(estimate)
    truth = np.asarray(truth)
    e = estimate - estimate.mean(axis=0)
    t = truth - truth.mean(axis=0)
    # The yaw that maximises the horizontal correlation.
    angle = math.atan2(np.sum(e[:, 0] * t[:, 1] - e[:, 1] * t[:, 0]),
                       np.sum(e[:, 0] * t[:, 0] + e[:, 1] * t[:, 1]))
    c, s = math.cos(angle), math.sin(angle)
    rotated = e @ np.array([[c, s, 0.0], [-s, c, 0.0], [0.0, 0.0, 1.0]])
    return np.linalg.norm(rotated - t, axis=1)


def trajectory_error(estimate, truth):
    """Root-mean-square distance after the alignment of `aligned_distances`."""
    return math.sqrt(np.mean(aligned_distances(estimate, truth) ** 2))


# Key frames carry clouds of dense stereo depth, computed for key frames only.
STEREO_CLOUDS = {"useSlam": True, "useRectification": True, "computeStereoPointCloud": True,
                 "computeDenseStereoDepthKeyFramesOnly": True}


def replay(folder, configuration, on_map=None, on_output=None):
    """Plays `folder` through at full speed and closes the replay."""
    player = Replay(str(folder), mapperCallback=on_map, configuration=configuration)
    if on_output is not None:
        player.setOutputCallback(on_output)
    player.setPlaybackSpeed(-1.0)
    try:
        player.runReplay()
    finally:
        player.close()


class MapperOutputs:
    """What each mapper output held, read during its callback: the images leave the key frames
    once their first output has been delivered."""

    def __init__(self):
        self.outputs = []  # (finalMap, updatedKeyFrames, {id: (time, position, cloud size)})
        self.first_has_images = {}  # key-frame id: images present in its first output

    def __call__(self, output):
        key_frames = {}
        for id, key_frame in output.map.keyFrames.items():
            frames = key_frame.frameSet
            pose = frames.primaryFrame.cameraPose.pose
            cloud = key_frame.pointCloud
            key_frames[id] = (pose.time, [pose.position.x, pose.position.y, pose.position.z],
                              0 if cloud is None else cloud.size())
            if id not in self.first_has_images:
                self.first_has_images[id] = (frames.primaryFrame.image is not None and
                                             frames.secondaryFrame.image is not None)
        self.outputs.append((output.finalMap, list(output.updatedKeyFrames), key_frames))


class TrackedPositions(dict):
    """Output time: position, of the outputs that track."""

    def __call__(self, output):
        if output.status == TrackingStatus.TRACKING:
            # The JSON text, not the pose objects, so that nothing keeps the output.
            pose = json.loads(output.asJson())
            self[pose["time"]] = [pose["position"][k] for k in "xyz"]


def test_slam_replay_is_as_accurate_as_the_odometry_and_feeds_the_mapper(world, dataset):
    tracked = TrackedPositions()
    key_frames = []
    replay(dataset, {"useSlam": True},
           on_map=lambda mapper_output: key_frames.append(len(mapper_output.map.keyFrames)),
           on_output=tracked)

    judged = [(time, position) for time, position in sorted(tracked.items())
              if time >= SETTLE_SECONDS]
    assert len(judged) >= frames_after(world, START_SECONDS)
    truth = [world.truePosition(time) for time, _ in judged]
    distance = sum(math.dist(a, b) for a, b in zip(truth, truth[1:]))
    error = trajectory_error([position for _, position in judged], truth)
    print(f"ATE {error:.3f} m over {distance:.1f} m ({100 * error / distance:.2f} %)")
    assert error <= 0.005 * distance
    assert key_frames and max(key_frames) > 10


@pytest.fixture(scope="module")
def mapping_run(dataset, tmp_path_factory):
    """The walk replayed with stereo key-frame clouds and a mapper callback, saving its map."""
    map_path = tmp_path_factory.mktemp("map") / "walk.bin"
    outputs = MapperOutputs()
    tracked = TrackedPositions()
    replay(dataset, {**STEREO_CLOUDS, "mapSavePath": str(map_path)}, on_map=outputs,
           on_output=tracked)
    return outputs, tracked, map_path


def test_mapper_callback_follows_the_map_as_it_grows(world, mapping_run):
    outputs, _, _ = mapping_run
    assert [final for final, _, _ in outputs.outputs].count(True) == 1
    assert outputs.outputs[-1][0]
    for _, updated, _ in outputs.outputs:
        assert updated == sorted(set(updated))
    key_frames = outputs.outputs[-1][2]
    with_clouds = [id for id, (_, _, cloud) in key_frames.items() if cloud > 0]
    print(f"{len(key_frames)} key frames, {len(with_clouds)} with clouds")
    assert len(with_clouds) >= 10
    assert all(outputs.first_has_images.values())
    assert set(key_frames) <= set(outputs.first_has_images)

    frame_times = np.array([world.frameTime(k) for k in range(world.frameCount())])
    estimate = [position for _, position, _ in key_frames.values()]
    truth = [world.trueCameraPosition(int(np.argmin(np.abs(frame_times - time))), 0)
             for time, _, _ in key_frames.values()]
    distances = aligned_distances(estimate, truth)
    print(f"key-frame camera error: largest {distances.max():.3f} m, "
          f"RMS {math.sqrt(np.mean(distances ** 2)):.3f} m")
    assert distances.max() <= 0.1


def test_saved_map_holds_the_final_key_frames_and_loads_for_the_next_replay(
        world, dataset, mapping_run):
    outputs, first_positions, map_path = mapping_run
    saved = support.mapFileKeyFrameIds(str(map_path))
    assert saved == sorted(outputs.outputs[-1][2])

    positions = TrackedPositions()
    loaded_outputs = MapperOutputs()
    replay(dataset, {"useSlam": True, "mapLoadPath": str(map_path), "fixedMap": True},
           on_map=loaded_outputs, on_output=positions)
    assert loaded_outputs.outputs and loaded_outputs.outputs[-1][0]
    # Key frames of the loaded map stay out of the outputs; new ones are numbered after them.
    for _, updated, key_frames in loaded_outputs.outputs:
        assert all(id > saved[-1] for id in key_frames)
        assert all(id > saved[-1] for id in updated)
    # Placed on the loaded map by its first key frame, the second replay tracks to the end where
    # the first one was.
    # Outputs come at the IMU sample a frame is attached to, which may differ by one between the
    # replays as each learns its own camera-IMU time shift.
    first_times = np.array(sorted(first_positions))
    pairs = []
    for t in sorted(positions):
        nearest = first_times[int(np.argmin(np.abs(first_times - t)))]
        if abs(nearest - t) <= 0.01:
            pairs.append((t, nearest))
    times = [t for t, _ in pairs]
    print(f"tracking on the loaded map from {times[0]:.1f} s; "
          f"{len(times)} of {world.frameCount()} frames")
    differences = [math.dist(positions[t], first_positions[u]) for t, u in pairs]
    print(f"from the first replay: largest {max(differences):.3f} m, "
          f"median {np.median(differences):.3f} m")
    assert len(times) >= frames_after(world, LOCALISED_SECONDS)
    assert max(differences) <= 0.15


# Past the rest, long enough for the map to hold key frames.
SAVE_SECONDS = 4.0


@pytest.mark.parametrize("target", ["/dev/full", "missing/walk.bin"])
def test_failed_map_save_is_one_error_and_shut_down_goes_on(world, tmp_path, capfd, target):
    """The first seconds of the walk through a recording session with SLAM."""
    path = target if target.startswith("/") else str(tmp_path / target)
    recording = tmp_path / "recording"
    outputs = MapperOutputs()
    tracked = TrackedPositions()
    session = (Vio.builder()
               .setCalibrationJSON(world.calibrationJson())
               .setConfigurationYAML("useStereo: true\nuseSlam: true\nblockingReplay: true\n"
                                     f"mapSavePath: {path}\n")
               .setRecordingFolder(str(recording))
               .setMapperCallback(outputs)
               .build())
    session.setOutputCallback(tracked)
    frames = sum(1 for k in range(world.frameCount()) if world.frameTime(k) <= SAVE_SECONDS)
    feed(session, world, frames)
    del session

    errors = [line for line in capfd.readouterr().err.splitlines() if "failed to write map" in line]
    assert len(errors) == 1 and path in errors[0], errors
    assert tracked
    assert outputs.outputs and outputs.outputs[-1][0] and outputs.outputs[-1][2]
    # The recording holds every frame and every output given.
    lines = [json.loads(line) for line in (recording / "data.jsonl").read_text().splitlines()]
    assert sum("frames" in line for line in lines) == frames
    assert sum(line.get("status") == "TRACKING" for line in lines) == len(tracked)
