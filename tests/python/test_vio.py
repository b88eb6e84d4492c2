"""The session from Python (bound by the test support module): building, inputs from numpy,
outputs through a Python callback on the session's delivery thread, and destruction while outputs
are delivered."""

import math
import sys
import threading

import numpy as np
import pytest

import quillmere
from quillmere import TrackingStatus, Vector3d
import quillmere_test_support as support
from quillmere_test_support import Vio
from walk_datasets import feed

# Generous: only a broken delivery makes a test wait this long.
DELIVERY_TIMEOUT = 60.0
WIDTH, HEIGHT = 320, 240


@pytest.fixture(scope="module")
def world():
    return support.Simulator(duration=12.0, imageWidth=WIDTH, imageHeight=HEIGHT)


class Outputs:
    """Collects outputs on the delivery thread, or what `keep` makes of each (so that long runs
    do not hold the session's pooled outputs); `wait` returns once `count` have arrived."""

    def __init__(self, fail_first=0, keep=lambda output: output):
        self.keep = keep
        self.outputs = []
        self.threads = set()
        self.fail_first = fail_first
        self.calls = 0
        self.condition = threading.Condition()

    def __call__(self, output):
        self.calls += 1
        self.threads.add(threading.get_ident())
        if self.calls <= self.fail_first:
            raise RuntimeError("callback fails")
        with self.condition:
            self.outputs.append(self.keep(output))
            self.condition.notify_all()

    def wait(self, count):
        with self.condition:
            return self.condition.wait_for(lambda: len(self.outputs) >= count, DELIVERY_TIMEOUT)


def scripted_session(world, configuration="useStereo: true\n"):
    builder = (Vio.builder()
               .setCalibrationJSON(world.calibrationJson())
               .setConfigurationYAML(configuration))
    return support.buildScriptedVio(builder)


@pytest.mark.parametrize("configure, message", [
    (lambda builder: builder, "no calibration JSON data"),
    (lambda builder: builder.setCalibrationJSON('{"cameras": []}'),
     "No cameras defined in calibration file."),
    (lambda builder: builder.setConfigurationYAML("useStereo: true\n")
     .setConfigurationJSON('{"useStereo": "true"}'),
     "must have either calibration YAML or JSON"),
], ids=["no calibration", "no cameras", "two configurations"])
def test_build_errors_raise(configure, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        support.buildScriptedVio(configure(Vio.builder()))


def test_builder_handles_share_settings_and_record(world, tmp_path):
    builder = Vio.builder()
    chained = builder.setCalibrationJSON(world.calibrationJson())
    assert isinstance(chained, Vio.Builder) and chained is not builder
    # Settings made through either handle reach the session.
    builder.setConfigurationYAML("useStereo: true\n").setRecordingFolder(str(tmp_path))
    chained.setRecordingOnly(True)
    session = support.buildScriptedVio(builder)
    outputs = Outputs()
    session.setOutputCallback(outputs)
    feed(session, world, 5)
    del session
    assert outputs.outputs == []
    assert (tmp_path / "calibration.json").is_file()
    records = (tmp_path / "data.jsonl").read_text().splitlines()
    assert len(records) > 5
    with pytest.raises(TypeError):
        builder.setRecordingOnly("yes")


def test_outputs_reach_the_python_callback_on_the_delivery_thread(world):
    session = scripted_session(world)
    outputs = Outputs()
    session.setOutputCallback(outputs)
    times = feed(session, world, 20)
    assert outputs.wait(5)
    del session  # joins the delivery thread
    received = list(outputs.outputs)
    assert threading.get_ident() not in outputs.threads
    assert all(isinstance(output, quillmere.VioOutput) for output in received)
    assert all(output.status == TrackingStatus.TRACKING for output in received)
    output_times = [output.pose.time for output in received]
    assert output_times == sorted(output_times)
    assert set(output_times) <= set(times)


@pytest.mark.parametrize("mono_image", [
    lambda gray: gray,
    lambda gray: np.dstack([gray] * 3),
    lambda gray: np.dstack([gray] * 3 + [np.full_like(gray, 255)]),
    np.asfortranarray,
], ids=["gray", "rgb", "rgba", "column-major gray"])
def test_mono_frames_of_every_layout_give_outputs(world, mono_image):
    session = scripted_session(world, "useStereo: false\n")
    outputs = Outputs()
    session.setOutputCallback(outputs)
    feed(session, world, 10, mono_image=mono_image)
    assert outputs.wait(5)
    del session


def test_a_raising_callback_is_reported_and_delivery_goes_on(world, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda report: reported.append((report.exc_type, report.object)))
    session = scripted_session(world)
    outputs = Outputs(fail_first=2)
    session.setOutputCallback(outputs)
    feed(session, world, 20)
    assert outputs.wait(3)
    del session
    assert reported[:2] == [(RuntimeError, "Vio output callback")] * 2


def test_removed_callback_gets_nothing(world):
    session = scripted_session(world)
    outputs = Outputs()
    session.setOutputCallback(outputs)
    session.setOutputCallback(None)
    feed(session, world, 10)
    del session
    assert outputs.outputs == []


def test_destroying_a_session_while_outputs_are_delivered_returns(world):
    # Destruction joins the delivery thread while a callback waits for the interpreter lock.
    session = scripted_session(world)
    started = threading.Event()
    session.setOutputCallback(lambda output: started.set())
    feed(session, world, 15)
    assert started.wait(DELIVERY_TIMEOUT)
    del session


@pytest.mark.parametrize("configuration", [
    "useStereo: true\nblockingReplay: true\n",
    "useStereo: true\nvioThread: false\n",
], ids=["processing thread", "inline"])
def test_destroying_a_session_delivers_the_outputs_of_its_last_frames(world, configuration):
    # The last frames wait for IMU samples that never come: the end processes them with the IMU
    # data there is. Blocking input keeps the processing thread from dropping frames.
    session = scripted_session(world, configuration)
    outputs = Outputs(keep=lambda output: output.pose.time)
    session.setOutputCallback(outputs)
    times = feed(session, world, 20)
    del session
    assert outputs.outputs == times


def test_triggers_give_outputs_with_their_tags(world):
    session = scripted_session(world)
    outputs = Outputs()
    session.setOutputCallback(outputs)

    # Between frames, once the first frames are processed.
    def trigger(k):
        if k >= 4:
            session.addTrigger(world.frameTime(k) - 0.01, 100 + k)

    feed(session, world, 10, on_frame=trigger)
    assert outputs.wait(12)
    del session
    tagged = [(round(output.pose.time, 6), output.tag) for output in outputs.outputs
              if output.tag != 0]
    expected = [(round(world.frameTime(k) - 0.01, 6), 100 + k) for k in range(4, 10)]
    # The last triggers wait for IMU samples that never come; whether the session answers them
    # at shutdown is not asked here.
    assert tagged[:4] == expected[:4]
    assert tagged == expected[:len(tagged)]


@pytest.mark.parametrize("call", [
    lambda s: s.addAcc(0.0, (0.0, 0.0, 9.8)),
    lambda s: s.addGyro("0", Vector3d()),
    lambda s: s.addGnss(0.0, quillmere.WgsCoordinates(), np.eye(2)),
    lambda s: s.addGnss(0.0, None, np.eye(3)),
    lambda s: s.addAbsolutePose(quillmere.Pose.fromMatrix(0.0, np.eye(4)), np.eye(4), 0.1),
    lambda s: s.addTrigger(0.0, 1.5),
], ids=["acc tuple", "gyro time text", "gnss 2x2", "gnss None", "pose 4x4 covariance",
        "trigger float tag"])
def test_inputs_refuse_wrong_arguments(world, call):
    session = scripted_session(world)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(session)


@pytest.mark.parametrize("image, message", [
    (np.zeros((HEIGHT, WIDTH, 2), np.uint8), r"not \(240, 320, 2\)"),
    (np.zeros(WIDTH, np.uint8), r"not \(320,\)"),
    (np.zeros((0, WIDTH), np.uint8), r"empty image \(0, 320\)"),
])
def test_images_of_other_shapes_are_refused(world, image, message):
    session = scripted_session(world, "useStereo: false\n")
    with pytest.raises(RuntimeError, match="^Quillmere SDK:  error: .*" + message):
        session.addMonoFrame(image, 0, 0.0)


def test_images_of_other_element_types_are_refused(world):
    session = scripted_session(world, "useStereo: false\n")
    for image in [np.zeros((HEIGHT, WIDTH), np.uint16), np.zeros((HEIGHT, WIDTH), np.float32)]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            session.addMonoFrame(image, 0, 0.0)


def test_stereo_images_must_match(world):
    session = scripted_session(world)
    left = np.zeros((HEIGHT, WIDTH), np.uint8)
    with pytest.raises(RuntimeError, match="different shapes"):
        session.addStereoFrame(left, np.zeros((HEIGHT, WIDTH // 2), np.uint8), 0, 0.0)
    with pytest.raises(RuntimeError, match="different shapes"):
        session.addStereoFrame(left, np.zeros((HEIGHT, WIDTH, 3), np.uint8), 0, 0.0)


def test_odometry_from_python_follows_the_simulated_walk(world):
    # Blocking inputs: fed as fast as Python goes, frames would otherwise be dropped.
    session = (Vio.builder()
               .setCalibrationJSON(world.calibrationJson())
               .setConfigurationYAML("useStereo: true\nblockingReplay: true\n")
               .build())
    # Plain values: even the status object refers into its output and would hold it.
    outputs = Outputs(keep=lambda output: (output.status == TrackingStatus.TRACKING,
                                           output.pose.time,
                                           (output.pose.position.x, output.pose.position.y,
                                            output.pose.position.z)))
    session.setOutputCallback(outputs)
    frame_count = world.frameCount()
    feed(session, world, frame_count)
    outputs.wait(frame_count // 2)
    del session
    tracking = [(time, position) for is_tracking, time, position in outputs.outputs
                if is_tracking]
    assert len(tracking) > frame_count // 2
    # The session's world differs from the simulator's by a rotation about gravity and an
    # offset, so compare the length of the walk and how far its ends lie apart.
    times = [time for time, _ in tracking]
    estimated = [position for _, position in tracking]
    true = [world.truePosition(time) for time in times]
    true_length = path_length(true)
    assert path_length(estimated) == pytest.approx(true_length, rel=0.05)
    assert math.dist(estimated[0], estimated[-1]) == pytest.approx(
        math.dist(true[0], true[-1]), abs=0.05 * true_length)


def path_length(points):
    return sum(math.dist(a, b) for a, b in zip(points, points[1:]))
