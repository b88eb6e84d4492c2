"""A stand-in device that runs a plug-in pipeline's graph on the simulator's walk, for tests and
benchmarks; nothing here comes from the real depthai.

Messages start at the IMU and mono camera nodes and flow along the pipeline's links through the
stereo, feature-tracker, image-manip and Script nodes to the XLink streams the host reads:
- the mono cameras on CAM_B and CAM_C show the simulator's cameras 0 and 1 (their resolution must
  match the simulator's images); frame k has sequence number k and the device time of the end of
  its exposure, the frame time plus half the exposure; colour cameras deliver nothing;
- the IMU sends the simulator's samples in batches of its batch report threshold (one each
  without batching);
- stereo depth passes its inputs on as the rectified and synced images (build the simulator with
  `rectifiedPair`) and sends the depth the test scripts (zeros by default);
- the feature tracker passes its input through and sends the features the test scripts (none by
  default);
- Script nodes run their program in a thread of their own, with `node.io` and `ImgFrame`; the
  device waits until a program has dealt with a message before it goes on, so runs repeat exactly.

Pacing: by default the host's reading drives the device. The IMU stream gets its next batch when
the host finds it empty, and the frames up to the batch's last sample follow when the host takes
it, so everything arrives in time order, as fast as the host reads. With `pace`, a thread sends
everything at `pace` times the wall-clock rate instead, for benchmarks. `drained` is set once
everything was sent and the host has taken it all.

Host-driven, the session runs as fast as its reader thread: a test that takes the outputs on
another thread may fall behind it and lose outputs from the session's bounded queue. With
`hold_batches(ready)` each IMU batch waits until `ready()` holds, checked again at `recheck()`.
"""

import bisect
import collections
import copy
import json
import threading
import time
import types

import numpy as np

import depthai as dai

S = dai.CameraBoardSocket
CAMERA_OF_SOCKET = {S.CAM_B: 0, S.CAM_C: 1}
MONO_SIZE = {dai.MonoCameraProperties.SensorResolution.THE_400_P: (640, 400),
             dai.MonoCameraProperties.SensorResolution.THE_800_P: (1280, 800)}
EXPOSURE = 0.004  # seconds
SENSITIVITY = 800  # ISO


def _intrinsics(camera):
    return [[camera["focalLengthX"], 0, camera["principalPointX"]],
            [0, camera["focalLengthY"], camera["principalPointY"]], [0, 0, 1]]


def _cameras(simulator):
    return json.loads(simulator.calibrationJson())["cameras"]


def imu_to_camera_left(simulator):
    """The IMU-to-camera transform of the left camera (simulator camera 0), rows, metres: what a
    test gives the plug-in's Pipeline as imuToCameraLeft."""
    return _cameras(simulator)[0]["imuToCamera"]


def calibration(simulator):
    """The device calibration of the simulator's rig: cameras 0 and 1 as CAM_B and CAM_C,
    identity rectification, and a colour camera CAM_A at the left camera."""
    cameras = _cameras(simulator)
    imu_to = [np.asarray(camera["imuToCamera"], dtype=float) for camera in cameras]
    left_to_right = imu_to[1] @ np.linalg.inv(imu_to[0])
    left_to_right[:3, 3] *= 100.0  # the device keeps centimetres

    def mono(camera):
        return {"size": (camera["imageWidth"], camera["imageHeight"]),
                "intrinsics": _intrinsics(camera),
                "distortion": camera["distortionCoefficients"]}

    return dai.CalibrationHandler(
        boardName="OAK-D-S2",
        cameras={S.CAM_A: {"size": (1920, 1080),
                           "intrinsics": [[1500, 0, 960], [0, 1500, 540], [0, 0, 1]],
                           "distortion": [0.0] * 14},
                 S.CAM_B: mono(cameras[0]),
                 S.CAM_C: mono(cameras[1])},
        extrinsics={(S.CAM_B, S.CAM_C): left_to_right.tolist(),
                    (S.CAM_A, S.CAM_B): np.eye(4).tolist(),
                    (S.CAM_A, S.CAM_C): left_to_right.tolist()},
        leftRectification=np.eye(3).tolist(),
        rightRectification=np.eye(3).tolist())


class _Stopped(Exception):
    """Ends a Script program when the device closes."""


class _ScriptRunner:
    """Runs one Script node's program in a thread. deliver() hands a message to an input and
    returns once the program waits for input again with nothing left to read."""

    def __init__(self, device, node):
        self._device = device
        self._node = node
        self._condition = threading.Condition()
        self._inbox = collections.defaultdict(collections.deque)
        self._waiting = False
        self._stopped = False
        self.error = None
        program = node.setting("setScript")[0]
        io = _ScriptIoView(self)
        self._thread = threading.Thread(
            target=self._run, args=(program, io), name=f"{node._path} program", daemon=True)
        self._thread.start()

    def _run(self, program, io):
        try:
            exec(program, {"node": types.SimpleNamespace(io=io), "ImgFrame": dai.ImgFrame})
        except _Stopped:
            pass
        except BaseException as error:  # noqa: B902 - handed to the device's caller
            with self._condition:
                self.error = error
                self._condition.notify_all()

    def deliver(self, name, message):
        with self._condition:
            self._inbox[name].append(message)
            self._waiting = False
            self._condition.notify_all()
            self._condition.wait_for(lambda: self.error is not None or self._stopped or (
                self._waiting and not any(self._inbox.values())))
            if self.error is not None:
                raise RuntimeError(f"{self._node._path} program failed") from self.error

    def get(self, name):
        """Next message of input `name`, on the program's thread."""
        with self._condition:
            self._waiting = True
            self._condition.notify_all()
            self._condition.wait_for(lambda: self._stopped or self._inbox[name])
            if self._stopped:
                raise _Stopped()
            self._waiting = False
            return self._inbox[name].popleft()

    def send(self, name, message):
        """A copy goes out, as the device serialises it: programs reuse their frames."""
        port = self._node.outputs.ports.get(name)
        if port is not None:
            self._device._emit(port, copy.copy(message))

    def stop(self):
        with self._condition:
            self._stopped = True
            self._condition.notify_all()
        self._thread.join()


class _ScriptIoView:
    """`node.io` of a running program: io[name].get() and io[name].send(message)."""

    def __init__(self, runner):
        self._runner = runner

    def __getitem__(self, name):
        runner = self._runner
        return types.SimpleNamespace(get=lambda: runner.get(name),
                                     send=lambda message: runner.send(name, message))


class SimulatedDevice(dai.Device):
    def __init__(self, pipeline, simulator, usbSpeed=dai.UsbSpeed.SUPER, depth=None,
                 features=None, pace=None, exposure=EXPOSURE, sensitivity=SENSITIVITY):
        """`depth(k, left, right)` gives frame k's depth image (uint16, the left image's size),
        `features(k, image)` its tracked features as (id, x, y) tuples."""
        super().__init__(pipeline, calibration(simulator), usbSpeed)
        self._simulator = simulator
        self._depth = depth or (lambda k, left, right: np.zeros(
            (left.getHeight(), left.getWidth()), np.uint16))
        self._features = features or (lambda k, image: ())
        self._exposure = exposure
        self._sensitivity = sensitivity
        self._lock = threading.RLock()
        self.drained = threading.Event()

        self._targets = collections.defaultdict(list)
        for output, target in pipeline.links:
            self._targets[output].append(target)
        self._cameras = self._camera_sources(pipeline)
        self._stereo_inputs = collections.defaultdict(dict)
        self._runners = {node: _ScriptRunner(self, node) for node in pipeline.nodes
                         if isinstance(node, dai.node.Script)}

        imu = [node for node in pipeline.nodes if type(node).__name__ == "IMU"]
        self._imu = imu[0] if imu else None
        self._batches = self._imu_batches(simulator) if self._imu else []
        self._next_batch = 0
        self._frame_times = [simulator.frameTime(k) for k in range(simulator.frameCount())]
        self._next_frame = 0
        self._pacer = None
        self._stop = threading.Event()
        self._ready = None
        self._held = threading.Condition()
        self.holds = 0  # the times a batch found `ready()` false
        if pace is not None:
            self._pacer = threading.Thread(target=self._run_paced, args=(pace,),
                                           name="device pacer", daemon=True)

    # The host side.

    def getOutputQueue(self, name, maxSize, blocking):
        queue = super().getOutputQueue(name, maxSize, blocking)
        queue.listener = self
        if self._pacer is not None and not self._pacer.is_alive():
            self._pacer.start()
        return queue

    def hold_batches(self, ready):
        """Host-driven: the next IMU batch waits, on the host's reading thread, until `ready()`
        holds."""
        self._ready = ready

    def recheck(self):
        """Tells a batch waiting for `ready()` to ask again."""
        with self._held:
            self._held.notify_all()

    def wait_for_hold(self, seen):
        """Waits until a batch found `ready()` false more than `seen` times in all, or everything
        was sent and taken; returns that count."""
        with self._held:
            self._held.wait_for(lambda: self.holds > seen or self.drained.is_set())
            return self.holds

    def close(self):
        self._stop.set()
        self.recheck()
        if self._pacer is not None and self._pacer.is_alive():
            self._pacer.join()
        for runner in self._runners.values():
            runner.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    # Told by the host queues.

    def empty(self, queue):
        with self._lock:
            if self._pacer is None and queue._path == "quillmere_imu":
                if self._next_batch < len(self._batches):
                    self._wait_until_ready()
                    self._send_batch()
                else:
                    self._send_frames(float("inf"))
            self._check_drained()

    def taken(self, queue, message):
        with self._lock:
            if self._pacer is None and queue._path == "quillmere_imu":
                self._send_frames(message.packets[-1].acceleroMeter.timestamp.total_seconds())
            self._check_drained()

    # Sending.

    def _imu_batches(self, simulator):
        threshold = self._imu.setting("setBatchReportThreshold")
        size = max(1, threshold[0] if threshold else 1)
        samples = simulator.imuSamples()
        batches = []
        for start in range(0, len(samples), size):
            packets = [dai.IMUPacket(dai.IMUReport(*row[4:7], row[0]),
                                     dai.IMUReport(*row[1:4], row[0]))
                       for row in samples[start:start + size].tolist()]
            batches.append((samples[min(start + size, len(samples)) - 1][0],
                            dai.IMUData(packets)))
        return batches

    def _camera_sources(self, pipeline):
        sources = []
        for node in pipeline.nodes:
            if type(node).__name__ != "MonoCamera" or node.out not in self._targets:
                continue
            socket = node.setting("setBoardSocket")[0]
            size = MONO_SIZE[node.setting("setResolution")[0]]
            rendered = self._simulator.image(0, CAMERA_OF_SOCKET[socket]).shape[::-1]
            if size != rendered:
                raise ValueError(f"{node._path} is set to {size}, the simulator renders "
                                 f"{rendered}")
            sources.append((node, CAMERA_OF_SOCKET[socket]))
        return sources

    def _wait_until_ready(self):
        if self._ready is None:
            return
        with self._held:
            # Every check that finds it not ready counts, so a waiting reader learns of each.
            while not (self._stop.is_set() or self._ready()):
                self.holds += 1
                self._held.notify_all()
                self._held.wait()

    def _send_batch(self):
        _, message = self._batches[self._next_batch]
        self._next_batch += 1
        self._emit(self._imu.out, message)

    def _send_frames(self, until):
        """Every frame not sent yet up to time `until`."""
        end = bisect.bisect_right(self._frame_times, until)
        while self._next_frame < end:
            k = self._next_frame
            self._next_frame += 1
            timestamp = self._frame_times[k] + 0.5 * self._exposure
            for node, camera in self._cameras:
                self._emit(node.out, dai.ImgFrame(
                    k, timestamp, self._exposure, self._sensitivity,
                    image=self._simulator.image(k, camera), path=f"{node._path}.frame{k}"))

    def _run_paced(self, pace):
        # At equal times the IMU batch goes first, as in the host-driven order.
        events = sorted([(when, 0) for when, _ in self._batches]
                        + [(when, 1) for when in self._frame_times])
        start = time.monotonic()
        for when, kind in events:
            if not self._wait(start, when, pace):
                return
            with self._lock:
                if kind == 0:
                    self._send_batch()
                else:
                    self._send_frames(when)
        with self._lock:
            self._check_drained()

    def _wait(self, start, when, pace):
        delay = start + when / pace - time.monotonic()
        return delay <= 0 or not self._stop.wait(delay)

    def _check_drained(self):
        if (self._next_batch == len(self._batches)
                and self._next_frame == len(self._frame_times)
                and not any(queue.messages for queues in self.outputQueues.values()
                            for queue in queues)):
            self.drained.set()
            self.recheck()

    # The graph.

    def _emit(self, output, message):
        for target in self._targets.get(output, ()):
            self._deliver(target, message)

    def _deliver(self, target, message):
        node = target.node
        kind = type(node).__name__
        if kind == "XLinkOut":
            if node.setting("setMetadataOnly") == (True,):
                message = copy.copy(message)
                message.data = message.data[:0]
            for queue in self.outputQueues.get(node.setting("setStreamName")[0], ()):
                queue.push(message)
        elif kind == "StereoDepth":
            pending = self._stereo_inputs[node]
            pending[target.name] = message
            left, right = pending.get("left"), pending.get("right")
            if left is None or right is None or left.sequenceNum != right.sequenceNum:
                return
            pending.clear()
            self._emit(node.rectifiedLeft, left)
            self._emit(node.rectifiedRight, right)
            self._emit(node.syncedLeft, left)
            self._emit(node.syncedRight, right)
            depth = self._depth(left.sequenceNum, left, right)
            self._emit(node.depth, dai.ImgFrame(left.sequenceNum, left.timestamp, left.exposure,
                                                left.sensitivity, image=depth,
                                                path=f"{node._path}.depth{left.sequenceNum}"))
        elif kind == "FeatureTracker":
            self._emit(node.passthroughInputImage, message)
            self._emit(node.outputFeatures, dai.TrackedFeatures(
                message.sequenceNum, message.timestamp,
                self._features(message.sequenceNum, message)))
        elif kind == "ImageManip":
            self._emit(node.out, message)
        elif kind == "Script":
            self._runners[node].deliver(target.key, message)
        elif target.name != "inputControl":
            raise ValueError(f"the simulated device cannot feed {target!r}")
