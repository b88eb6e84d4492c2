"""scripts/demo FOLDER on folders that give it less than the simulated hall: a stereo pair at rest
(no key frame, so a map without key frames and no mesh) and a short monocular walk (no mesh). Every replay's
results are written and what could not be done is said; nothing fails.

QUILLMERE_BUILD names the build the demo uses instead of building its own; SIMULATE_DATASET the
simulated dataset writer."""

import csv
import importlib.util
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_spec = importlib.util.spec_from_file_location("demo", os.path.join(ROOT, "scripts", "demo.py"))
demo = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demo)


def simulate(folder, *arguments):
    result = subprocess.run([os.environ["SIMULATE_DATASET"], str(folder), *arguments],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def run_demo(folder, output, monkeypatch, capsys):
    """The demo's status and its summary lines by their labels."""
    monkeypatch.setattr(demo, "build_targets", lambda targets: os.environ["QUILLMERE_BUILD"])
    status = demo.main([str(folder), "--output", str(output)])
    summary = {}
    for line in capsys.readouterr().out.splitlines():
        label, _, text = line.partition(":")
        summary.setdefault(label.strip(), []).append(text.strip())
    return status, summary


def read_rows(path):
    with open(path, newline="") as file:
        return list(csv.DictReader(file))


# The hall's walker stands still for the first two seconds.
FOLDERS = {"stereo-rest": ["--hall-tour", "--duration", "1.8"],
           "mono-walk": ["--duration", "4", "--mono"]}


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    root = tmp_path_factory.mktemp("folders")
    for name, arguments in FOLDERS.items():
        simulate(root / name, *arguments)
    return root


@pytest.mark.parametrize("name", FOLDERS)
def test_demo_reports_what_each_folder_allows(name, folders, tmp_path, monkeypatch, capsys):
    output = tmp_path / "output"
    status, summary = run_demo(folders / name, output, monkeypatch, capsys)
    assert status == 0, summary

    for label in (name, f"{name}-slam"):
        rows = read_rows(output / f"{label}-trajectory.csv")
        assert rows and {row["status"] for row in rows} <= {"INIT", "TRACKING", "LOST_TRACKING"}
        assert (output / f"{label}-trajectory.png").stat().st_size > 0
    assert (output / f"{name}-pose-view.png").stat().st_size > 0
    assert len(summary["trajectory error"]) == 1

    (slam,) = summary["SLAM"]
    (reuse,) = summary["map reuse"]
    (mesh,) = summary["mesh"]
    if name == "stereo-rest":
        assert slam.startswith("no key frame was made")
        assert summary["map"] == ["without key frames: there is no key frame to save"]
        assert reuse.startswith("left out")
        assert mesh.startswith("none was written: the map holds no key frame")
    else:
        assert "loops closed" in slam
        assert (output / f"{name}-map.bin").stat().st_size > 0
        # Whether a monocular map localises its own walk is the engine's business; the demo
        # says which it was.
        assert "localised at" in reuse or "did not localise" in reuse
        assert mesh == "left out (the dense reconstruction needs two cameras)"


def test_a_failed_replay_keeps_what_the_others_found(folders, tmp_path, monkeypatch, capsys):
    replay = demo.replay

    def failing_slam(quillmere, folder, first, last, label, *rest):
        if label == "with SLAM":
            raise demo.DemoError("the replay stopped")
        return replay(quillmere, folder, first, last, label, *rest)

    monkeypatch.setattr(demo, "replay", failing_slam)
    output = tmp_path / "output"
    status, summary = run_demo(folders / "stereo-rest", output, monkeypatch, capsys)
    assert status == 1
    assert read_rows(output / "stereo-rest-trajectory.csv")
    assert (output / "stereo-rest-pose-view.png").stat().st_size > 0
    assert summary["poses"][0].endswith("failed")
    assert "SLAM" not in summary
