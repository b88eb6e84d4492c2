"""The depthai stand-in behaves as the plug-in's tests rely on."""

import os
import sys

import numpy as np
import pytest

STAND_IN = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, STAND_IN)
import depthai as dai  # noqa: E402

S = dai.CameraBoardSocket


def test_it_is_the_stand_in():
    assert dai.IS_QUILLMERE_STAND_IN
    assert dai.__file__ == os.path.join(STAND_IN, "depthai", "__init__.py")


def _pipeline():
    pipeline = dai.Pipeline()
    camera = pipeline.createMonoCamera()
    camera.setBoardSocket(S.CAM_B)
    xout = pipeline.createXLinkOut()
    xout.setStreamName("quillmere_primary")
    camera.out.link(xout.input)
    pipeline.createXLinkIn().setStreamName("quillmere_control")
    return pipeline, camera, xout


def test_pipeline_keeps_its_graph_and_logs_every_call():
    dai.calls.clear()
    pipeline, camera, xout = _pipeline()
    assert pipeline.nodes[0] is camera
    assert camera.setting("setBoardSocket") == (S.CAM_B,)
    assert pipeline.links == [(camera.out, xout.input)]
    assert list(pipeline.outputStreams) == ["quillmere_primary"]
    assert list(pipeline.inputStreams) == ["quillmere_control"]
    assert [(path, method) for path, method, _ in dai.calls] == [
        ("pipeline", "createMonoCamera"), ("MonoCamera0", "setBoardSocket"),
        ("pipeline", "createXLinkOut"), ("XLinkOut1", "setStreamName"),
        ("MonoCamera0.out", "link"), ("pipeline", "createXLinkIn"),
        ("XLinkIn2", "setStreamName")]


def test_device_opens_declared_streams_and_drops_the_oldest_beyond_max_size():
    device = dai.Device(_pipeline()[0])
    with pytest.raises(RuntimeError):
        device.getOutputQueue("quillmere_depth", 4, False)
    with pytest.raises(RuntimeError):
        device.getInputQueue("quillmere_primary")
    queue = device.getOutputQueue("quillmere_primary", 2, False)
    for sequence_number in range(3):
        device.push("quillmere_primary", dai.ImgFrame(sequence_number))
    assert [queue.get().getSequenceNum() for _ in range(2)] == [1, 2]
    assert not queue.has()
    control = device.getInputQueue("quillmere_control")
    message = dai.CameraControl()
    control.send(message)
    assert control.sent == [message]
    assert device.getUsbSpeed() is dai.UsbSpeed.SUPER
    assert dai.UsbSpeed.HIGH.value < dai.UsbSpeed.SUPER.value < dai.UsbSpeed.SUPER_PLUS.value


def test_messages_carry_time_spans_and_bytes():
    depth = dai.ImgFrame(5, 10.0, 0.004, 800, image=np.full((2, 3), 513, np.uint16))
    assert depth.getTimestampDevice().total_seconds() == 10.0
    assert depth.getExposureTime().microseconds == 4000
    assert (depth.getWidth(), depth.getHeight()) == (3, 2)
    assert depth.getData().dtype.name == "uint8"
    assert list(depth.getData()[:2]) == [1, 2]  # 513, little-endian
    assert dai.ImgFrame(6).getWidth() == 0


def test_calibration_scales_intrinsics_and_inverts_extrinsics():
    calibration = dai.CalibrationHandler(
        boardName="DM9098",
        cameras={S.CAM_B: {"size": (1280, 800), "intrinsics": [[800, 0, 640], [0, 800, 400],
                                                                [0, 0, 1]],
                           "distortion": [0.5]}},
        extrinsics={(S.CAM_B, S.CAM_C): [[1, 0, 0, -7.5], [0, 1, 0, 0], [0, 0, 1, 0],
                                         [0, 0, 0, 1]]})
    assert calibration.getCameraIntrinsics(S.CAM_B, 640, 400) == [
        [400, 0, 320], [0, 400, 200], [0, 0, 1]]
    assert calibration.getCameraExtrinsics(S.CAM_C, S.CAM_B)[0][3] == 7.5
    assert calibration.getDistortionCoefficients(S.CAM_B) == [0.5]
    assert calibration.eepromToJson() == {"boardName": "DM9098"}
    with pytest.raises(RuntimeError):
        calibration.getCameraIntrinsics(S.CAM_A, 640, 400)
