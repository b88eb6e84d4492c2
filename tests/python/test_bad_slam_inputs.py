"""Bad SLAM, map, calibration and settings input as a user hands it to quillmere.Replay: every
case ends in its clear exception, or runs and says what happened (a warning, a line saying when
the session localised, a file written); never a signal, a hang or a silent run. Each case replays
a short simulated walk in a process of its own, so that one that aborts fails alone."""

import json
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

import quillmere_test_support as support
from walk_datasets import write_walk_dataset

# Long enough for the SLAM to make key frames and, on its own map, to localise.
DURATION = 6.0
WIDTH, HEIGHT = 320, 240
SLAM = {"useSlam": True}
MONO_SLAM = {"useSlam": True, "useStereo": False}
# A case that takes longer hangs.
TIMEOUT_SECONDS = 120


def replay_and_report(folder, configuration, mapper):
    """The case's process: replays `folder` (with a mapper callback when `mapper`) and prints what
    came out as one JSON line."""
    from quillmere import Replay

    report = {"error": None, "built": False, "outputs": 0, "first": None, "finalMaps": 0}

    def on_map(output):
        report["finalMaps"] += output.finalMap

    try:
        player = Replay(folder, configuration=configuration,
                        mapperCallback=on_map if mapper else None)
    except RuntimeError as error:
        report["error"] = str(error)
        print(json.dumps(report))
        return
    report["built"] = True
    times = []
    player.setOutputCallback(lambda output: times.append(json.loads(output.asJson())["time"]))
    player.setPlaybackSpeed(-1.0)
    try:
        player.runReplay()
    except RuntimeError as error:
        report["error"] = str(error)
    finally:
        player.close()
    report["outputs"] = len(times)
    report["first"] = times[0] if times else None
    print(json.dumps(report))


class Outcome:
    def __init__(self, folder, configuration, mapper=False):
        result = subprocess.run(
            [sys.executable, __file__, str(folder), json.dumps(configuration), str(mapper)],
            capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
        self.returncode = result.returncode
        self.stderr = result.stderr
        lines = result.stdout.splitlines()
        report = json.loads(lines[-1]) if result.returncode == 0 and lines else {}
        self.error = report.get("error")
        self.built = report.get("built")
        self.outputs = report.get("outputs", 0)
        self.first = report.get("first")
        self.final_maps = report.get("finalMaps", 0)


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    folder = tmp_path_factory.mktemp("walk")
    world = support.Simulator(duration=DURATION, imageWidth=WIDTH, imageHeight=HEIGHT)
    return write_walk_dataset(folder, world, cameras=2)


@pytest.fixture(scope="module")
def maps(dataset, tmp_path_factory):
    """The walk's map saved by a stereo and by a monocular session."""
    folder = tmp_path_factory.mktemp("maps")
    saved = {}
    for name, configuration in (("stereo", SLAM), ("mono", MONO_SLAM)):
        saved[name] = str(folder / f"{name}.bin")
        outcome = Outcome(dataset, {**configuration, "mapSavePath": saved[name]})
        assert outcome.returncode == 0 and outcome.outputs > 0, outcome.stderr
        assert len(support.mapFileKeyFrameIds(saved[name])) > 2
    return saved


class Case:
    """A copy of the dataset (its frames shared) with what `prepare` changed in it."""

    def __init__(self, dataset, tmp_path, maps):
        self.folder = tmp_path / "dataset"
        self.folder.mkdir()
        for name in ("frames1", "frames2"):
            (self.folder / name).symlink_to(dataset / name)
        for name in ("calibration.json", "data.jsonl"):
            (self.folder / name).write_text((dataset / name).read_text())
        self.tmp_path = tmp_path
        self.maps = maps
        self.mapper = False  # whether the replay gets a mapper callback

    def file(self, name, content):
        path = self.tmp_path / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
        return str(path)

    def cameras(self, change):
        document = json.loads((self.folder / "calibration.json").read_text())
        change(document["cameras"])
        (self.folder / "calibration.json").write_text(json.dumps(document))


def map_file(key_frame_ids, key_points=1, map_points=True):
    """A map file laid out field by field: one camera, one map point with one descriptor (none
    without `map_points`) and a chain of key frames of the given ids, each observing the map point
    through `key_points` key points."""
    identity = struct.pack("<16d", *np.eye(4).ravel())
    data = struct.pack("<7i", 6, *map(ord, "1.22.1"))
    data += struct.pack("<2i", 1, 1) + bytes(32) + struct.pack("<4f", 0, 0, 1, 0)
    if map_points:
        data += struct.pack("<2i3d2i", 1, 1, 0.0, 0.0, 2.0, 1, 1)
    else:
        data += struct.pack("<i", 0)
    data += struct.pack("<2i", 1, 1000000) + identity + struct.pack("<2i", 0, 0)
    data += struct.pack("<i", len(key_frame_ids))
    previous = 0
    for id in key_frame_ids:
        data += struct.pack("<id", id, float(id)) + identity + identity
        data += struct.pack("<B2i", 1, previous, 0)
        if map_points:
            data += struct.pack("<i", 1) + struct.pack("<fB2i", 2.0, 0, 1, key_points)
            data += struct.pack("<i2f", 1000000, 0.1, 0.2) * key_points
        else:
            data += struct.pack("<i", 0)
        data += struct.pack("<4iB", 0, 0, 0, 0, 0)  # links, points, normals, colours, prior
        previous = id
    return data


IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


def tags(size=0.2, family="tag36h11"):
    return json.dumps([{"id": 1, "size": size, "family": family, "tagToWorld": IDENTITY}])


def scale_intrinsics(factor):
    def change(cameras):
        for camera in cameras:
            for key in ("focalLengthX", "focalLengthY", "principalPointX", "principalPointY"):
                camera[key] *= factor
            camera["imageWidth"] = round(WIDTH * factor)
            camera["imageHeight"] = round(HEIGHT * factor)
    return change


def skip_frame(case):
    """Drops frame 60: the frame numbers jump from 59 to 61."""
    lines = (case.folder / "data.jsonl").read_text().splitlines(keepends=True)
    (case.folder / "data.jsonl").write_text("".join(
        line for line in lines if not ('"frames"' in line and json.loads(line)["number"] == 60)))


def loaded(name, save=False):
    def prepare(case):
        configuration = {**(MONO_SLAM if name == "mono" else SLAM),
                         "mapLoadPath": case.maps[name], "fixedMap": True}
        if save:
            configuration["mapSavePath"] = str(case.tmp_path / "again.bin")
        return configuration
    return prepare


def resaved_unchanged(case, outcome):
    return (support.mapFileKeyFrameIds(str(case.tmp_path / "again.bin")) ==
            support.mapFileKeyFrameIds(case.maps["stereo"]))


def missing(text):
    return lambda case, outcome: text not in outcome.stderr


CASES = [
    # (id, prepare: the case -> configuration, error it raises, warning it prints, check)
    ("next-generation optimizer with SLAM",
     lambda case: {**SLAM, "useNextGen": True},
     "useNextGen is set, but this build has no support for it", None, None),
    ("map with negative key-frame ids",
     lambda case: {**SLAM, "mapLoadPath": case.file("map.bin", map_file([-2, -1])),
                   "fixedMap": True},
     "failed to read map from", None, None),
    ("map observation without key points",
     lambda case: {**SLAM, "mapLoadPath": case.file("map.bin", map_file([1, 2], key_points=0)),
                   "fixedMap": True},
     "failed to read map from", None, None),
    ("map with key frames but no map points",
     lambda case: {**SLAM, "mapLoadPath": case.file("map.bin", map_file([1], map_points=False)),
                   "fixedMap": True},
     "has 1 key frames and 0 map points; a map to localise in needs both", None, None),
    ("map key-frame matcher without search radius",
     lambda case: {**SLAM, "reprojectionInlinerThresholdDegrees": 0},
     "reprojectionInlinerThresholdDegrees 0 gives no search radius", None, None),
    ("mapSavePath without useSlam",
     lambda case: {"mapSavePath": str(case.tmp_path / "map.bin")},
     "mapSavePath requires: -useSlam", None, None),
    ("mapLoadPath and fixedMap without useSlam",
     lambda case: {"mapLoadPath": case.maps["stereo"], "fixedMap": True},
     "mapLoadPath requires: -useSlam", None, None),
    ("recMeshSavePath without useSlam",
     lambda case: {"recMeshSavePath": str(case.tmp_path / "mesh.obj")},
     "recMeshSavePath requires: -useSlam", None, None),
    ("recMeshSavePath without recEnabled",
     lambda case: {**SLAM, "recMeshSavePath": str(case.tmp_path / "mesh.obj")},
     "recMeshSavePath requires: -recEnabled", None, None),
    ("aprilTagPath without aprilTagEnabled",
     lambda case: {**SLAM, "aprilTagPath": case.file("tags.json", tags())},
     "aprilTagPath requires: -aprilTagEnabled", None, None),
    ("mesh of one camera",
     lambda case: {**MONO_SLAM, "recEnabled": True,
                   "recMeshSavePath": str(case.tmp_path / "mesh.obj")},
     "recEnabled requires depth", None, None),
    ("mesh of stereo without depth",
     lambda case: {**SLAM, "recEnabled": True, "recMeshSavePath": str(case.tmp_path / "mesh.obj")},
     None, r"no key frame had depth to mesh .* so the mesh of .*mesh\.obj has no vertices", None),
    ("keyframeCandidateInterval of 2^32 - 1",
     lambda case: {**SLAM, "keyframeCandidateInterval": 4294967295,
                   "mapSavePath": str(case.tmp_path / "map.bin")},
     "keyframeCandidateInterval is 4294967295; it must be at most 2147483647", None, None),
    ("session without key frames still saves its map and ends its mapper and statistics",
     lambda case: setattr(case, "mapper", True) or {
         **SLAM, "keyframeCandidateInterval": 1000000, "printLoopClosureStats": True,
         "mapSavePath": str(case.tmp_path / "map.bin")},
     None, r"Quillmere SLAM: 0 loops closed of 0 candidates; 0 key frames, 0 map points; no "
     r"key-frame candidate came\n",
     lambda case, outcome: (outcome.final_maps == 1 and
                            support.mapFileKeyFrameIds(str(case.tmp_path / "map.bin")) == [])),
    ("key-frame clouds of stereo without depth",
     lambda case: {**SLAM, "computeStereoPointCloud": True, "useRectification": True},
     None, r"computeStereoPointCloud: key frame 1 has no depth for a point cloud", None),
    ("map that cannot be saved",
     lambda case: {**SLAM, "keyframeCandidateInterval": 1000000,
                   "mapSavePath": str(case.tmp_path / "missing" / "map.bin")},
     None, r"failed to write map: failed to open .*missing/map\.bin for writing", None),
    ("loaded map: outputs wait for localisation, said once, and when it localises",
     loaded("stereo"), None,
     r"WARN: outputs wait until the session has localised in the map of mapLoadPath .*\n"
     r"(.*\n)*Quillmere SLAM: localised in the map of .* at \d+\.\d+ s",
     lambda case, outcome: outcome.stderr.count("outputs wait") == 1),
    ("loaded monocular map localises",
     loaded("mono"), None, r"localised in the map of .* at \d+\.\d+ s",
     lambda case, outcome: outcome.outputs > 0),
    ("loaded fixed map is saved without new key frames",
     loaded("stereo", save=True), None, r"localised in the map", resaved_unchanged),
    ("loaded map: no warning about a VIO constraint it cannot have",
     loaded("stereo"), None, r"localised in the map",
     missing("missing key frame in pose trail")),
    ("key that nothing reads",
     lambda case: {"zuptR": 0.5}, None, r"Quillmere WARN: zuptR has no effect here\n", None),
    ("allowSkippedFrames",
     lambda case: skip_frame(case) or {"allowSkippedFrames": True}, None, None,
     lambda case, outcome: "not consecutive" not in outcome.stderr and outcome.outputs > 0),
    ("printFrameSets",
     lambda case: {"printFrameSets": True}, None, r"frame set 0: frame number 0 at \d", None),
    ("imuToCamera with last row [0, 0, 0, -1e308]",
     lambda case: case.cameras(lambda c: c[0]["imuToCamera"].__setitem__(3, [0, 0, 0, -1e308])),
     "the last row of `imuToCamera` of camera 0 is [0, 0, 0, -1e+308]", None, None),
    ("focal length of 1e308",
     lambda case: case.cameras(lambda c: c[0].update(focalLengthX=1e308)),
     "camera 0 has `focalLengthX` 1e+308; it must be at most 1e+06 pixels", None, None),
    ("camera 2e9 m from the IMU",
     lambda case: case.cameras(lambda c: c[1]["imuToCamera"][0].__setitem__(3, 2e9)),
     "`imuToCamera` of camera 1 puts the camera 2e+09 m from the IMU", None, None),
    ("calibrated image size half the video's, intrinsics the video's",
     lambda case: case.cameras(lambda c: [camera.update(imageWidth=WIDTH // 2,
                                                          imageHeight=HEIGHT // 2)
                                           for camera in c]),
     "outside its `imageHeight` 120; the intrinsics are for another image size", None, None),
    ("calibration for twice the video's size",
     lambda case: case.cameras(scale_intrinsics(2)), None,
     r"camera 0 is calibrated for images 640 pixels wide \(`imageWidth`\), its video's are 320: "
     r"its intrinsics are scaled by 0\.5", lambda case, outcome: outcome.outputs > 0),
    ("AprilTag of size 0",
     lambda case: {**SLAM, "aprilTagEnabled": True, "aprilTagPath": case.file("t.json", tags(0))},
     'AprilTag with id=1 has "size" 0 in', None, None),
    ("AprilTag of negative size",
     lambda case: {**SLAM, "aprilTagEnabled": True,
                   "aprilTagPath": case.file("t.json", tags(-0.2))},
     'AprilTag with id=1 has "size" -0.2 in', None, None),
    ("unknown aprilTagFamily beside a valid file",
     lambda case: {**SLAM, "aprilTagEnabled": True, "aprilTagFamily": "tagNoSuch",
                   "aprilTagPath": case.file("t.json", tags())},
     "Unrecognized tag family name: tagNoSuch.", None, None),
    ("AprilTag file of random bytes",
     lambda case: {**SLAM, "aprilTagEnabled": True,
                   "aprilTagPath": case.file("t.json", bytes(range(200, 256)) * 4)},
     "is not valid JSON (at byte 1)", None, None),
]


@pytest.mark.parametrize("prepare, error, warning, check", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_bad_slam_input_ends_in_an_error_or_says_what_happened(
        dataset, maps, tmp_path, prepare, error, warning, check):
    case = Case(dataset, tmp_path, maps)
    configuration = prepare(case) or {}
    outcome = Outcome(case.folder, configuration, case.mapper)
    assert outcome.returncode == 0, outcome.stderr
    if error:
        # Refused when the session is built, not once it runs.
        assert outcome.error is not None and error in outcome.error, outcome.error
        assert not outcome.built
        return
    assert outcome.error is None, outcome.error
    if warning:
        assert re.search(warning, outcome.stderr), outcome.stderr
    if check:
        assert check(case, outcome), outcome.stderr


if __name__ == "__main__":
    replay_and_report(sys.argv[1], json.loads(sys.argv[2]), sys.argv[3] == "True")
