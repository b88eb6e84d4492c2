"""The simulated dataset writer and the demo's dataset checks and trajectory error.

SIMULATE_DATASET names the built simulate_dataset program; scripts/demo.py is imported from the
source tree."""

import importlib.util
import json
import math
import os
import subprocess

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_spec = importlib.util.spec_from_file_location("demo", os.path.join(ROOT, "scripts", "demo.py"))
demo = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demo)


def simulate(folder, *arguments):
    return subprocess.run([os.environ["SIMULATE_DATASET"], str(folder), *arguments],
                          capture_output=True, text=True)


@pytest.fixture(scope="module")
def mono_dataset(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sim") / "mono"
    result = simulate(folder, "--duration", "0.5", "--mono", "--seed", "3")
    assert result.returncode == 0, result.stderr
    return folder


def records(folder):
    with open(folder / "data.jsonl") as file:
        return [json.loads(line) for line in file]


def test_simulated_dataset_holds_time_ordered_records_with_ground_truth(mono_dataset):
    lines = records(mono_dataset)
    assert lines[0] == {"version": "1.0.0"}
    times = [line["time"] for line in lines[1:]]
    assert times == sorted(times)
    frames = [line for line in lines if "frames" in line]
    truth = [line for line in lines if "groundTruth" in line]
    # 0.5 s at 20 Hz, both ends included; one pose per frame at the frame's time.
    assert len(frames) == 11
    assert [line["time"] for line in truth] == [line["time"] for line in frames]
    for line in truth:
        q = line["groundTruth"]["orientation"]
        assert math.isclose(math.hypot(q["w"], q["x"], q["y"], q["z"]), 1.0, rel_tol=1e-9)
    # A frame follows the IMU samples of its own time, so the IMU covers it when it is fed.
    first_frame = next(i for i, line in enumerate(lines) if "frames" in line)
    assert [line.get("sensor", {}).get("type") for line in lines[1:first_frame]] == [
        "gyroscope", "accelerometer"]
    assert [f["cameraInd"] for f in frames[0]["frames"]] == [0]
    calibration = json.loads((mono_dataset / "calibration.json").read_text())
    assert len(calibration["cameras"]) == 1
    assert (mono_dataset / "vio_config.yaml").read_text().strip() == "useStereo: false"
    assert (mono_dataset / "data.mkv").stat().st_size > 0
    assert not (mono_dataset / "data2.mkv").exists()


def test_simulate_dataset_refuses_bad_arguments_and_never_overwrites(mono_dataset, tmp_path):
    before = (mono_dataset / "data.jsonl").read_bytes()
    cases = [
        ([], 2, "no output folder given"),
        ([str(tmp_path / "a"), "--duration", "0"], 2, "--duration needs a positive number"),
        ([str(tmp_path / "a"), "--duration", "nan"], 2, "--duration needs a positive number"),
        ([str(tmp_path / "a"), "--seed", "-4"], 2, "--seed needs a non-negative integer"),
        ([str(tmp_path / "a"), "--stereo"], 2, "unknown option \"--stereo\""),
        ([str(tmp_path / "a"), str(tmp_path / "b")], 2, "more than one folder"),
        ([str(mono_dataset)], 1, "is not empty"),
    ]
    for arguments, status, message in cases:
        result = subprocess.run([os.environ["SIMULATE_DATASET"], *arguments],
                                capture_output=True, text=True)
        assert (result.returncode, message in result.stderr) == (status, True), arguments
    assert (mono_dataset / "data.jsonl").read_bytes() == before
    assert not (tmp_path / "a").exists()


def test_demo_rejects_folders_the_replay_cannot_play(mono_dataset, tmp_path):
    def copy(name, drop=(), jsonl_tail=""):
        folder = tmp_path / name
        folder.mkdir()
        for entry in ("calibration.json", "data.jsonl", "data.mkv"):
            if entry not in drop:
                (folder / entry).write_bytes((mono_dataset / entry).read_bytes())
        if jsonl_tail:
            with open(folder / "data.jsonl", "a") as file:
                file.write(jsonl_tail)
        return folder

    with open(mono_dataset / "data.jsonl") as file:
        corrupt_line = sum(1 for _ in file) + 1
    cases = [
        (tmp_path / "absent", "is not a folder"),
        (copy("empty", drop=("calibration.json", "data.jsonl", "data.mkv")), "has no data.jsonl"),
        (copy("uncalibrated", drop=("calibration.json",)), "no calibration.json"),
        (copy("corrupt", jsonl_tail='{"time": 9,\n'), f"line {corrupt_line} is not JSON"),
        (copy("no_video", drop=("data.mkv",)), "has no video"),
    ]
    for folder, message in cases:
        with pytest.raises(demo.DemoError, match=message):
            demo.read_dataset(str(folder))
    first, last, truth = demo.read_dataset(str(mono_dataset))
    assert (first, last, len(truth)) == (0.0, 0.5, 11)


def test_trajectory_error_removes_yaw_and_translation_only():
    truth = [(0.1 * i, math.cos(0.3 * i), 2 * math.sin(0.2 * i), 0.05 * i) for i in range(40)]
    for yaw in (0.0, 0.7, -2.5, math.pi - 1e-3):
        c, s = math.cos(yaw), math.sin(yaw)
        # The estimate is the truth seen from a frame turned by `yaw` and shifted, plus a pose
        # between two truth samples and one after the truth ends, which is not matched.
        rows = [(t, c * x + s * y - 3.0, -s * x + c * y + 4.0, z + 1.5, 1, 0, 0, 0, "TRACKING")
                for t, x, y, z in truth]
        rmse, worst, matched, aligned = demo.trajectory_error(rows, truth)
        assert (matched, rmse < 1e-9, worst < 1e-9) == (40, True, True), yaw
        midway = [(0.05, *rows[0][1:])] + rows + [(9.0, *rows[-1][1:])]
        assert demo.trajectory_error(midway, truth)[2] == 41
    # A height offset left in the estimate is an error the alignment must not hide by tilting.
    lifted = [(t, x, y, z + 0.1 * (i % 2), 1, 0, 0, 0, "TRACKING")
              for i, (t, x, y, z) in enumerate(truth)]
    assert math.isclose(demo.trajectory_error(lifted, truth)[0], 0.05, rel_tol=1e-9)


def test_mesh_share_is_judged_in_the_frame_of_the_key_frames_it_was_built_from():
    # A room with one pillar; the mesh: floor, a pillar side, and a sheet floating 0.2 m above the
    # floor.
    scene = ((np.array([-3.0, -3.0, 0.0]), np.array([3.0, 3.0, 3.0])),
             [(np.array([0.5, 0.5, 0.0]), np.array([1.0, 1.0, 3.0]))])
    world = np.array([[-1, -1, 0], [1, -1, 0], [-1, 1, 0],             # floor, area 2
                      [0.5, 0.6, 0.5], [0.5, 0.9, 0.5], [0.5, 0.6, 2.5],  # pillar side, 0.3
                      [-1, -1, 0.2], [0.3, -1, 0.2], [-1, -0.0, 0.2]],  # floating, 0.65
                     dtype=float)
    faces = np.array([[0, 1, 2], [3, 4, 5], [6, 7, 8]])
    # The map's frame is the world turned by 0.8 rad about z and shifted; the camera sits 5 cm
    # ahead of the IMU, looking along its x axis.
    yaw, shift = 0.8, np.array([2.0, -1.0, 0.3])
    c, s = math.cos(yaw), math.sin(yaw)
    map_from_world = np.eye(4)
    map_from_world[:3, :3] = [[c, -s, 0], [s, c, 0], [0, 0, 1]]
    map_from_world[:3, 3] = shift
    imu_to_camera = np.array([[0, -1, 0, 0], [0, 0, -1, 0], [1, 0, 0, -0.05], [0, 0, 0, 1.0]])
    truth, key_frames = [], []
    for i in range(12):
        t, heading = 0.5 * i, 0.3 * i
        world_from_imu = np.eye(4)
        world_from_imu[:3, :3] = [[math.cos(heading), -math.sin(heading), 0],
                                  [math.sin(heading), math.cos(heading), 0], [0, 0, 1]]
        world_from_imu[:3, 3] = [math.cos(0.4 * i), math.sin(0.5 * i), 1.2 + 0.01 * i]
        truth.append((t, *world_from_imu[:3, 3]))
        key_frames.append((t, map_from_world @ world_from_imu @ np.linalg.inv(imu_to_camera)))
    in_map = world @ map_from_world[:3, :3].T + shift

    rows = demo.demo_mesh.key_frame_imu_rows(key_frames[::-1], imu_to_camera.tolist())
    estimate, reference = demo.paired_positions(rows, truth)
    found_yaw, translation = demo.align_yaw_translation(estimate, reference)
    aligned = demo.demo_mesh.moved(in_map, found_yaw, translation)
    assert np.abs(aligned - world).max() < 1e-9
    share = demo.demo_mesh.area_share_within(aligned, faces, scene, 0.05)
    assert math.isclose(share, 2.3 / 2.95, rel_tol=1e-9)
    assert math.isclose(demo.demo_mesh.area_share_within(aligned, faces, scene, 0.25), 1.0)


def test_map_reuse_is_judged_from_the_first_pose_in_the_map_in_the_saved_map_frame():
    # The saved map's frame is the world turned by 1.1 rad about z and shifted; its key frames
    # were taken along the first walk.
    yaw, shift = 1.1, np.array([-2.0, 0.5, 0.4])
    c, s = math.cos(yaw), math.sin(yaw)
    to_map = lambda p: np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]]) @ np.asarray(p) + shift
    walk = [(0.5 * i, 3 * math.cos(0.2 * i), 2 * math.sin(0.3 * i), 1.2) for i in range(30)]
    key_frames = [(t, *to_map((x, y, z))) for t, x, y, z in walk]
    # The second walk: poses in the odometry's own frame until 2.95 s; the engine localised the
    # key frame of 3.0 s, whose result gave the first pose in the map at 3.5 s; from then on the
    # poses are 2 cm off the truth.
    revisit = [(0.1 * i, 0.2 * i, -1.0, 1.3) for i in range(60)]
    rows = [(t, x + 5.0, y, z, 1, 0, 0, 0, "TRACKING") for t, x, y, z in revisit if t < 2.95]
    rows += [(t, *(to_map((x, y, z)) + [0.02, 0, 0]), 1, 0, 0, 0, "TRACKING")
             for t, x, y, z in revisit if t >= 3.45]
    figures = {"localisedAt": 3.0}
    localised, (rmse, worst) = demo.localisation(rows, (walk, revisit), key_frames, figures, 0.0)
    assert math.isclose(localised, 3.5)
    assert math.isclose(rmse, 0.02, rel_tol=1e-6) and math.isclose(worst, 0.02, rel_tol=1e-6)
    assert demo.localisation(rows, (walk, revisit), key_frames, {"localisedAt": None}, 0.0) == (
        None, None)
