"""The README's Python examples as a reader runs them: each block of its Python section copied
as it stands into a program run in a folder whose output/ holds the datasets the blocks name, and
its AprilTag description file given to a session.

SIMULATE_DATASET names the simulated dataset writer; the module comes from PYTHONPATH."""

import os
import re
import subprocess
import sys

import pytest

import quillmere

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Only a stalled session makes a test wait this long.
TIMEOUT = 600
POSE_LINE = re.compile(r"(\d+\.\d{3}) (INIT|TRACKING|LOST_TRACKING)( -?\d+\.\d{3}){3}")


def readme_section(title):
    with open(os.path.join(ROOT, "README.md")) as file:
        readme = file.read()
    return re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## )", readme, re.M | re.S).group(1)


def code_blocks(title, language):
    return re.findall(rf"^```{language}\n(.*?)^```", readme_section(title), re.M | re.S)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A folder with output/demo-dataset, a five-second walk through the demo's hall (the walker
    starts walking after two seconds), and output/demo-revisit: the same walk again, so that its
    replay localises in the map within its few seconds."""
    folder = tmp_path_factory.mktemp("readme")
    result = subprocess.run([os.environ["SIMULATE_DATASET"], folder / "output" / "demo-dataset",
                             "--hall-tour", "--duration", "5"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    (folder / "output" / "demo-revisit").symlink_to("demo-dataset")
    return folder


def run_example(folder, code):
    """What the program `code` prints, run in `folder`: standard output's lines and standard
    error."""
    result = subprocess.run([sys.executable, "-c", code], cwd=folder, capture_output=True,
                            text=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines(), result.stderr


def assert_pose_lines(lines):
    assert lines
    for line in lines:
        assert POSE_LINE.fullmatch(line), line
    times = [float(line.split()[0]) for line in lines]
    assert times == sorted(times)
    return times


def test_replay_example_prints_every_output(folder):
    replay_example = code_blocks("Python", "python")[0]
    lines, _ = run_example(folder, replay_example)
    times = assert_pose_lines(lines)
    # From about half a second in, one output per frame at 20 Hz to the end of the data.
    assert times[0] < 1.0 and times[-1] >= 4.9
    assert len(times) >= 0.9 * 20 * (times[-1] - times[0])


def test_mapping_example_gives_clouds_a_mesh_and_a_map_to_localise_in(folder):
    mapping_example = code_blocks("Python", "python")[1]
    lines, errors = run_example(folder, mapping_example)
    clouds = [re.fullmatch(r"key frame (\d+): (\d+) points", line) for line in lines]
    final = [re.fullmatch(r"final map: (\d+) key frames", line) for line in lines]
    assert any(clouds) and all(int(found.group(2)) > 0 for found in clouds if found)
    (key_frames,) = [int(found.group(1)) for found in final if found]
    assert key_frames >= 2

    assert (folder / "hall.map").stat().st_size > 0
    obj = (folder / "mesh" / "hall.obj").read_text().splitlines()
    assert sum(line.startswith("v ") for line in obj) >= 100
    assert sum(line.startswith("f ") for line in obj) >= 100
    textures = re.findall(r"^map_Kd (\S+)$", (folder / "mesh" / "hall.mtl").read_text(), re.M)
    assert textures and all((folder / "mesh" / name).stat().st_size > 0 for name in textures)

    # The session on the saved map prints its poses once it has localised there.
    poses = lines[[bool(found) for found in final].index(True) + 1:]
    localised = re.search(r"localised in the loaded map at ([0-9.]+) s", errors)
    assert localised, errors
    times = assert_pose_lines(poses)
    assert times[0] >= float(localised.group(1))


def test_apriltag_example_file_is_accepted_by_a_session(folder, tmp_path):
    (document,) = code_blocks("AprilTag description file", "json")
    dataset = str(folder / "output" / "demo-dataset")
    configuration = {"useSlam": True, "aprilTagEnabled": True}
    for name, text, accepted in (
            ("as written", document, True),
            # The file is really read: the same tag with a last row other than 0 0 0 1 is refused.
            ("broken", document.replace("[0, 0, 0, 1]]", "[0, 0, 1, 1]]"), False)):
        path = tmp_path / f"{name}.json"
        path.write_text(text)
        build = lambda: quillmere.Replay(
            dataset, configuration=dict(configuration, aprilTagPath=str(path))).close()
        if accepted:
            build()
        else:
            with pytest.raises(RuntimeError, match="tagToWorld"):
                build()
