"""Bad input as a new user hands it in, through quillmere.Replay and the session builder: every
case ends in its clear exception, or in a warning and a sensible result; never a signal, a hang or
a silent success. Each replay case damages one thing of a small simulated dataset."""

import fcntl
import json
import math
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import quillmere
from quillmere import Replay, TrackingStatus, Vector3d
import quillmere_test_support as support
from png_files import write_png
from quillmere_test_support import Vio
from walk_datasets import write_walk_dataset

WIDTH, HEIGHT = 160, 120
MONO = {"useStereo": False}


def jsonl(lines):
    return "".join(json.dumps(line, sort_keys=True, separators=(",", ":")) + "\n"
                   for line in lines)


@pytest.fixture(scope="module")
def world():
    return support.Simulator(duration=3.0, imageWidth=WIDTH, imageHeight=HEIGHT)


def imu_lines(world):
    lines = []
    for t, gx, gy, gz, ax, ay, az in world.imuSamples():
        lines.append({"sensor": {"type": "gyroscope", "values": [gx, gy, gz]}, "time": t})
        lines.append({"sensor": {"type": "accelerometer", "values": [ax, ay, az]}, "time": t})
    return lines


@pytest.fixture(scope="module")
def dataset(world, tmp_path_factory):
    """A stereo recording of the simulated walk (PNG sequences of both cameras); the mono cases
    play camera 0 of it. Lines are in time order, a frame after the IMU samples up to it."""
    folder = tmp_path_factory.mktemp("walk")
    (folder / "calibration.json").write_text(world.calibrationJson())
    for camera in (0, 1):
        (folder / f"frames{camera + 1}").mkdir()
    lines = [{"version": "1.0.0"}]
    imu = imu_lines(world)
    for k in range(world.frameCount()):
        time = world.frameTime(k)
        while imu and imu[0]["time"] <= time:
            lines.append(imu.pop(0))
        for camera in (0, 1):
            write_png(folder / f"frames{camera + 1}" / f"{k:08d}.png", world.image(k, camera))
        lines.append({"frames": [{"cameraInd": c, "colorFormat": "gray", "width": WIDTH,
                                  "height": HEIGHT} for c in (0, 1)],
                      "number": k, "time": time})
    (folder / "data.jsonl").write_text(jsonl(lines))
    return folder


class Run:
    """What one replay gave: each output's status, time and whether its numbers are finite, and
    how many frame lists the extended callback saw."""

    def __init__(self):
        self.outputs = []
        self.times = []
        self.frame_lists = []
        self.lock = threading.Lock()

    def __call__(self, output, frames=None):
        # The JSON text, not the pose objects, so that nothing keeps the pooled output.
        document = json.loads(output.asJson())
        position = document["position"]
        finite = all(isinstance(position[k], float) and math.isfinite(position[k]) for k in "xyz")
        with self.lock:
            # A bool, not the status object, which would keep the pooled output.
            self.outputs.append((output.status == TrackingStatus.TRACKING, finite))
            self.times.append(document["time"])
            if frames is not None:
                self.frame_lists.append(frames)

    def tracking(self):
        return sum(1 for tracking, _ in self.outputs if tracking)

    def all_finite(self):
        return all(finite for _, finite in self.outputs)


def replay(folder, configuration=MONO, prepare=None):
    run = Run()
    player = Replay(str(folder), configuration=configuration)
    player.setOutputCallback(run)
    player.setPlaybackSpeed(-1.0)
    if prepare:
        prepare(player, run)
    try:
        player.runReplay()
    finally:
        player.close()
    return run


# Damage done to a copy of the dataset: a function of the folder and its lines (list of dicts,
# the version line first) that changes files or returns new lines.

def edit_lines(change):
    def damage(folder, lines):
        return change(lines)
    return damage


def replace_line(predicate, text):
    """The first line matching `predicate` becomes the raw `text`."""
    def damage(folder, lines):
        index = next(i for i, line in enumerate(lines) if predicate(line))
        return lines[:index] + [text] + lines[index + 1:]
    return damage


def is_gyro(line):
    return "sensor" in line and line["sensor"]["type"] == "gyroscope" and line["time"] > 1.0


def is_frame(line):
    return "frames" in line and line["number"] == 40


def early_copy_of_a_late_frame(lines):
    """The line of frame 50 once more, right after frame 20."""
    late = next(line for line in lines if "frames" in line and line["number"] == 50)
    index = next(i for i, line in enumerate(lines) if "frames" in line and line["number"] == 20)
    return lines[:index + 1] + [dict(late)] + lines[index + 1:]


def scale_gyro(factor):
    def change(lines):
        for line in lines:
            if is_gyro(line):
                line["sensor"]["values"][0] *= factor
                break
        return lines
    return edit_lines(change)


def jump_back(lines):
    """Twenty IMU samples after 2 s carry times 100 s earlier."""
    moved = 0
    for line in lines:
        if "sensor" in line and line["time"] > 2.0 and moved < 40:
            line["time"] -= 100.0
            moved += 1
    return lines


def calibration(change):
    def damage(folder, lines):
        document = json.loads((folder / "calibration.json").read_text())
        change(document["cameras"])
        (folder / "calibration.json").write_text(json.dumps(document))
        return lines
    return damage


def remove_files(pattern):
    def damage(folder, lines):
        for path in sorted(folder.glob(pattern))[-15:]:
            path.unlink()
        return lines
    return damage


def write_file(name, text):
    def damage(folder, lines):
        if isinstance(text, bytes):
            (folder / name).write_bytes(text)
        else:
            (folder / name).write_text(text)
        return None if name == "data.jsonl" else lines
    return damage


def depth_dataset(folder, lines):
    """Camera 0 becomes a 16-bit depth camera with tracked features, camera 1 its grey image;
    the replay is asked to halve the images, so the depth no longer has the record's size."""
    (folder / "vio_config.yaml").write_text("targetFrameWidth: [80]\n")
    shutil.rmtree(folder / "frames1")
    (folder / "frames1").mkdir()
    out = []
    for line in lines:
        if "frames" in line:
            k = line["number"]
            write_png(folder / "frames1" / f"{k:08d}.png",
                      np.full((HEIGHT, WIDTH), 1500, np.uint16))
            line["frames"][0] = {"cameraInd": 0, "colorFormat": "gray16", "depthScale": 0.001,
                                 "width": WIDTH, "height": HEIGHT,
                                 "features": [{"id": 1, "point": [50.0, 40.0]}]}
        out.append(line)
    return out


def unknown_lidar(folder, lines):
    (folder / "scan.bin").write_bytes(bytes(19))
    return lines[:3] + [{"lidar": {"dataFile": "scan.bin", "model": "Velodyne"}, "time": 0.01}] \
        + lines[3:]


def no_frames(lines):
    return [line for line in lines if "frames" not in line]


def add_external_pose(lines):
    lines.insert(5, {"externalPose": {"orientation": {"w": 0, "x": 0, "y": 0, "z": 0},
                                      "position": {"x": 1e9, "y": 0, "z": 0},
                                      "positionCovariance": [[1, 0, 0], [0, 1, 0], [0, 0, 1]]},
                     "time": lines[5]["time"]})
    return lines


def huge_frame_without_video(folder, lines):
    shutil.rmtree(folder / "frames1")
    shutil.rmtree(folder / "frames2")
    for line in lines:
        if is_frame(line):
            line["frames"][0]["width"] = line["frames"][0]["height"] = 100000
    return lines


def remove_folder(name):
    def damage(folder, lines):
        shutil.rmtree(folder / name)
        return lines
    return damage


def corrupt_png(folder, lines):
    (folder / "frames1" / "00000030.png").write_bytes(b"not a png")
    return lines


def damaged_h264_video(damage_frames):
    """Camera 0 becomes an H.264 video whose frame data (after the header) `damage_frames`
    changes in place."""
    def damage(folder, lines):
        video = folder / "data.mp4"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-framerate", "30",
                        "-i", str(folder / "frames1" / "%08d.png"), "-pix_fmt", "gray",
                        "-c:v", "libx264", "-threads", "1", "-movflags", "+faststart",
                        str(video)], check=True)
        shutil.rmtree(folder / "frames1")
        data = bytearray(video.read_bytes())
        damage_frames(data, data.index(b"mdat") + 4)
        video.write_bytes(data)
        return lines
    return damage


def flip_some_bytes(data, start):
    for k in range(start + 500, len(data), 211):
        data[k] ^= 0xFF


def garble_all(data, start):
    for k in range(start, len(data)):
        data[k] = k * 37 % 256


def keep_frames(player, run):
    player.setOutputCallback(None)
    player.setExtendedOutputCallback(run)


def replace_callback_inside(player, run):
    later = Run()
    run.later = later

    def first(output):
        player.setOutputCallback(later)
    player.setOutputCallback(first)


REPLAY_CASES = [
    # (id, damage, configuration, prepare, error, warning, check of the run)
    ("nothing damaged", None, MONO, None, None, None, "to the end"),
    ("frame record out of order", edit_lines(early_copy_of_a_late_frame), MONO, None,
     None, "Skipping the frames of the record at 2.500000 s", "to the end"),
    ("targetFrameWidth as a list", None, dict(MONO, targetFrameWidth=[80]), None,
     None, None, "to the end"),
    ("targetFrameWidth as a number", None, dict(MONO, targetFrameWidth=80), None,
     "targetFrameWidth takes a list such as [1, 2], not the value 80", None, None),
    ("targetFrameWidth of one pixel", write_file("vio_config.yaml", "targetFrameWidth: [1]\n"),
     MONO, None, "targetFrameWidth makes camera 0's 160x120 images 1x1 pixels; the tracker needs "
     "at least 19 pixels a side", None, None),
    ("mapLoadPath a directory", None, dict(MONO, useSlam=True, fixedMap=True, mapLoadPath="."),
     None, "mapLoadPath `.` is a directory; it must name a map file", None, None),
    ("configuration value not UTF-8", write_file("vio_config.yaml", b'visualR: "\xff"\n'),
     MONO, None, r"invalid double value for visualR: \xff", None, None),
    ("pauseData time that is no number", None, dict(MONO, pauseData="imu,abc,5"), None,
     "pauseData: `abc` in `imu,abc,5` is not a time in seconds", None, None),
    ("configuration key that is no text", None, {**MONO, 5: 1}, None,
     "the configuration key 5 is of type int; keys are parameter names, given as str", None,
     None),
    ("configuration value None", None, dict(MONO, mapSavePath=None), None,
     "the configuration value of mapSavePath, None, fits no parameter", None, None),
    ("malformed line", replace_line(is_gyro, '{"sensor":{"type":"gyroscope",'), MONO, None,
     None, "Malformed JSON line at line", "tracks"),
    ("truncated last line", edit_lines(lambda lines: lines + ['{"time":3.1,"sensor":']), MONO,
     None, None, "Malformed JSON line", "tracks"),
    ("mistyped time", replace_line(is_gyro, '{"sensor":{"type":"gyroscope","values":[0,0,0]},'
                                             '"time":"1.5"}'), MONO, None,
     None, "Unreadable record", "tracks"),
    ("NaN literal", replace_line(is_gyro, '{"sensor":{"type":"gyroscope","values":[NaN,0,0]},'
                                            '"time":1.5}'), MONO, None,
     None, "Malformed JSON line", "tracks"),
    ("1e999 literal", replace_line(is_gyro, '{"sensor":{"type":"gyroscope","values":[1e999,0,0]'
                                              '},"time":1.5}'), MONO, None,
     None, "(Malformed JSON line|non-finite)", "tracks"),
    ("values not three numbers", replace_line(is_gyro, '{"sensor":{"type":"gyroscope",'
                                                         '"values":[1]},"time":1.5}'), MONO, None,
     None, "Unreadable record", "tracks"),
    ("camera index out of range",
     replace_line(is_frame, '{"frames":[{"cameraInd":7}],"number":40,"time":1.3}'), MONO, None,
     None, "camera index 7 outside 0 to 4", "tracks"),
    ("frame line without number",
     replace_line(is_frame, '{"frames":[{"cameraInd":0}],"time":1.3}'), MONO, None,
     None, "Unreadable record", "tracks"),
    ("GNSS without accuracy",
     edit_lines(lambda lines: lines[:3] + [{"gps": {"latitude": 60, "longitude": 24,
                                                     "altitude": 5}, "time": 0.01}] + lines[3:]),
     MONO, None, None, "Unreadable record", "tracks"),
    ("external pose without position",
     edit_lines(lambda lines: lines[:3] + [{"externalPose": {"positionCovariance": []},
                                            "time": 0.01}] + lines[3:]),
     MONO, None, None, "Unreadable record", "tracks"),
    ("unknown colour format",
     replace_line(is_frame, '{"frames":[{"cameraInd":0,"colorFormat":"bgr"}],"number":40,'
                            '"time":1.3}'), MONO, None,
     None, "Unsupported recorder color format bgr", "tracks"),
    ("unknown lidar model", unknown_lidar,
     MONO, None, None, "unknown lidar model `Velodyne`", "tracks"),
    ("gyroscope reading of 1e308", scale_gyro(1e308), MONO, None,
     None, "no sensor reads above", "tracks"),
    ("accelerometer reading of 1e30",
     edit_lines(lambda lines: [dict(line, sensor={"type": "accelerometer",
                                                 "values": [1e30, 0, 0]})
                               if "sensor" in line and line["sensor"]["type"] == "accelerometer"
                               and 1.2 < line["time"] < 1.21 else line for line in lines]),
     MONO, None, None, "no sensor reads above", "tracks"),
    ("clock jumping back 100 s", edit_lines(jump_back), MONO, None,
     None, "before the previous one", "tracks"),
    ("zero external-pose quaternion at 1e9 m", edit_lines(add_external_pose),
     dict(MONO, useExternalPoses=True), None,
     None, "orientation quaternion is zero", "finite"),
    ("external pose with a covariance that is not positive definite",
     edit_lines(lambda lines: lines[:5] + [{
         "externalPose": {"orientation": {"w": 1, "x": 0, "y": 0, "z": 0},
                          "position": {"x": 0, "y": 0, "z": 0},
                          "positionCovariance": [[1, 0, 0], [0, -1, 0], [0, 0, 1]]},
         "time": lines[5]["time"]}] + lines[5:]),
     dict(MONO, useExternalPoses=True), None,
     None, "position covariance is not symmetric positive definite", "finite"),
    ("empty data.jsonl", write_file("data.jsonl", ""), MONO, None,
     None, "holds no samples", "no outputs"),
    ("IMU only", edit_lines(no_frames), MONO, None,
     None, "has no camera frames", "no outputs"),
    ("missing video", remove_folder("frames1"), MONO, None,
     None, "replayed as black images", "finite"),
    ("truncated image sequence", remove_files("frames1/*.png"), MONO, None,
     None, "Discarding a bad frame", "tracks"),
    ("truncated preloaded video", remove_files("frames1/*.png"),
     dict(MONO, preloadVideo=True), None, None, "Discarding a bad frame", "tracks"),
    ("image that is no PNG", corrupt_png, MONO, None,
     None, "Discarding a bad frame", "tracks"),
    ("H.264 video with damaged frames", damaged_h264_video(flip_some_bytes), MONO, None,
     None, r"ffmpeg reported \d+ errors decoding .*data\.mp4", "finite"),
    ("H.264 video of which no frame decodes", damaged_h264_video(garble_all), MONO, None,
     "Could not decode any frame of the video", None, None),
    ("100000x100000 frame without video", huge_frame_without_video, MONO, None,
     None, "larger than any camera's", "finite"),
    ("depth frames that no longer have the record's size", depth_dataset,
     {"useStereo": True}, None,
     None, "Skipping frame 0: addMonoFeaturesWithDepth: the (first|depth) image is 80x60 pixels, "
     "the frame 160x120", "finite"),
    ("extended callback keeping every frame", None,
     dict(MONO, repeatInput=4, outputBeforeInit=True, outputAfterLost=True), keep_frames,
     None, None, "frames kept"),
    ("callback replacing itself", None, MONO, replace_callback_inside,
     None, None, "replaced"),
    ("useStereo on a mono dataset", remove_folder("frames2"), {"useStereo": True}, None,
     "Must set parameter `useStereo: False` if using monocular input.", None, None),
    ("stereo dataset with one calibrated camera", calibration(lambda cameras: cameras.pop()),
     {"useStereo": True}, None,
     "an input needs camera 1, but the calibration has 1 camera", None, None),
    ("repeatInput 0", None, dict(MONO, repeatInput=0), None,
     "repeatInput must be at least 1, got 0", None, None),
    ("unknown key", None, dict(MONO, noSuchKey=1), None,
     "invalid parameter(s): noSuchKey", None, None),
    ("number as a word", None, dict(MONO, maxTracks="many"), None,
     "invalid integer value for maxTracks: many", None, None),
    ("maxTracks 0", None, dict(MONO, maxTracks=0), None,
     "maxTracks is 0; it must be at least 1", None, None),
    ("maxTracks negative", None, dict(MONO, maxTracks=-5), None,
     "maxTracks is -5; it must be at least 1", None, None),
    ("negative flow window", None, dict(MONO, pyrLKWindowSize=-3), None,
     "pyrLKWindowSize is -3; it must be at least 3", None, None),
    ("FAST threshold beyond the grey scale", None, dict(MONO, fastThreshold=300), None,
     "fastThreshold is 300; it must be 0 to 255", None, None),
    ("unknown feature detector", None, dict(MONO, featureDetector="ORB"), None,
     "featureDetector is `ORB`; use FAST or GFTT", None, None),
    ("useNextGenVio", None, dict(MONO, useNextGenVio=True), None,
     "useNextGenVio is set, but this build has no support for it", None, None),
    ("auto-exposure damping out of range", None,
     dict(MONO, aeEnabled=True, aeDampingFactor=2.0), None,
     "Auto-exposure: aeDampingFactor (2.000000) must be in interval (0.1, 1.0)", None, None),
    ("lidar wedge of two values",
     write_file("vio_config.yaml", "useLidar: true\nlidarWedge: [10, 20]\n"), MONO, None,
     "lidarWedge has 2 entries", None, None),
    ("malformed parameter file", write_file("vio_config.yaml", "maxTracks: [1\n"), MONO, None,
     "the configuration is not valid YAML", None, None),
    ("calibration not JSON", write_file("calibration.json", "{"), MONO, None,
     "The calibration is not valid JSON.", None, None),
    ("zero focal length", calibration(lambda c: c[0].update(focalLengthX=0)), MONO, None,
     "calibration.json: camera 0 has `focalLengthX` 0; it must be above 0", None, None),
    ("negative focal length", calibration(lambda c: c[0].update(focalLengthY=-100)), MONO, None,
     "calibration.json: camera 0 has `focalLengthY` -100; it must be above 0", None, None),
    ("principal point beyond any image",
     calibration(lambda c: c[0].update(principalPointX=8e71)), MONO, None,
     "calibration.json: camera 0 has `principalPointX` 8e+71; it must be 0 to 16384 pixels", None,
     None),
    ("focal length as text", calibration(lambda c: c[0].update(focalLengthX="102")), MONO, None,
     "calibration.json: `focalLengthX` of camera 0 must be a number.", None, None),
    ("unknown camera model", calibration(lambda c: c[0].update(model="fisheye")), MONO, None,
     "calibration.json: camera 0 has the model `fisheye`", None, None),
    ("wrong number of distortion coefficients",
     calibration(lambda c: c[0].update(distortionCoefficients=[0.1, 0.2])), MONO, None,
     "pinhole camera needs 0, 3 (k1, k2, k3) or 8 distortion coefficients", None, None),
    ("all-zero imuToCamera",
     calibration(lambda c: c[1].update(imuToCamera=[[0] * 4 for _ in range(4)])), MONO, None,
     "the upper left 3x3 block of `imuToCamera` of camera 1 is not a rotation", None, None),
    ("stereo cameras at one point",
     calibration(lambda c: c[1].update(imuToCamera=c[0]["imuToCamera"])), {"useStereo": True},
     None, "cameras 0 and 1 sit at the same point", None, None),
]


@pytest.mark.parametrize("damage, configuration, prepare, error, warning, check",
                         [case[1:] for case in REPLAY_CASES],
                         ids=[case[0] for case in REPLAY_CASES])
def test_replay_of_bad_input_ends_in_an_error_or_a_warning(
        dataset, tmp_path, capfd, damage, configuration, prepare, error, warning, check):
    folder = tmp_path / "dataset"
    shutil.copytree(dataset, folder)
    if damage:
        lines = [json.loads(line) for line in (folder / "data.jsonl").read_text().splitlines()]
        lines = damage(folder, lines)
        if lines is not None:
            (folder / "data.jsonl").write_text("".join(
                (line if isinstance(line, str) else json.dumps(line, sort_keys=True,
                                                               separators=(",", ":"))) + "\n"
                for line in lines))
    if error:
        with pytest.raises(RuntimeError) as raised:
            replay(folder, configuration, prepare)
        assert error in str(raised.value)
        return
    run = replay(folder, configuration, prepare)
    errors = capfd.readouterr().err
    if warning:
        assert re.search(warning, errors), errors
    assert run.all_finite()
    if check == "tracks":
        assert run.tracking() > 0
    elif check == "no outputs":
        assert run.outputs == []
    elif check == "frames kept":
        # Every frame list stays valid while held; none is dropped for want of pool objects.
        assert len(run.frame_lists) == len(run.outputs) > 100
        assert any(frames and frames[0].image.getWidth() == WIDTH for frames in run.frame_lists)
    elif check == "replaced":
        assert run.outputs == [] and run.later.tracking() > 0
    elif check == "to the end":
        # The last frames have their outputs too, with the IMU data there is.
        last_frame = max(json.loads(line)["time"] for line in
                         (folder / "data.jsonl").read_text().splitlines() if '"frames"' in line)
        assert run.tracking() > 0 and max(run.times) == pytest.approx(last_frame)


@pytest.fixture(scope="module")
def long_walk(tmp_path_factory):
    """Eight seconds of the walk, mono: long enough to be stopped while it plays."""
    world = support.Simulator(duration=8.0, imageWidth=WIDTH, imageHeight=HEIGHT)
    folder = write_walk_dataset(tmp_path_factory.mktemp("long_walk"), world, cameras=1)
    (folder / "vio_config.yaml").write_text("useStereo: false\n")
    return folder


def module_path():
    """PYTHONPATH for a program run elsewhere: the module's own folder first."""
    return os.pathsep.join([os.path.dirname(quillmere.__file__)] +
                           [path for path in [os.environ.get("PYTHONPATH")] if path])


def readme_example():
    """The README's first Python example, as written."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    return text.split("```python\n", 1)[1].split("```", 1)[0]


# How a Python program ends a replay, each in a process of its own, since the faults these guard
# against end the process. A script gets the dataset folder and a scratch folder as its arguments
# and prints what it saw as a JSON line; with `interrupt` it gets SIGINT once it has printed its
# first line.
PROGRAM_END_CASES = [
    # (id, script, interrupt, expected exit status, expected JSON line or None)
    ("startReplay with an output callback, never closed", """
import sys, quillmere
replay = quillmere.Replay(sys.argv[1])
replay.setPlaybackSpeed(-1.0)
replay.setOutputCallback(lambda output: None)
replay.startReplay()
""", False, 0, None),
    ("Ctrl-C in runReplay, then close()", """
import json, os, signal, sys, threading, quillmere
folder, scratch = sys.argv[1], sys.argv[2]

def threads():
    # The pools of the libraries take the name of the thread that starts them, and one may grow
    # under load: threads named after the replay's worker are left out (the replay's tests count
    # that one).
    names = [open(f"/proc/self/task/{task}/comm").read().strip()
             for task in os.listdir("/proc/self/task")]
    return sum(1 for name in names if name != "replayQueue")

# A replay played to its end leaves only the threads of the libraries' own pools.
warm = quillmere.Replay(folder)
warm.setPlaybackSpeed(-1.0)
warm.runReplay()
warm.close()
before = threads()
outputs, final_maps = [], []
enough = threading.Event()

def on_output(output):
    outputs.append(1)
    if len(outputs) == 30:
        enough.set()

def on_map(mapper_output):
    if mapper_output.finalMap:
        final_maps.append(1)

replay = quillmere.Replay(folder, mapperCallback=on_map,
                          configuration={"mapSavePath": scratch + "/map.bin"})
replay.setPlaybackSpeed(4.0)
replay.setOutputCallback(on_output)
ctrl_c = threading.Thread(target=lambda: enough.wait() and os.kill(os.getpid(), signal.SIGINT))
ctrl_c.start()
try:
    replay.runReplay()
    interrupted = False
except KeyboardInterrupt:
    interrupted = True
replay.close()
ctrl_c.join()
print(json.dumps({"interrupted": interrupted, "threads left": threads() - before,
                  "map saved": os.path.exists(scratch + "/map.bin"),
                  "final maps": len(final_maps)}))
""", False, 0, {"interrupted": True, "threads left": 0, "map saved": True, "final maps": 1}),
    ("the README's first example under Ctrl-C", readme_example(), True, -signal.SIGINT, None),
]


@pytest.mark.parametrize("script, interrupt, status, expected",
                         [case[1:] for case in PROGRAM_END_CASES],
                         ids=[case[0] for case in PROGRAM_END_CASES])
def test_a_program_ends_a_replay_without_losing_anything(long_walk, tmp_path, script, interrupt,
                                                          status, expected):
    # The README plays "output/demo-dataset".
    (tmp_path / "output").mkdir()
    (tmp_path / "output" / "demo-dataset").symlink_to(long_walk)
    # The smallest pipe holds a few dozen lines: an interrupted program blocks on its output
    # until it is read, so it is still playing when the signal comes, however loaded the machine.
    read_end, write_end = os.pipe()
    if interrupt:
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    process = subprocess.Popen([sys.executable, "-c", script, str(long_walk), str(tmp_path)],
                               stdout=write_end, stderr=subprocess.PIPE, text=True,
                               cwd=tmp_path, env=dict(os.environ, PYTHONUNBUFFERED="1",
                                                      PYTHONPATH=module_path()))
    os.close(write_end)
    process.stdout = os.fdopen(read_end)  # so that communicate() drains it
    if interrupt:
        while os.read(read_end, 1) not in (b"\n", b""):
            pass
        process.send_signal(signal.SIGINT)
    try:
        out, errors = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        pytest.fail("the program hangs")
    assert process.returncode == status, errors
    assert "FATAL" not in errors and "Quillmere ERROR" not in errors, errors
    if interrupt:
        assert errors.rstrip().endswith("KeyboardInterrupt"), errors
    if expected is not None:
        assert json.loads(out.splitlines()[-1]) == expected


def test_a_second_loop_while_one_runs_is_refused(dataset):
    player = Replay(str(dataset), configuration=MONO)
    player.setPlaybackSpeed(0.05)  # the data would take a minute
    player.startReplay()
    with pytest.raises(RuntimeError, match="^the replay is already running$"):
        player.runReplay()
    player.close()


def test_a_nul_byte_in_the_folder_is_refused(dataset):
    with pytest.raises(RuntimeError, match="^dataFolder contains a NUL byte$"):
        Replay(str(dataset) + "\0/elsewhere", configuration=MONO)


def session(world, configuration="useStereo: false\n", calibration=None):
    builder = (Vio.builder()
               .setCalibrationJSON(calibration or world.calibrationJson())
               .setConfigurationYAML(configuration))
    return builder.build()


@pytest.mark.parametrize("calibration, configuration, error", [
    ('{"cameras": []}', "", "No cameras defined in calibration file."),
    ('{"cameras": {"model": "pinhole"}}', "",
     "calibration.json: `cameras` must be a list of camera objects."),
    (None, "maxTracks: 0\n", "maxTracks is 0; it must be at least 1"),
    (None, "outputQueueSize: 0\n", "outputQueueSize must be at least 1, got 0"),
    (None, "useStereo: maybe\n", "invalid boolean value for useStereo: maybe"),
], ids=["no cameras", "cameras not a list", "maxTracks 0", "output queue of 0",
        "boolean as a word"])
def test_session_builder_refuses_what_it_cannot_run_with(world, calibration, configuration,
                                                          error):
    with pytest.raises(RuntimeError) as raised:
        session(world, configuration, calibration)
    assert str(raised.value) == error


@pytest.mark.parametrize("feed, warning", [
    (lambda vio: vio.addGyro(1.0, Vector3d(math.nan, 0, 0)),
     "addGyro: skipping a reading with a non-finite value at 1.000000 s"),
    (lambda vio: vio.addAcc(math.inf, Vector3d(0, 0, 9.8)),
     "addAcc: skipping a sample with a non-finite time"),
    (lambda vio: [vio.addGyro(2.0, Vector3d(0, 0, 0)), vio.addGyro(1.0, Vector3d(0, 0, 0))],
     "addGyro: skipping a sample at 1.000000 s, before the previous one at 2.000000 s"),
], ids=["NaN gyroscope", "infinite time", "time going back"])
def test_session_refuses_impossible_readings_with_a_warning(world, capfd, feed, warning):
    vio = session(world, "useStereo: false\nuseExternalPoses: true\n")
    feed(vio)
    del vio
    assert warning in capfd.readouterr().err


def test_session_refuses_an_input_against_its_configuration(world):
    vio = session(world, "useStereo: true\n")
    with pytest.raises(RuntimeError,
                       match=r"^Must set parameter `useStereo: False` if using monocular input.$"):
        vio.addMonoFrame(world.image(0, 0), 0, 0.0)
