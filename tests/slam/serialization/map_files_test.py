"""The map files read by independent readers: the binary map by a struct reader written from the
format's tables, the PLY and PCD exports by Open3D.

WRITE_SAMPLE_MAP names the built write_sample_map program, which also writes sample.json: what the
map held."""

import json
import os
import struct
import subprocess

import numpy as np
import open3d as o3d
import pytest

CAMERA_ID_OFFSET = 1000000


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("maps")
    result = subprocess.run([os.environ["WRITE_SAMPLE_MAP"], str(folder)],
                            capture_output=True, text=True)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return folder


@pytest.fixture(scope="module")
def expected(folder):
    with open(folder / "sample.json") as file:
        return json.load(file)


class Fields:
    """Little-endian fields from the front of a byte string, packed without padding."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, layout):
        values = struct.unpack_from("<" + layout, self.data, self.at)
        self.at += struct.calcsize("<" + layout)
        return values

    def one(self, layout):
        return self.take(layout)[0]

    def pose(self):
        return np.array(self.take("16d")).reshape(4, 4).T  # stored column-major


def read_map(data):
    f = Fields(data)
    length = f.one("i")
    version = "".join(chr(c & 0xFF) for c in f.take(f"{length}i"))
    table = {}
    for _ in range(f.one("i")):
        index = f.one("i")
        table[index] = {"bytes": list(f.take("32B")), "direction": list(f.take("3f")),
                        "scale": f.one("f")}
    map_points = []
    for _ in range(f.one("i")):
        point = {"id": f.one("i"), "position": list(f.take("3d"))}
        point["descriptors"] = [table[i] for i in f.take(f"{f.one('i')}i")]
        map_points.append(point)
    cameras = []
    for _ in range(f.one("i")):
        camera = {"id": f.one("i"), "pose": f.pose(), "type": f.one("i")}
        camera["parameters"] = list(f.take(f"{f.one('i')}d"))
        cameras.append(camera)
    key_frames = []
    for _ in range(f.one("i")):
        key_frame = {"id": f.one("i"), "time": f.one("d"), "pose": f.pose(), "vioPose": f.pose(),
                     "vioPrior": f.one("B") != 0, "previous": f.one("i")}
        if f.one("i") == 1:
            key_frame["constraint"] = {"pose": f.pose(), "uncertainty": list(f.take("18f"))}
        key_frame["observations"] = []
        for _ in range(f.one("i")):
            observation = {"depth": f.one("f"), "stereoDepth": f.one("B") != 0,
                           "mapPoint": f.one("i")}
            observation["keyPoints"] = [[f.one("i"), f.one("f"), f.one("f")]
                                        for _ in range(f.one("i"))]
            key_frame["observations"].append(observation)
        key_frame["links"] = []
        for _ in range(f.one("i")):
            key_frame["links"].append({"a": f.one("i"), "b": f.one("i"), "pose": f.pose(),
                                       "uncertainty": list(f.take("18f"))})
        points = f.one("i")
        cloud = {"points": [list(f.take("3f")) for _ in range(points)]}
        cloud["normals"] = [list(f.take("3f")) for _ in range(f.one("i"))]
        cloud["colors"] = [list(f.take("3B")) for _ in range(f.one("i"))]
        key_frame["cloud"] = cloud
        if f.one("B") != 0:
            key_frame["prior"] = {
                "time": f.one("d"), "position": list(f.take("3d")),
                "positionCovariance": list(f.take("9d")), "hasOrientation": f.one("B") != 0,
                "xyzw": list(f.take("4d")), "orientationCovariance": list(f.take("9d")),
                "transform": list(f.take("16f"))}
        key_frames.append(key_frame)
    assert f.at == len(data), "bytes after the last key frame"
    return version, map_points, cameras, key_frames


def matrix(pose):
    """The 4x4 transform of a position and a quaternion (x, y, z, w)."""
    x, y, z, w = np.array(pose["xyzw"]) / np.linalg.norm(pose["xyzw"])
    result = np.eye(4)
    result[:3, :3] = [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                      [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                      [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]
    result[:3, 3] = pose["position"]
    return result


def assert_pose(stored, pose):
    np.testing.assert_allclose(stored, matrix(pose), rtol=0, atol=1e-12)


def test_struct_reader_finds_every_field(folder, expected):
    version, map_points, cameras, key_frames = read_map((folder / "sample.bin").read_bytes())
    assert version == "1.22.1"

    assert map_points == expected["mapPoints"]

    assert [c["id"] for c in cameras] == [c["id"] for c in expected["cameras"]]
    for camera, want in zip(cameras, expected["cameras"]):
        assert camera["type"] == want["type"]
        assert camera["parameters"] == want["parameters"]
        assert_pose(camera["pose"], want["pose"])

    assert [k["id"] for k in key_frames] == [k["id"] for k in expected["keyFrames"]]
    for key_frame, want in zip(key_frames, expected["keyFrames"]):
        for field in ("time", "vioPrior", "previous", "observations", "cloud"):
            assert key_frame[field] == want[field], field
        assert key_frame.get("prior") == want.get("prior")
        assert_pose(key_frame["pose"], want["pose"])
        assert_pose(key_frame["vioPose"], want["vioPose"])
        assert ("constraint" in key_frame) == ("constraint" in want)
        if "constraint" in want:
            assert key_frame["constraint"]["uncertainty"] == want["constraint"]["uncertainty"]
            assert_pose(key_frame["constraint"]["pose"], want["constraint"]["pose"])
        assert len(key_frame["links"]) == len(want["links"])
        for link, want_link in zip(key_frame["links"], want["links"]):
            assert (link["a"], link["b"]) == (want_link["a"], want_link["b"])
            assert link["uncertainty"] == want_link["uncertainty"]
            assert_pose(link["pose"], want_link["pose"])


def test_map_without_clouds_has_empty_clouds(folder, expected):
    _, _, _, key_frames = read_map((folder / "sample_no_clouds.bin").read_bytes())
    assert [k["id"] for k in key_frames] == [k["id"] for k in expected["keyFrames"]]
    for key_frame in key_frames:
        assert key_frame["cloud"] == {"points": [], "normals": [], "colors": []}


def merged_cloud(expected):
    """The key frames' points in the map frame, their colours (0 to 1) and rotated normals, zeros
    where a cloud lacks them."""
    points, colors, normals = [], [], []
    for key_frame in expected["keyFrames"]:
        transform = matrix(key_frame["pose"])
        cloud = key_frame["cloud"]
        for i, point in enumerate(cloud["points"]):
            points.append(transform[:3, :3] @ point + transform[:3, 3])
            colors.append(np.array(cloud["colors"][i]) / 255 if cloud["colors"] else np.zeros(3))
            normals.append(transform[:3, :3] @ cloud["normals"][i] if cloud["normals"]
                           else np.zeros(3))
    return np.array(points), np.array(colors), np.array(normals)


@pytest.mark.parametrize("ending", ["ply", "pcd"])
def test_open3d_reads_the_exported_points_and_colours(folder, expected, ending):
    cloud = o3d.io.read_point_cloud(str(folder / f"sample.{ending}"))
    points, colors, normals = merged_cloud(expected)
    np.testing.assert_allclose(np.asarray(cloud.points), points, rtol=0, atol=1e-4)
    np.testing.assert_allclose(np.asarray(cloud.colors), colors, rtol=0, atol=1e-6)
    if ending == "ply":
        np.testing.assert_allclose(np.asarray(cloud.normals), normals, rtol=0, atol=1e-4)
    else:
        assert not cloud.has_normals()


def test_csv_columns_follow_the_first_key_frame(folder, expected):
    rows = np.loadtxt(folder / "sample.csv", delimiter=",", skiprows=1)
    with open(folder / "sample.csv") as file:
        assert file.readline() == "x,y,z,r,g,b,nx,ny,nz\n"
    points, colors, normals = merged_cloud(expected)
    np.testing.assert_allclose(rows[:, :3], points, rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(rows[:, 3:6], np.round(colors * 255))
    np.testing.assert_allclose(rows[:, 6:], normals, rtol=1e-5, atol=1e-5)
