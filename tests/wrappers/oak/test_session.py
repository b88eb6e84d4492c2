"""quillmere.depthai.Session over a recording fake VIO on the depthai stand-in: the output queue,
closing from other threads, errors of the reader thread, USB checks and the colour camera pose.

The fake VIO answers each trigger at once, on the calling thread, with an output of the trigger's
time and tag, and each frame input with an output of the frame's time."""

import gc
import sys
import threading

import numpy as np
import pytest

import depthai as dai
import quillmere
import quillmere_test_support as support
from quillmere.depthai import Configuration, Pipeline, Session

import oak_fixtures

# Only a deadlock makes a test wait this long.
TIMEOUT = 30.0
IDENTITY = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
TERMINATED = "^Quillmere SDK:  error: terminated during waitForOutput \\(not safe\\)$"
CLOSED = "^Quillmere SDK:  error: session is closed$"


class Rig:
    """A plug-in pipeline on a stand-in device (stereo images without the tracker unless told
    otherwise) and what feeds it."""

    def __init__(self, usbSpeed=dai.UsbSpeed.SUPER, mapperCallback=None, **configuration):
        self.daiPipeline = dai.Pipeline()
        options = dict(useFeatureTracker=False)
        options.update(configuration)
        mapper = [mapperCallback] if mapperCallback else []
        self.pipeline = Pipeline(self.daiPipeline, Configuration(**options), *mapper)
        self.device = dai.Device(self.daiPipeline, oak_fixtures.calibration(), usbSpeed)

    def start(self, **keywords):
        return support.startStubSession(self.pipeline, self.device, **keywords)

    def frames(self, sequenceNum, time, width=640, height=400):
        """A stereo pair (image size 640 x 400 by default), exposure 4 ms."""
        for stream in ("primary", "secondary"):
            self.device.push("quillmere_" + stream,
                             oak_fixtures.frame(sequenceNum, time, width, height, stream=stream))


def joined(thread):
    thread.join(TIMEOUT)
    return not thread.is_alive()


class Waiter(threading.Thread):
    """Calls waitForOutput once on its own thread and keeps what it got or raised."""

    def __init__(self, session):
        super().__init__(daemon=True)
        self.session = session
        self.result = self.error = None

    def run(self):
        try:
            self.result = self.session.waitForOutput()
        except BaseException as error:  # noqa: B902 - examined by the test
            self.error = error


def test_outputs_come_oldest_first_and_none_at_once_when_there_are_none():
    with Rig().start() as session:
        assert not session.hasOutput()
        assert session.getOutput() is None
        for tag in (1, 2, 3):
            session.addTrigger(tag * 0.5, tag)
        assert session.hasOutput()
        assert [session.getOutput().tag for _ in range(3)] == [1, 2, 3]
        assert session.getOutput() is None
        session.addTrigger(2.5, 4)
        assert session.waitForOutput().tag == 4


def test_a_slow_reader_keeps_the_newest_32_outputs(capfd):
    with Rig().start() as session:
        for tag in range(1, 41):
            session.addTrigger(float(tag), tag)
        assert capfd.readouterr().err == 8 * (
            "Quillmere SDK: WARN: Discarding output! You are not reading outputs fast enough.\n")
        tags = []
        while session.hasOutput():
            tags.append(session.getOutput().tag)
        assert tags == list(range(9, 41))


def test_frames_reach_the_vio_at_the_middle_of_their_exposure():
    rig = Rig()
    with rig.start() as session:
        rig.frames(0, 1.002)
        assert session.waitForOutput().pose.time == pytest.approx(1.0, abs=1e-12)


def test_a_closed_session_answers_but_reaches_no_vio():
    with Rig().start() as session:
        session.addTrigger(1.0, 7)
        output = session.getOutput()
        session.addTrigger(2.0, 8)
    assert session.close() is None
    assert not session.hasOutput() and session.getOutput() is None
    with pytest.raises(RuntimeError, match=TERMINATED):
        session.waitForOutput()
    with pytest.raises(RuntimeError, match="^Quillmere SDK:  error: Session::work\\(\\) is "
                                           "DEPRECATED$"):
        session.work()
    for forward in (lambda: session.addTrigger(3.0, 9),
                    lambda: session.addAbsolutePose(output.pose, IDENTITY, 0.1),
                    lambda: session.addGnss(3.0, quillmere.WgsCoordinates(), IDENTITY)):
        with pytest.raises(RuntimeError, match=CLOSED):
            forward()
    assert session.getRgbCameraPose(output).pose.time == 1.0
    del session
    gc.collect()
    assert output.tag == 7 and output.pose.time == 1.0


def test_with_binds_the_session_and_closes_it_on_errors():
    rig = Rig()
    session = rig.start()
    with pytest.raises(KeyError):
        with session as bound:
            assert bound is session
            raise KeyError("in the block")
    with pytest.raises(RuntimeError, match=TERMINATED):
        session.waitForOutput()


def test_arguments_are_converted_or_refused():
    with pytest.raises(TypeError, match="No constructor defined!"):
        Session()
    with Rig().start() as session:
        session.addTrigger(1, 1)
        output = session.getOutput()
        session.addAbsolutePose(output.pose, IDENTITY, 0.1)
        session.addGnss(1.0, quillmere.WgsCoordinates(), IDENTITY)
        for covariance in ([[1, 0, 0], [0, 1, 0]], [[1, 0], [0, 1], [0, 0]], [1] * 9):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                session.addGnss(1.0, quillmere.WgsCoordinates(), covariance)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            session.addTrigger(1.0, 1.5)
        for bad in (lambda: session.addAbsolutePose(None, IDENTITY, 0.1),
                    lambda: session.getRgbCameraPose(None)):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                bad()


def test_rgb_camera_pose_applies_the_colour_extrinsic():
    with Rig().start() as session:
        session.addTrigger(1.5, 1)
        output = session.getOutput()  # camera 0 at the origin, unrotated
        rgb = session.getRgbCameraPose(output)
    # The fixture's colour camera sits 3.75 cm from the left one, whose rectification turns a
    # quarter about x.
    expected = np.eye(4)
    expected[:3, :3] = [[1, 0, 0], [0, 0, -1], [0, 1, 0]]
    expected[0, 3] = 0.0375
    assert rgb.pose.time == 1.5
    assert rgb.getCameraToWorldMatrix() == pytest.approx(expected, abs=1e-6)
    assert rgb.camera.getIntrinsicMatrix() == pytest.approx(
        np.array([[1500, 0, 960], [0, 1500, 540], [0, 0, 1]]))


LOW_SPEED = (
    "LOW USB SPEED!\n\n" + "#" * 76 + "\n"
    "Your USB connection speed 'HIGH' is lower than required.\n"
    "Please check that you have connected the device to an USB 3 port with an\n"
    "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
    "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n" + "#" * 76 + "\n")
UNKNOWN_SPEED = (
    "UNKNOWN USB SPEED!\n\n" + "#" * 76 + "\n"
    "If you are using Power over Ethernet (PoE) device, this warning is likely\n"
    "unnecessary. However, if you are seeing this while using USB cable, make\n"
    "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
    "Disable this warning by setting config.silenceUsbWarnings to true.\n" + "#" * 76 + "\n")


def test_a_slow_usb_link_fails_before_the_vio_is_built(capfd):
    built = []
    with pytest.raises(RuntimeError) as error:
        Rig(dai.UsbSpeed.HIGH).start(onBuild=built.append)
    assert str(error.value) == "Quillmere SDK:  error: " + LOW_SPEED
    assert built == [] and capfd.readouterr().err == ""


@pytest.mark.parametrize("speed, configuration, warning", [
    (dai.UsbSpeed.HIGH, {"ensureSufficientUsbSpeed": False}, LOW_SPEED),
    (dai.UsbSpeed.UNKNOWN, {}, UNKNOWN_SPEED),
    (dai.UsbSpeed.HIGH, {"ensureSufficientUsbSpeed": False, "silenceUsbWarnings": True}, None),
    (dai.UsbSpeed.SUPER_PLUS, {}, None),
])
def test_usb_warnings_come_before_and_after_the_vio_is_built(capfd, speed, configuration,
                                                             warning):
    def built(settings):
        print("built", file=sys.stderr, flush=True)

    with Rig(speed, **configuration).start(onBuild=built):
        pass
    banner = "" if warning is None else f"Quillmere SDK: WARN: {warning}\n"
    assert capfd.readouterr().err == banner + "built\n" + banner


class Gate:
    """A hook that signals when the reader enters it and holds the reader until opened."""

    def __init__(self):
        self.entered = threading.Event()
        self.opened = threading.Event()

    def __call__(self, message):
        self.entered.set()
        self.opened.wait(TIMEOUT)


@pytest.mark.parametrize("slow_hook", [False, True])
def test_close_ends_every_wait(slow_hook):
    rig = Rig()
    gate = Gate()
    if slow_hook:
        rig.pipeline.hooks.monoPrimary = gate
    session = rig.start()
    if slow_hook:
        rig.frames(0, 1.0)
        assert gate.entered.wait(TIMEOUT)
    waiters = [Waiter(session), Waiter(session)]
    for waiter in waiters:
        waiter.start()
    # Two threads close at once: one joins the reader, the other waits for it.
    closers = [threading.Thread(target=session.close, daemon=True) for _ in range(2)]
    for closer in closers:
        closer.start()
    gate.opened.set()
    assert all(joined(thread) for thread in waiters + closers), "deadlock"
    for waiter in waiters:
        assert isinstance(waiter.error, RuntimeError) and waiter.result is None
        assert "terminated during waitForOutput" in str(waiter.error)


def test_hooks_are_taken_when_the_session_starts():
    rig = Rig()
    seen = []
    early = rig.start()
    rig.pipeline.hooks.monoPrimary = lambda message: seen.append(message.getSequenceNum())
    with early:
        rig.frames(0, 1.0)
        early.waitForOutput()
    assert seen == []
    with rig.start() as later:
        rig.frames(1, 1.05)
        later.waitForOutput()
    assert seen == [1]


class HookError(Exception):
    pass


def raise_hook_error(message):
    raise HookError(message.getSequenceNum())


@pytest.mark.parametrize("hook, frame_size, error, text", [
    (raise_hook_error, (640, 400), HookError, "^0$"),
    (None, (640, 400), TypeError, "not callable"),
    (print, (640, 480), RuntimeError,
     "^Quillmere SDK:  error: unexpected dimensions in primary stereo image$"),
])
def test_a_reader_error_comes_after_the_queued_outputs(hook, frame_size, error, text):
    rig = Rig()
    rig.pipeline.hooks.monoPrimary = hook
    with rig.start() as session:
        session.addTrigger(0.5, 1)
        session.addTrigger(0.6, 2)
        rig.frames(0, 1.0, *frame_size)
        assert [session.waitForOutput().tag for _ in range(2)] == [1, 2]
        with pytest.raises(error, match=text):
            session.waitForOutput()
        # Polling loops see it too, and it stays.
        assert session.hasOutput()
        with pytest.raises(error, match=text):
            session.getOutput()
    # Raised already: closing is quiet.


class FailingHook:
    """Raises HookError once the test knows the reader got there."""

    def __init__(self):
        self.entered = threading.Event()

    def __call__(self, message):
        self.entered.set()
        raise HookError(message.getSequenceNum())


def test_close_raises_a_reader_error_nobody_raised():
    rig = Rig()
    rig.pipeline.hooks.monoPrimary = hook = FailingHook()
    session = rig.start()
    rig.frames(2, 1.1)
    assert hook.entered.wait(TIMEOUT)
    with pytest.raises(HookError, match="^2$"):
        session.close()
    session.close()


def test_dropping_an_open_session_stops_it_and_reports_an_unraised_error(monkeypatch):
    rig = Rig()
    session = rig.start()
    session.addTrigger(1.0, 1)
    del session
    gc.collect()

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    rig.pipeline.hooks.monoPrimary = hook = FailingHook()
    session = rig.start()
    rig.frames(3, 1.0)
    assert hook.entered.wait(TIMEOUT)
    del session
    gc.collect()
    assert [type(report.exc_value) for report in reported] == [HookError]


def built_with(rig):
    settings = []
    with rig.start(onBuild=settings.append):
        pass
    return settings[0]


def test_the_vio_is_built_from_what_the_pipeline_holds_at_the_start():
    rig = Rig()
    rig.pipeline.quillmereConfigurationYAML = "maxTracks: 50\n"
    assert built_with(rig) == {
        "configurationYAML": "maxTracks: 50\n", "recordingFolder": "", "recordingOnly": False,
        "scaledImageWidth": 640, "mapperCallback": False, "autoExposureCallback": False}
    assert built_with(Rig(mapperCallback=print))["mapperCallback"]
    # Without cameras there is nothing to process.
    assert built_with(Rig(disableCameras=True, recordingFolder="out"))["recordingOnly"]


def test_auto_exposure_needs_a_device_that_takes_commands():
    rig = Rig(useVioAutoExposure=True)
    assert built_with(rig)["autoExposureCallback"]
    (control,) = rig.device.inputQueues["quillmere_control"]
    assert [message.exposure for message in control.sent] == [(1000, 800)]
    # Without cameras there is no control stream to send to.
    rig = Rig(useVioAutoExposure=True, disableCameras=True)
    assert not built_with(rig)["autoExposureCallback"]
    assert rig.device.inputQueues == {}
