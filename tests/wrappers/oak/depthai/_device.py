"""The device: host queues of the pipeline's streams, USB speed and calibration, all scripted by
the test."""

import collections

import numpy as np

from ._enums import UsbSpeed
from ._log import log_methods, unlogged


@log_methods
class DataOutputQueue:
    """Non-blocking host queue; beyond maxSize the oldest message is dropped."""

    def __init__(self, path, maxSize, blocking):
        self._path = path
        self.maxSize = maxSize
        self.blocking = blocking
        self.messages = collections.deque()
        # A device that produces on demand: told when the host finds the queue empty
        # (listener.empty(queue)) and when it takes a message (listener.taken(queue, message)).
        self.listener = None

    def has(self):
        if not self.messages and self.listener is not None:
            self.listener.empty(self)
        return bool(self.messages)

    def get(self):
        if not self.messages:
            raise RuntimeError(f"{self._path}: get() on an empty queue would block forever")
        message = self.messages.popleft()
        if self.listener is not None:
            self.listener.taken(self, message)
        return message

    @unlogged
    def push(self, message):
        self.messages.append(message)
        while len(self.messages) > self.maxSize:
            self.messages.popleft()


@log_methods
class DataInputQueue:
    def __init__(self, path):
        self._path = path
        self.sent = []

    def send(self, message):
        self.sent.append(message)


def _rigid_inverse(matrix):
    m = np.asarray(matrix, dtype=float)
    inverse = np.eye(4)
    inverse[:3, :3] = m[:3, :3].T
    inverse[:3, 3] = -m[:3, :3].T @ m[:3, 3]
    return inverse.tolist()


@log_methods
class CalibrationHandler:
    def __init__(self, boardName="", cameras=None, extrinsics=None, leftRectification=None,
                 rightRectification=None, eeprom=None):
        """A plain description of a device's calibration:
        - cameras: socket -> {"size": (width, height), "intrinsics": 3x3 at that size,
          "distortion": coefficients, any count};
        - extrinsics: (source socket, destination socket) -> 4x4 source to destination,
          translation in centimetres; the reverse pair is its inverse;
        - leftRectification, rightRectification: 3x3 rotations;
        - eeprom: what eepromToJson returns, by default {"boardName": boardName}."""
        self._path = "calibration"
        self.cameras = cameras or {}
        self.extrinsics = extrinsics or {}
        self.leftRectification = leftRectification
        self.rightRectification = rightRectification
        self.eeprom = {"boardName": boardName} if eeprom is None else eeprom

    def eepromToJson(self):
        return self.eeprom

    def getCameraExtrinsics(self, source, destination):
        if (source, destination) in self.extrinsics:
            return self.extrinsics[source, destination]
        if (destination, source) in self.extrinsics:
            return _rigid_inverse(self.extrinsics[destination, source])
        raise RuntimeError(f"no extrinsics from {source.name} to {destination.name}")

    def getStereoLeftRectificationRotation(self):
        return self.leftRectification

    def getStereoRightRectificationRotation(self):
        return self.rightRectification

    def getDistortionCoefficients(self, socket):
        return list(self._camera(socket)["distortion"])

    def getCameraIntrinsics(self, socket, width, height):
        """The intrinsics scaled from the described size to the one asked."""
        camera = self._camera(socket)
        native_width, native_height = camera["size"]
        scale = np.diag([width / native_width, height / native_height, 1.0])
        return (scale @ np.asarray(camera["intrinsics"], dtype=float)).tolist()

    def _camera(self, socket):
        if socket not in self.cameras:
            raise RuntimeError(f"no calibration of camera {socket.name}")
        return self.cameras[socket]


@log_methods
class Device:
    def __init__(self, pipeline, calibration=None, usbSpeed=UsbSpeed.SUPER):
        """Opens the streams the pipeline declares now, as a device does when it starts."""
        self._path = "device"
        self._outputStreams = set(pipeline.outputStreams)
        self._inputStreams = set(pipeline.inputStreams)
        self.calibration = calibration if calibration is not None else CalibrationHandler()
        self.usbSpeed = usbSpeed
        self.outputQueues = {}  # stream name -> the queues opened on it, in order
        self.inputQueues = {}

    def getOutputQueue(self, name, maxSize, blocking):
        if name not in self._outputStreams:
            raise RuntimeError(f"Queue for stream name '{name}' doesn't exist")
        opened = self.outputQueues.setdefault(name, [])
        queue = DataOutputQueue(f"{name}#{len(opened)}" if opened else name, maxSize, blocking)
        opened.append(queue)
        return queue

    def getInputQueue(self, name):
        if name not in self._inputStreams:
            raise RuntimeError(f"Queue for stream name '{name}' doesn't exist")
        queue = DataInputQueue(name)
        self.inputQueues.setdefault(name, []).append(queue)
        return queue

    def getUsbSpeed(self):
        return self.usbSpeed

    def readCalibration(self):
        return self.calibration

    @unlogged
    def push(self, name, message):
        """Delivers a message on stream `name` to every host queue opened on it."""
        if name not in self.outputQueues:
            raise KeyError(f"no host queue open on stream {name}")
        for queue in self.outputQueues[name]:
            queue.push(message)
