"""Replays a dataset folder through quillmere.Replay as fast as it runs, with and without SLAM,
and reports how well each estimate follows the ground truth, what SLAM built, how a second replay
localises in the saved map, and the dense mesh.

Builds the module (and, without FOLDER, the simulated dataset writer) in the optimised build
build-release/ first. Without FOLDER it then writes two simulated recordings into output/: a walk
of minutes through a hall with pillars that comes back to the same places every 45 s
(demo-dataset) and a short walk of another walker through the same hall (demo-revisit); both are
reused while their settings stay the same.

Then it replays the dataset three times: the odometry alone; with SLAM, dense reconstruction and
a mapper callback, saving the map (output/demo-map.bin) and the textured mesh (output/demo-mesh/);
and the revisit (or, for a FOLDER, the folder again) with the saved map loaded and fixed, when
SLAM made a map. It prints both trajectory errors after aligning yaw and translation (where the
folder has "groundTruth" poses), loop closures, the map's key frames and points, what the mapper
callback received, when the third replay localised in the map and its error then, and the share
of the mesh's area near the true surfaces (where the folder has a scene.json of them). It writes
each replay's trajectory as CSV with its plots as soon as it has it, then the engine's own POSE
view and a top view of the mesh into output/. Whatever a folder does not allow (no key frame at
rest, no mesh with one camera, no localisation) is said, not failed on.

Run through scripts/demo, which installs the Debian packages first.
"""

import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_mesh  # noqa: E402  (beside this script)
import demo_trajectory as trajectory  # noqa: E402
# The trajectory helpers as the tests call them.
from demo_trajectory import (  # noqa: E402,F401
    align_yaw_translation, localisation, paired_positions, trajectory_error)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETTINGS_FILE = "demo-settings.json"
# The revisit: another walker's seed and its length, seconds.
REVISIT_SEED_OFFSET = 100
REVISIT_DURATION = 20.0
# Settings of the SLAM replays: the loop statistics line; and stereo clouds of the rectified pair
# for the dense reconstruction, keeping the faces it is sure of (those of fine cells that agree
# with the planes fitted there; the ragged edges of what the cameras saw drop out).
SLAM_SETTINGS = {"useSlam": True, "printLoopClosureStats": True}
# The simulated hall's SLAM settings (those of the hall tour benchmark, see
# tests/support/simulator_hall_tour.hpp, but without its local bundle adjustment): the stereo
# depths weighed as the simulated sensors measure them, and stiff odometry links between key
# frames. Local bundle adjustment made SLAM cost several times the odometry and kept the replay
# below real time for a few centimetres of error (README, "SLAM").
HALL_SLAM_SETTINGS = {"localBAEnabled": False, "optimizerDepthErrorScale": 0.1,
                      "vioPositionWeight": 1.0, "vioOrientationWeight": 10.0,
                      "globalBABeforeSave": True}
# The replay on the saved map: fixed, and relocalising from the first key-frame candidate on (a
# new map skips two, to let the odometry settle first; on a loaded map that held the first pose
# in it back by 0.8 s).
MAP_REUSE_SETTINGS = {"fixedMap": True, "skipFirstNCandidates": 0}
MESH_SETTINGS = {"useRectification": True, "computeDenseStereoDepthKeyFramesOnly": True,
                 "computeStereoPointCloud": True, "pointCloudNormalsEnabled": True,
                 "recEnabled": True, "recTexturize": True, "recMinCertainty": 0.5,
                 # A texture atlas of 4096 pixels a side keeps a 3 to 5 minute walk within
                 # 500 MB (8192 takes some 900 MB).
                 "recTexMaxSize": 4096,
                 # Each face from its best view alone: blending all views took a third of the
                 # mesher's CPU.
                 "recTexMultiband": False}


class DemoError(Exception):
    """A problem the user can act on; printed without a traceback."""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/demo",
        description="Replay a dataset folder (by default a simulated walk through a hall) with "
        "and without SLAM; report the trajectory errors, loop closures, the map, localisation "
        "in the saved map and the dense mesh.",
        epilog="Writes into the output folder: NAME-trajectory.csv and NAME-slam-trajectory.csv "
        "(one row per output: time in s, position x y z in m, orientation qw qx qy qz, tracking "
        "status; as the session gives it, not aligned) with plots from above and of the height, "
        "the engine's pose view NAME-pose-view.png, the map NAME-map.bin, the textured mesh "
        "NAME-mesh/NAME.obj and its top view NAME-mesh.png; NAME is demo or the folder's name. "
        "The first run builds the module in build-release/ (about 19 CPU-minutes) and writes "
        "the simulated recordings (about 15 CPU-minutes more).")
    parser.add_argument("folder", nargs="?", metavar="FOLDER",
                        help="dataset folder to replay; without it a simulated dataset is used")
    parser.add_argument("--output", metavar="DIR", default=os.path.join(ROOT, "output"),
                        help="where the datasets, CSV files, map, mesh and pictures go "
                        "(default: output/)")
    parser.add_argument("--no-mesh", action="store_true",
                        help="leave the dense reconstruction out (it needs a stereo pair)")
    simulated = parser.add_argument_group("simulated dataset (without FOLDER)")
    simulated.add_argument("--duration", metavar="S", type=float, default=180.0,
                           help="seconds of the walk (default 180: four laps)")
    simulated.add_argument("--seed", metavar="N", type=int, default=1,
                           help="walk, noise and hall seed (default 1)")
    simulated.add_argument("--mono", action="store_true", help="one camera instead of two")
    arguments = parser.parse_args(argv)
    if arguments.folder is not None and (arguments.duration != 180.0 or arguments.seed != 1
                                         or arguments.mono):
        parser.error("--duration, --seed and --mono only apply without FOLDER")
    if not (arguments.duration > 0 and math.isfinite(arguments.duration)):
        parser.error("--duration needs a positive number of seconds")
    if arguments.seed < 0:
        parser.error("--seed needs a non-negative integer")
    return arguments


def simulated_dataset(build, output, name, settings):
    """The folder `name` in `output` of a simulated hall tour with `settings` (seed, hallSeed,
    duration, mono), written unless it is there with the same settings."""
    folder = os.path.join(output, name)
    stamp = os.path.join(folder, SETTINGS_FILE)
    try:
        with open(stamp) as file:
            if json.load(file) == settings:
                print(f"demo: reusing the simulated dataset in {folder}")
                return folder
    except (OSError, ValueError):
        pass

    program = os.path.join(build, "tests", "support", "simulate_dataset")
    # The folder is the demo's own; whatever is there is an older or interrupted simulation.
    if os.path.lexists(folder):
        shutil.rmtree(folder)
    command = [program, folder, "--hall-tour", "--duration", repr(settings["duration"]),
               "--seed", str(settings["seed"]), "--hall-seed", str(settings["hallSeed"])]
    if settings["mono"]:
        command.append("--mono")
    print("demo: writing a simulated dataset (about 5 CPU-seconds a second of the walk):",
          " ".join(command), flush=True)
    if subprocess.run(command).returncode != 0:
        raise DemoError("the simulated dataset could not be written (see above)")
    # Written last, so an interrupted simulation is redone next time.
    with open(stamp, "w") as file:
        json.dump(settings, file)
    return folder


def read_dataset(folder):
    """The time span of the data and the "groundTruth" poses (time, x, y, z), in file order.

    Also checks what the replay would otherwise stop the process for, so the user gets a plain
    message instead."""
    if not os.path.isdir(folder):
        raise DemoError(f"{folder} is not a folder")
    jsonl = os.path.join(folder, "data.jsonl")
    if not os.path.isfile(jsonl):
        raise DemoError(f"{folder} has no data.jsonl: not a dataset folder")
    if not any(os.path.isfile(os.path.join(place, "calibration.json"))
               for place in (folder, os.path.dirname(os.path.abspath(folder)))):
        raise DemoError(f"no calibration.json in {folder} or its parent folder")
    first = last = None
    truth = []
    images_listed = False
    with open(jsonl, "rb") as file:
        for number, line in enumerate(file, start=1):
            try:
                record = json.loads(line)
            except ValueError as error:
                raise DemoError(f"{jsonl} line {number} is not JSON ({error})") from None
            if not isinstance(record, dict) or not isinstance(record.get("time"), (int, float)):
                continue
            if "version" in record:
                continue
            t = float(record["time"])
            first = t if first is None else min(first, t)
            last = t if last is None else max(last, t)
            frames = record.get("frames")
            if isinstance(frames, list) and not images_listed:
                images_listed = any(isinstance(f, dict) and f.get("colorFormat", "none") != "none"
                                    for f in frames)
            pose = record.get("groundTruth")
            if isinstance(pose, dict) and isinstance(pose.get("position"), dict):
                p = pose["position"]
                truth.append((t, float(p["x"]), float(p["y"]), float(p["z"])))
    if first is None:
        raise DemoError(f"{jsonl} holds no time-stamped records")
    # The replay would feed such frames without images and silently estimate nothing.
    videos = [os.path.join(folder, "data." + extension) for extension in ("mov", "avi", "mp4", "mkv")]
    if images_listed and not any(os.path.isfile(path) for path in videos) and not os.path.isfile(
            os.path.join(folder, "frames1", "00000000.png")):
        raise DemoError(f"{jsonl} lists camera images but {folder} has no video data.mov, "
                        "data.avi, data.mp4 or data.mkv, nor frames1/00000000.png")
    truth.sort(key=lambda row: row[0])
    return first, last, truth


class Progress:
    """One self-overwriting line: data time replayed and the speed so far."""

    def __init__(self, first, last, label, stream):
        self.first = first
        self.span = max(last - first, 1e-9)
        self.label = label
        self.stream = stream
        self.started = time.monotonic()
        self.shown = 0.0

    def update(self, data_time, force=False):
        now = time.monotonic()
        if not force and now - self.shown < 0.25:
            return
        self.shown = now
        done = min(max(data_time - self.first, 0.0), self.span)
        elapsed = max(now - self.started, 1e-9)
        self.stream.write(f"\r{self.label}: {done:7.1f} / {self.span:.1f} s of data "
                          f"({100 * done / self.span:3.0f}%), {done / elapsed:5.1f}x real time ")
        self.stream.flush()


class CapturedStandardError:
    """Collects what the engine writes to standard error (file descriptor 2) meanwhile, and
    passes it on when done; `stream` is a handle on the real standard error for progress."""

    def __enter__(self):
        sys.stderr.flush()
        self.saved = os.dup(2)
        self.stream = os.fdopen(os.dup(self.saved), "w")
        self.file = tempfile.TemporaryFile(mode="w+b")
        os.dup2(self.file.fileno(), 2)
        self.text = ""
        return self

    def __exit__(self, *exception):
        sys.stderr.flush()
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.stream.close()
        self.file.seek(0)
        self.text = self.file.read().decode("utf-8", "replace")
        self.file.close()
        sys.stderr.write(self.text)
        sys.stderr.flush()
        return False


def replay(quillmere, folder, first, last, label, configuration=None, mapper_callback=None):
    """Rows (time, x, y, z, qw, qx, qy, qz, status) of every output, the wall time and what the
    engine wrote to standard error."""
    rows = []
    lock = threading.Lock()
    with CapturedStandardError() as captured:
        try:
            session = quillmere.Replay(folder, mapperCallback=mapper_callback,
                                       configuration=configuration or {})
        except RuntimeError as error:
            raise DemoError(f"cannot replay {folder}: {error}") from None
        progress = Progress(first, last, label, captured.stream)

        def on_output(output):
            pose = output.pose
            p, q = pose.position, pose.orientation
            with lock:
                rows.append((pose.time, p.x, p.y, p.z, q.w, q.x, q.y, q.z, output.status.name))
            progress.update(pose.time)

        session.setOutputCallback(on_output)
        session.setPlaybackSpeed(-1.0)
        started = time.monotonic()
        try:
            try:
                session.runReplay()
            finally:
                session.close()
        except RuntimeError as error:
            raise DemoError(f"the replay of {folder} ({label}) stopped: {error}") from None
        wall = time.monotonic() - started
        progress.update(last, force=True)
        captured.stream.write("\n")
    with lock:
        return sorted(rows, key=lambda row: row[0]), wall, captured.text


def slam_statistics(diagnostics):
    """The figures of the engine's "Quillmere SLAM:" line (loops, candidates, keyFrames,
    mapPoints, on a loaded map localisedAt: seconds or None, and started: whether SLAM got a
    key-frame candidate at all), or None without the line."""
    lines = [line for line in diagnostics.splitlines()
             if line.startswith("Quillmere SLAM:") and "loops closed" in line]
    if not lines:
        return None
    line = lines[-1]
    figures = {}
    for key, pattern in (("loops", r"(\d+) loops closed"), ("candidates", r"of (\d+) candidates"),
                         ("keyFrames", r"(\d+) key frames"), ("mapPoints", r"(\d+) map points")):
        found = re.search(pattern, line)
        figures[key] = int(found.group(1)) if found else None
    found = re.search(r"localised in the loaded map at ([-0-9.e+]+) s", line)
    figures["localisedAt"] = float(found.group(1)) if found else None
    figures["loadedMap"] = "loaded map" in line
    figures["started"] = "no key-frame candidate came" not in line
    return figures


class MapperLog:
    """What the mapper callback received: outputs, the most key frames in a map, cloud points of
    the key frames reported new or moved, and whether the final map came, with its key frames'
    camera-to-map matrices by time."""

    def __init__(self):
        self.lock = threading.Lock()
        self.outputs = 0
        self.key_frames = 0
        self.cloud_points = 0
        self.clouds = 0
        self.final_map = False
        self.key_frame_poses = []

    def __call__(self, output):
        key_frames = output.map.keyFrames
        points = clouds = 0
        for key_frame_id in output.updatedKeyFrames:
            key_frame = key_frames.get(key_frame_id)
            if key_frame is not None and key_frame.pointCloud is not None:
                clouds += 1
                points += key_frame.pointCloud.size()
        with self.lock:
            self.outputs += 1
            self.key_frames = max(self.key_frames, len(key_frames))
            self.clouds += clouds
            self.cloud_points += points
            self.final_map = self.final_map or output.finalMap
            if output.finalMap:
                poses = [key_frame.frameSet.primaryFrame.cameraPose.pose
                         for key_frame in key_frames.values()]
                self.key_frame_poses = [(pose.time, pose.asMatrix()) for pose in poses]


def build_targets(targets):
    """Builds `targets` in the optimised build and returns its directory."""
    print("demo: building " + " and ".join(targets) + " in build-release/ (the first time takes "
          "about 19 CPU-minutes)", flush=True)
    command = [os.path.join(ROOT, "scripts", "build"), "--release"]
    for target in targets:
        command += ["--target", target]
    result = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise DemoError("the build failed (see above)")
    return result.stdout.strip().splitlines()[-1]


def import_module(build):
    sys.path.insert(0, os.path.join(os.path.abspath(build), "python"))
    try:
        import quillmere
    except ImportError as error:
        raise DemoError(f"cannot import quillmere from {build}/python ({error})") from None
    if not hasattr(quillmere, "Replay"):
        raise DemoError("this build of the quillmere module has no Replay class")
    return quillmere


def draw_pose_view(build, folder, trajectory, picture, title, truth):
    """The engine's POSE view of the outputs in the `trajectory` CSV file beside the folder's
    reference tracks (drawn by the draw_pose_view program), with a title, a legend and the units
    around it; `truth` says whether the folder has ground truth."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.image
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    program = os.path.join(build, "tests", "support", "draw_pose_view")
    with tempfile.TemporaryDirectory() as scratch:
        raw = os.path.join(scratch, "pose-view.png")
        if subprocess.run([program, folder, trajectory, raw]).returncode != 0:
            raise DemoError("the POSE view could not be drawn (see above)")
        image = matplotlib.image.imread(raw)
    rows, columns = image.shape[:2]
    figure, axes = plt.subplots(figsize=(7.5, 7.5 * rows / columns + 1.6))
    axes.imshow(image, interpolation="nearest")
    axes.set_xticks([])
    axes.set_yticks([])
    # The view's own layout: the overview over the upper half, two close-ups from two thirds down.
    for x, y, text in ((columns / 2, 0, "overview from above: x to the right, y up"),
                       (columns / 4, 2 * rows / 3, "close-up from above: x, y"),
                       (3 * columns / 4, 2 * rows / 3, "close-up from the side: x, z up")):
        axes.annotate(text, (x, y), xytext=(0, -4), textcoords="offset points", ha="center",
                      va="top", fontsize="small", backgroundcolor="white")
    # The view's track colours, red, green and blue.
    rgb = lambda red, green, blue: (red / 255, green / 255, blue / 255)
    legend = [Line2D([], [], color=rgb(0, 0, 255), label="estimate (the engine's outputs)")]
    if truth:
        legend.append(Line2D([], [], color=rgb(255, 165, 0),
                             label="ground truth, turned and moved onto the estimate"))
    legend += [Line2D([], [], color="black", marker="s", fillstyle="none", linestyle="none",
                      markersize=10, label="the newest pose (its box) and heading (its tick)"),
               Line2D([], [], color="black", marker="$I$", linestyle="none", markersize=10,
                      label="scale bar: 1 m, or the metres written beside it")]
    axes.legend(handles=legend, loc="upper center", bbox_to_anchor=(0.5, -0.01),
                fontsize="small")
    axes.set_title(title)
    figure.savefig(picture, dpi=110, bbox_inches="tight")
    plt.close(figure)
    return picture


def read_calibration(folder):
    """The calibration document the replay reads (the folder's or its parent's); None when there
    is none or it cannot be read."""
    for place in (folder, os.path.dirname(os.path.abspath(folder))):
        path = os.path.join(place, "calibration.json")
        if os.path.isfile(path):
            try:
                with open(path) as file:
                    return json.load(file)
            except (OSError, ValueError):
                return None
    return None


def camera_count(folder):
    """Cameras in the calibration the replay reads."""
    try:
        return len(read_calibration(folder).get("cameras", []))
    except (AttributeError, TypeError):
        return 0


def imu_to_camera(folder):
    """The first camera's IMU-to-camera matrix (4 rows of 4) from the calibration; None without
    one."""
    try:
        matrix = [[float(value) for value in row]
                  for row in read_calibration(folder)["cameras"][0]["imuToCamera"]]
    except (TypeError, KeyError, IndexError, ValueError):
        return None
    return matrix if len(matrix) == 4 and all(len(row) == 4 for row in matrix) else None


def extent(rows):
    """How far the outputs' positions get from the first, metres."""
    return max((math.dist(row[1:4], rows[0][1:4]) for row in rows), default=0.0)


def write_trajectory(output, label, rows, truth, first):
    """LABEL-trajectory.csv and, when there are rows, its plot; returns the CSV's path and what
    the summary says of them."""
    path = os.path.join(output, f"{label}-trajectory.csv")
    trajectory.write_csv(path, rows)
    if rows:
        found = trajectory.fit(rows, truth) if truth else None
        title = label if found is None else f"{label}: ATE {found.rmse:.3f} m"
        trajectory.write_plot(os.path.join(output, f"{label}-trajectory.png"), rows, truth, found,
                              title, first)
    return path, f"{path} and .png" if rows else f"{path} (no outputs)"


def run_summary(rows, truth, wall, duration, first):
    """Printable figures of one replay: first pose, poses, error (a `Fit` of the tracking
    outputs, or None) and the real-time factor."""
    tracked = trajectory.tracking_rows(rows)
    start = f"{rows[0][0] - first:.2f} s" if rows else "none"
    if tracked:
        start += f" (TRACKING from {tracked[0][0] - first:.2f} s)"
    return {"start": start, "poses": f"{len(rows)} ({len(tracked)} tracking)",
            "error": trajectory.fit(tracked, truth) if truth else None,
            "speed": f"{duration / max(wall, 1e-9):.2f}"}


def print_side_by_side(label, left, right):
    print(f"{label:<22}{left:<30}{right}")


def print_runs(alone, slam, truth):
    """Both replays' figures side by side (`slam` None when its replay failed)."""
    cell = (lambda key: slam[key]) if slam else (lambda key: "failed" if key == "poses" else "")
    print_side_by_side("", "odometry alone", "with SLAM")
    print_side_by_side("first pose:", alone["start"], cell("start"))
    print_side_by_side("poses:", alone["poses"], cell("poses"))
    print_errors(alone, slam, truth)
    print_side_by_side("real-time factor:", alone["speed"], cell("speed"))


def print_errors(alone, slam, truth):
    """The trajectory error rows of both replays (`slam` None when its replay failed)."""
    if not truth:
        print('trajectory error:     not computed: the folder has no "groundTruth" poses')
        return
    fits = [alone["error"]] + ([slam["error"]] if slam else [])
    if any(found is None for found in fits):
        print("trajectory error:     not computed: no tracking pose falls within the ground "
              "truth's times")
        return
    length = trajectory.path_length([row[1:4] for row in truth])
    cells = [[f"{found.rmse:.3f} m{trajectory.share_of_path(found.rmse, length)}",
              f"{found.horizontal:.3f} m, {found.vertical:.3f} m", f"{found.worst:.3f} m"]
             for found in fits]
    if slam is None:
        cells.append(["", "", ""])
    print_side_by_side("trajectory error:", cells[0][0], cells[1][0] +
                       "   RMSE of the tracking poses, aligned in yaw and translation")
    print_side_by_side("  across, in height:", cells[0][1], cells[1][1])
    print_side_by_side("worst error:", cells[0][2], cells[1][2])


def slam_lines(figures, mapper, slam_rows, map_path):
    """What SLAM built and, where it built nothing, why."""
    lines = []
    if figures is not None and figures["started"]:
        text = (f"{figures['loops']} loops closed (of {figures['candidates']} candidates); the "
                f"map holds {figures['keyFrames']} key frames and {figures['mapPoints']} map "
                "points")
        if figures["loops"] == 0:
            text += "; no loop closed: no key frame matched an earlier place of the map"
        lines.append(("SLAM:", text))
    elif mapper.key_frames == 0:
        lines.append(("SLAM:", "no key frame was made: SLAM takes key frames only while the "
                      f"device moves, and its outputs stay within {extent(slam_rows):.3f} m "
                      "of where they began"))
    else:
        lines.append(("SLAM:", "no statistics came from the engine (see the messages above)"))
    if mapper.outputs == 0:
        lines.append(("mapper callback:", "received nothing, as there was no map to report"))
    else:
        lines.append(("mapper callback:",
                      f"{mapper.outputs} outputs, up to {mapper.key_frames} key frames, "
                      f"{mapper.clouds} key-frame clouds ({mapper.cloud_points} points), final "
                      f"map {'received' if mapper.final_map else 'NOT received'}"))
    if os.path.isfile(map_path) and (figures is None or figures["started"]):
        lines.append(("map:", f"{map_path} ({os.path.getsize(map_path) / 1e6:.1f} MB)"))
    elif mapper.key_frames == 0:
        lines.append(("map:", "without key frames: there is no key frame to save"))
    else:
        lines.append(("map:", "not saved (see the messages above)"))
    return lines


def reuse_line(revisit, rows, figures, localised_after, error_after, first):
    """How the replay on the saved map localised, in the engine's figures and the demo's."""
    if figures is None or figures["localisedAt"] is None:
        outputs = f"{len(rows)} outputs" if rows else "no output"
        return (f"{revisit} on the saved map did not localise in it (the engine: never localised "
                f"in the loaded map) and gave {outputs}")
    text = (f"{revisit} on the saved map (fixedMap) localised at "
            f"{figures['localisedAt'] - first:.2f} s of its data (the key frame the engine names)")
    if localised_after is not None:
        text += f"; its first tracking pose after that came at {localised_after:.2f} s"
    if error_after is not None:
        text += (f", and from then on its error is {error_after[0]:.3f} m RMSE, "
                 f"{error_after[1]:.3f} m max in the map's frame")
    return text


def prepare(arguments):
    """Builds what the demo runs and, without FOLDER, writes the simulated recordings. Returns
    (build directory, module, folder to replay, folder to replay on the saved map, NAME)."""
    if arguments.folder is None:
        build = build_targets(["quillmere", "simulate_dataset", "draw_pose_view"])
        quillmere = import_module(build)
        os.makedirs(arguments.output, exist_ok=True)
        tour = {"seed": arguments.seed, "hallSeed": arguments.seed,
                "duration": arguments.duration, "mono": arguments.mono}
        folder = simulated_dataset(build, arguments.output, "demo-dataset", tour)
        revisit = simulated_dataset(
            build, arguments.output, "demo-revisit",
            dict(tour, seed=arguments.seed + REVISIT_SEED_OFFSET, duration=REVISIT_DURATION))
        return build, quillmere, folder, revisit, "demo"
    # A folder the replay cannot play is reported before the build.
    folder = arguments.folder
    read_dataset(folder)
    build = build_targets(["quillmere", "draw_pose_view"])
    quillmere = import_module(build)
    os.makedirs(arguments.output, exist_ok=True)
    name = os.path.basename(os.path.normpath(os.path.abspath(folder))) or "dataset"
    return build, quillmere, folder, folder, name


def remove_stale(*paths):
    """What an earlier run left must not pass for this run's results."""
    for path in paths:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)


def main(argv):
    arguments = parse_arguments(argv)
    try:
        import matplotlib  # noqa: F401  (checked before the long steps)
    except ImportError:
        raise DemoError("the plots need matplotlib: run scripts/setup as root "
                        "(installs python3-matplotlib)") from None
    build, quillmere, folder, revisit, name = prepare(arguments)
    first, last, truth = read_dataset(folder)
    duration = last - first
    output = arguments.output
    # Stages that failed; what the others found is printed and kept all the same.
    failures = []
    written = []

    rows, wall, _ = replay(quillmere, folder, first, last, "odometry alone")
    if not rows:
        raise DemoError(f"the session gave no output in the {duration:.1f} s of {folder}: it "
                        "did not initialise (see the messages above)")
    alone_csv, text = write_trajectory(output, name, rows, truth, first)
    written.append(("trajectory:", text))

    map_path = os.path.join(output, f"{name}-map.bin")
    mesh_folder = os.path.join(output, f"{name}-mesh")
    mesh_path = os.path.join(mesh_folder, f"{name}.obj")
    mesh = not arguments.no_mesh and camera_count(folder) >= 2
    remove_stale(map_path, mesh_folder)
    slam_settings = dict(SLAM_SETTINGS, **(HALL_SLAM_SETTINGS if arguments.folder is None else {}))
    configuration = dict(slam_settings, mapSavePath=map_path)
    if mesh:
        configuration.update(MESH_SETTINGS, recMeshSavePath=mesh_path)
    mapper = MapperLog()
    slam = figures = None
    try:
        slam_rows, slam_wall, diagnostics = replay(quillmere, folder, first, last, "with SLAM",
                                                   configuration, mapper)
        figures = slam_statistics(diagnostics)
        slam = run_summary(slam_rows, truth, slam_wall, duration, first)
        written.append(("trajectory:", write_trajectory(output, f"{name}-slam", slam_rows,
                                                         truth, first)[1]))
    except DemoError as error:
        failures.append(str(error))

    reuse = None
    # Without a key-frame candidate the map is saved without key frames, nothing to localise in.
    started = figures is None or figures["started"]
    if os.path.isfile(map_path) and started:
        revisit_first, revisit_last, revisit_truth = (
            (first, last, truth) if revisit == folder else read_dataset(revisit))
        try:
            reuse_rows, _, reuse_diagnostics = replay(
                quillmere, revisit, revisit_first, revisit_last, "on the saved map",
                dict(slam_settings, **MAP_REUSE_SETTINGS, mapLoadPath=map_path))
            reuse = (reuse_rows, slam_statistics(reuse_diagnostics))
        except DemoError as error:
            failures.append(str(error))

    try:
        written.append(("pose view:", draw_pose_view(
            build, folder, alone_csv, os.path.join(output, f"{name}-pose-view.png"),
            f"The engine's pose view of {name}, odometry alone (metres)", bool(truth))))
    except DemoError as error:
        failures.append(str(error))

    key_frame_rows = demo_mesh.key_frame_imu_rows(mapper.key_frame_poses, imu_to_camera(folder))
    lines = []
    if slam is not None:
        lines += slam_lines(figures, mapper, slam_rows, map_path)
    if reuse is not None:
        localised_after, error_after = trajectory.localisation(
            reuse[0], (truth, revisit_truth), key_frame_rows, reuse[1], revisit_first)
        lines.append(("map reuse:", reuse_line(revisit, *reuse, localised_after, error_after,
                                               revisit_first)))
    elif not os.path.isfile(map_path) or not started:
        lines.append(("map reuse:", "left out: there is no saved map to localise in"))
    if not mesh:
        lines.append(("mesh:", "left out (" + ("--no-mesh" if arguments.no_mesh else
                                              "the dense reconstruction needs two cameras") + ")"))
    elif slam is not None:
        try:
            lines += mesh_report(mesh_path, folder, mapper, key_frame_rows, truth,
                                 os.path.join(output, f"{name}-mesh.png"))
        except (OSError, ValueError, IndexError) as error:
            failures.append(f"the mesh {mesh_path} could not be read: {error}")

    print(f"dataset:              {os.path.abspath(folder)} ({duration:.1f} s, "
          f"{camera_count(folder)} camera{'s' if camera_count(folder) != 1 else ''})")
    if truth:
        print(f"distance travelled:   {trajectory.path_length([row[1:4] for row in truth]):.2f} m")
    print_runs(run_summary(rows, truth, wall, duration, first), slam, truth)
    for label, text in lines + written:
        print(f"{label:<22}{text}")
    for failure in failures:
        print(f"demo: error: {failure}", file=sys.stderr)
    return 1 if failures else 0


def mesh_report(mesh_path, folder, mapper, key_frame_rows, truth, picture):
    """Lines (label, text) on what the dense reconstruction wrote and how near the true surfaces
    it lies, in all and by distance from the camera; draws its top view. The mesh lies in the
    map's frame: the yaw and translation that take the final map's key frames onto the truth take
    it there too."""
    if not os.path.isfile(mesh_path):
        reason = (": the map holds no key frame to take depth from" if mapper.key_frames == 0
                  else " (see the messages above)")
        return [("mesh:", f"none was written{reason}")]
    print("demo: judging the mesh against the true surfaces and drawing it", flush=True)
    mesh = demo_mesh.read_obj(mesh_path)
    line = (f"{mesh_path}: {len(mesh.faces)} triangles, {len(mesh.textures)} texture "
            f"image{'s' if len(mesh.textures) != 1 else ''}")
    if len(mesh.faces) == 0:
        line += (": empty, as the key frames carried no point clouds" if mapper.clouds == 0
                 else ": empty")
    estimate, reference = trajectory.paired_positions(key_frame_rows, truth)
    scene = demo_mesh.read_scene(os.path.join(folder, "scene.json"))
    aligned = mesh.vertices
    cameras = demo_mesh.camera_positions(mapper.key_frame_poses)
    bands = []
    if len(estimate) >= 2:
        yaw, translation = trajectory.align_yaw_translation(estimate, reference)
        aligned = demo_mesh.moved(mesh.vertices, yaw, translation)
        cameras = demo_mesh.moved(cameras, yaw, translation)
        if scene is not None and len(mesh.faces):
            share = demo_mesh.area_share_within(aligned, mesh.faces, scene, 0.05)
            line += f"; {100 * share:.1f} % of its area within 5 cm of the true surfaces"
            bands = demo_mesh.share_within_by_distance(aligned, mesh.faces, scene, cameras, 0.05)
    lines = [("mesh:", line)]
    if bands:
        lines.append(("  by camera distance:", ", ".join(
            f"{demo_mesh.band_name(low, high)} {100 * share:.0f} % of {area:.0f} m²"
            for low, high, area, share in bands)))
    reader = demo_mesh.read_back(mesh_path)
    if reader:
        lines.append(("mesh read back:", reader))
    demo_mesh.draw_top_view(picture, aligned, mesh, [row[1:3] for row in truth], scene, bands)
    lines.append(("mesh top view:", picture))
    return lines


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except DemoError as error:
        print(f"demo: error: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        print("\ndemo: interrupted", file=sys.stderr)
        sys.exit(130)
