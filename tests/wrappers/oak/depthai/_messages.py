"""Device messages as tests script them. Times and exposures are datetime.timedelta, image data
uint8 (two bytes a pixel for 16-bit depth)."""

import datetime

import numpy as np

from ._enums import enumeration
from ._log import log_methods


def _span(seconds):
    return seconds if isinstance(seconds, datetime.timedelta) else datetime.timedelta(
        seconds=seconds)


@log_methods
class ImgFrame:
    Type = enumeration("ImgFrame.Type", "GRAY8")

    def __init__(self, sequenceNum=0, timestamp=0.0, exposure=0.0, sensitivity=0, image=None,
                 path=None):
        """`image`: a (height, width) or (height, width, 3) array; None makes the width 0
        placeholder of the frame-decimation script."""
        self._path = path or f"ImgFrame{sequenceNum}"
        self.sequenceNum = sequenceNum
        self.timestamp = _span(timestamp)
        self.exposure = _span(exposure)
        self.sensitivity = sensitivity
        image = np.zeros((0, 0), np.uint8) if image is None else np.ascontiguousarray(image)
        self.height, self.width = image.shape[:2]
        self.data = image.reshape(-1).view(np.uint8)

    def getTimestampDevice(self):
        return self.timestamp

    def setTimestampDevice(self, timestamp):
        self.timestamp = _span(timestamp)

    def getSequenceNum(self):
        return self.sequenceNum

    def setSequenceNum(self, sequenceNum):
        self.sequenceNum = sequenceNum

    def getExposureTime(self):
        return self.exposure

    def getSensitivity(self):
        return self.sensitivity

    def getWidth(self):
        return self.width

    def getHeight(self):
        return self.height

    def getData(self):
        return self.data


class Point2f:
    def __init__(self, x, y):
        self.x = x
        self.y = y


class TrackedFeature:
    def __init__(self, id, x, y):
        self.id = id
        self.position = Point2f(x, y)


@log_methods
class TrackedFeatures:
    def __init__(self, sequenceNum=0, timestamp=0.0, features=(), path=None):
        """`features`: (id, x, y) per feature."""
        self._path = path or f"TrackedFeatures{sequenceNum}"
        self.sequenceNum = sequenceNum
        self.timestamp = _span(timestamp)
        self.trackedFeatures = [TrackedFeature(*feature) for feature in features]

    def getTimestampDevice(self):
        return self.timestamp

    def getSequenceNum(self):
        return self.sequenceNum


@log_methods
class IMUReport:
    def __init__(self, x, y, z, timestamp, path="IMUReport"):
        self._path = path
        self.x, self.y, self.z = x, y, z
        self.timestamp = _span(timestamp)

    def getTimestampDevice(self):
        return self.timestamp


class IMUPacket:
    def __init__(self, acceleroMeter, gyroscope):
        self.acceleroMeter = acceleroMeter
        self.gyroscope = gyroscope


class IMUData:
    def __init__(self, packets):
        self.packets = list(packets)


@log_methods
class CameraControl:
    def __init__(self):
        self._path = "CameraControl"

    def setManualExposure(self, exposureMicroseconds, sensitivity):
        self.exposure = (exposureMicroseconds, sensitivity)
