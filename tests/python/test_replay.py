"""Replay from Python: building over a dataset folder written here, playback on the calling
thread or the replay's own, outputs through Python callbacks, and stopping it."""

import json
import os
import signal
import threading

import pytest

import quillmere
from quillmere import Replay
import quillmere_test_support as support
from walk_datasets import write_walk_dataset

WIDTH, HEIGHT = 160, 120
MONO = {"useStereo": False}


def write_dataset(folder, duration):
    """A mono recording of the simulated walk in `folder`: IMU lines, frame lines and a PNG
    sequence. The walk starts at rest."""
    world = support.Simulator(duration=duration, imageWidth=WIDTH, imageHeight=HEIGHT)
    return write_walk_dataset(folder, world, cameras=1)


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    """Three seconds: enough for the session to start giving outputs."""
    return write_dataset(tmp_path_factory.mktemp("dataset"), 3.0)


class Outputs:
    def __init__(self):
        self.outputs = []
        self.frames = []
        self.threads = set()
        self.lock = threading.Lock()

    def __call__(self, output, frames=None):
        with self.lock:
            self.threads.add(threading.get_ident())
            self.outputs.append(output)
            if frames is not None:
                self.frames.append(frames)


def test_run_replay_delivers_outputs_with_frames_on_the_delivery_thread(dataset):
    replay = Replay(str(dataset), configuration=MONO)
    plain, extended = Outputs(), Outputs()
    replay.setOutputCallback(plain)
    replay.setExtendedOutputCallback(extended)
    replay.setPlaybackSpeed(-1.0)
    assert replay.runReplay() is None
    replay.close()
    assert plain.outputs
    assert len(extended.outputs) == len(plain.outputs)
    assert threading.get_ident() not in plain.threads | extended.threads
    assert all(isinstance(output, quillmere.VioOutput) for output in plain.outputs)
    # Only the last few fed frames are remembered: an output delivered late comes without them.
    assert any(extended.frames)
    for frames in extended.frames:
        assert isinstance(frames, list)
        if frames:
            assert [frame.index for frame in frames] == [0]
            assert frames[0].image.getWidth() == WIDTH


def test_none_removes_a_callback(dataset):
    replay = Replay(str(dataset), configuration=MONO)
    outputs = Outputs()
    replay.setOutputCallback(outputs)
    replay.setOutputCallback(None)
    replay.setExtendedOutputCallback(outputs)
    replay.setExtendedOutputCallback(None)
    replay.setPlaybackSpeed(-1.0)
    replay.runReplay()
    replay.close()
    assert outputs.outputs == []


def test_configuration_items_are_parameters_of_their_own(dataset):
    # Every item is one YAML entry: a value holding a line break cannot add a key, so the
    # session sees a bad useStereo value rather than an unknown key.
    with pytest.raises(RuntimeError, match="invalid boolean value for useStereo"):
        Replay(str(dataset), configuration={"useStereo": "false\nnoSuchKey: 1"})
    Replay(str(dataset), configuration={b"useStereo": False, "maxTracks": 50}).close()


@pytest.mark.parametrize("call, error", [
    (lambda folder: Replay(folder, MONO), TypeError),
    (lambda folder: Replay(folder, configuration={1: True}), RuntimeError),
    (lambda folder: Replay(folder, configuration="useStereo: false"), TypeError),
], ids=["dict as second positional", "integer key", "text configuration"])
def test_constructor_refuses_bad_arguments(dataset, call, error):
    with pytest.raises(error):
        call(str(dataset))


@pytest.mark.parametrize("files, message", [
    ({}, "Could not open {folder}/data.jsonl."),
    ({"data.jsonl": ""},
     "No calibration found. Place `calibration.json` in the data folder."),
    ({"data.jsonl": "", "calibration.json": "{"}, "The calibration is not valid JSON."),
    ({"data.jsonl": "", "calibration.json": "{}", "data.mkv": "not a video"},
     "Could not open video: {folder}/data.mkv"),
], ids=["empty folder", "no calibration", "calibration not JSON", "video that does not open"])
def test_a_folder_it_cannot_play_raises_its_message(tmp_path, files, message):
    folder = tmp_path / "dataset"
    folder.mkdir()
    for name, text in files.items():
        (folder / name).write_text(text)
    with pytest.raises(RuntimeError) as error:
        Replay(str(folder), configuration=MONO)
    assert str(error.value) == message.format(folder=folder)


def test_a_bad_apriltag_file_raises_when_the_replay_is_built(dataset, tmp_path):
    tags = tmp_path / "tags.json"
    tags.write_text(json.dumps([{"id": 4, "size": 0.2, "family": "tag36h11",
                                 "tagToWorld": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0],
                                                [0, 0, 0, 1.0000001]]}]))
    with pytest.raises(RuntimeError) as error:
        Replay(str(dataset), configuration={**MONO, "useSlam": True, "aprilTagEnabled": True,
                                            "aprilTagPath": str(tags)})
    assert str(error.value) == ("AprilTag with id=4 has invalid invalid tagToWorld "
                                "transformation matrix!")


def test_close_from_another_thread_ends_run_replay(dataset):
    replay = Replay(str(dataset), configuration=MONO)
    replay.setPlaybackSpeed(0.05)  # the data would take a minute
    threading.Timer(0.3, replay.close).start()
    assert replay.runReplay() is None
    replay.close()


def test_ctrl_c_stops_run_replay_and_the_replay_still_closes(dataset):
    replay = Replay(str(dataset), configuration=MONO)
    replay.setPlaybackSpeed(0.05)
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        replay.runReplay()
    replay.close()


def test_dropping_a_playing_replay_while_callbacks_run_returns(dataset):
    # Destruction closes the replay and waits for the delivery thread, whose callback waits for
    # the interpreter lock.
    replay = Replay(str(dataset), configuration=MONO)
    delivered = threading.Event()
    replay.setOutputCallback(lambda output: delivered.set())
    replay.setPlaybackSpeed(-1.0)
    replay.startReplay()
    replay.startReplay()
    assert delivered.wait(60)
    del replay


def output_values(output):
    """What a reader takes from an output: every documented attribute, as plain values."""
    def pose(p):
        return (p.time, p.position.x, p.position.y, p.position.z,
                p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z)
    camera = output.getCameraPose(0)
    return (output.status, pose(output.pose), output.tag,
            (output.velocity.x, output.velocity.y, output.velocity.z),
            (output.angularVelocity.x, output.angularVelocity.y, output.angularVelocity.z),
            output.positionCovariance.tolist(), output.velocityCovariance.tolist(),
            [pose(p) for p in output.poseTrail], pose(camera.pose),
            camera.camera.getIntrinsicMatrix().tolist(), output.asJson())


def test_kept_outputs_are_all_delivered_and_keep_their_values(tmp_path):
    # Twice the outputs the session's pool holds: a reader keeping the session's own records
    # would make it drop all but the first hundred, and later records would overwrite them.
    folder = write_dataset(tmp_path, 14.0)

    def replay(callback):
        replay = Replay(str(folder), configuration=MONO)
        replay.setOutputCallback(callback)
        replay.setPlaybackSpeed(-1.0)
        replay.runReplay()
        replay.close()

    read_at_once = []
    replay(lambda output: read_at_once.append(output_values(output)))
    kept, positions = [], []

    def keep(output):
        kept.append(output)
        positions.append(output.pose.position)

    replay(keep)
    assert len(read_at_once) > 2 * 100
    assert [output_values(output) for output in kept] == read_at_once
    assert [(p.x, p.y, p.z) for p in positions] == [values[1][1:4] for values in read_at_once]


def test_a_closed_replay_refuses_its_methods_and_closes_again(dataset):
    replay = Replay(str(dataset), configuration=MONO)
    replay.close()
    calls = {
        "setPlaybackSpeed": lambda: replay.setPlaybackSpeed(2.0),
        "setOutputCallback": lambda: replay.setOutputCallback(lambda output: None),
        "runReplay": replay.runReplay,
        "startReplay": replay.startReplay,
    }
    for name, call in calls.items():
        with pytest.raises(RuntimeError, match="^the replay is closed$"):
            call()
    replay.close()
