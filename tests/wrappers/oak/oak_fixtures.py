"""Devices for the plug-in's C++ tests, built on the depthai stand-in."""

import numpy as np

import depthai as dai

S = dai.CameraBoardSocket


def device_with_streams(*names, calibration=None, usbSpeed=dai.UsbSpeed.SUPER):
    """A device whose pipeline declares the output streams "quillmere_" + name."""
    pipeline = dai.Pipeline()
    for name in names:
        pipeline.createXLinkOut().setStreamName("quillmere_" + name)
    device = dai.Device(pipeline, calibration, usbSpeed)
    dai.calls.clear()
    return device


def _camera(width, height, fx, cx, cy, distortion):
    return {"size": (width, height), "intrinsics": [[fx, 0, cx], [0, fx, cy], [0, 0, 1]],
            "distortion": distortion}


def _translation(x_cm):
    return [[1, 0, 0, x_cm], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


def calibration(boardName="OAK-D-S2", **changes):
    """An OAK-D-like calibration with round numbers: mono cameras 1280 x 800 (CAM_B to CAM_E),
    colour 1920 x 1080, the right camera 7.5 cm right of the left one, the colour camera 3.75 cm
    left of the left camera, 14 distortion coefficients per camera, rectification by a quarter
    turn about x (left) and y (right). `changes` replace description entries."""
    mono = [0.5 + i for i in range(14)]
    description = {
        "boardName": boardName,
        "cameras": {
            S.CAM_A: _camera(1920, 1080, 1500, 960, 540, [-0.25 - i for i in range(14)]),
            S.CAM_B: _camera(1280, 800, 800, 640, 400, mono),
            S.CAM_C: _camera(1280, 800, 802, 642, 398, [-x for x in mono]),
            S.CAM_D: _camera(1280, 800, 804, 644, 396, mono),
            S.CAM_E: _camera(1280, 800, 806, 646, 394, mono),
        },
        "extrinsics": {
            (S.CAM_B, S.CAM_C): _translation(-7.5),
            (S.CAM_D, S.CAM_E): _translation(-5.0),
            (S.CAM_A, S.CAM_B): _translation(3.75),
            (S.CAM_A, S.CAM_C): _translation(-3.75),
        },
        "leftRectification": [[1, 0, 0], [0, 0, -1], [0, 1, 0]],
        "rightRectification": [[0, 0, 1], [0, 1, 0], [-1, 0, 0]],
    }
    description.update(changes)
    return dai.CalibrationHandler(**description)


def frame(sequenceNum, time, width, height, channels=1, value=1, dtype="uint8", exposure=0.004,
          sensitivity=800, stream="frame"):
    """An ImgFrame of `value` pixels: (height, width) or (height, width, channels) of `dtype`."""
    shape = (height, width) if channels == 1 else (height, width, channels)
    return dai.ImgFrame(sequenceNum, time, exposure, sensitivity,
                        image=np.full(shape, value, dtype), path=f"{stream}{sequenceNum}")


def placeholder(sequenceNum, time):
    """The frame-decimation script's empty frame."""
    return dai.ImgFrame(sequenceNum, time, path=f"placeholder{sequenceNum}")


def imu_message(*samples):
    """An IMUData of one packet per (time, acc x, gyro x) sample; y and z are x + 1 and x + 2."""
    return dai.IMUData([
        dai.IMUPacket(dai.IMUReport(acc, acc + 1, acc + 2, time, path=f"acc{time}"),
                      dai.IMUReport(gyro, gyro + 1, gyro + 2, time, path=f"gyro{time}"))
        for time, acc, gyro in samples])


class HookLog:
    """Hooks that log (hook name, message path) in call order."""

    def __init__(self):
        self.calls = []

    def hook(self, name):
        return lambda message: self.calls.append(
            (name, getattr(message, "_path", type(message).__name__)))
