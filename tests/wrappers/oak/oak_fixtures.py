"""Devices for the plug-in's C++ tests, built on the depthai stand-in."""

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
