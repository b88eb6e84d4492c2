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
and the revisit (or, for a FOLDER, the folder again) with the saved map loaded and fixed. It prints
both trajectory errors after aligning yaw and translation (where the folder has "groundTruth"
poses), loop closures, the map's key frames and points, what the mapper callback received, how
soon the third replay localised in the map and its error then, and the share of the mesh's area
near the true surfaces (where the folder has a scene.json of them). It writes the trajectories as
CSV with a top-down plot, the engine's own POSE view, and a top view of the mesh into output/.

Run through scripts/demo, which installs the Debian packages first.
"""

import argparse
import bisect
import csv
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
# tests/support/simulator_hall_tour.hpp): local bundle adjustment, the stereo depths weighed
# as the simulated sensors measure them, and stiff odometry links between key frames.
HALL_SLAM_SETTINGS = {"localBAEnabled": True, "optimizerDepthErrorScale": 0.1,
                      "vioPositionWeight": 1.0, "vioOrientationWeight": 10.0}
# The replay on the saved map: fixed, and relocalising from the first key-frame candidate on (a
# new map skips two, to let the odometry settle first; on a loaded map that held the first pose
# in it back by 0.8 s).
MAP_REUSE_SETTINGS = {"fixedMap": True, "skipFirstNCandidates": 0}
MESH_SETTINGS = {"useRectification": True, "computeDenseStereoDepthKeyFramesOnly": True,
                 "computeStereoPointCloud": True, "pointCloudNormalsEnabled": True,
                 "recEnabled": True, "recTexturize": True, "recMinCertainty": 0.5,
                 # A texture atlas of 4096 pixels a side keeps a 3 to 5 minute walk within
                 # 500 MB (8192 takes some 900 MB).
                 "recTexMaxSize": 4096}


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
        "status; as the session gives it, not aligned) with top-down plots, the POSE view "
        "pose-view.png, the map NAME-map.bin, the textured mesh NAME-mesh/NAME.obj and its top "
        "view NAME-mesh.png; NAME is demo or the folder's name. The first run builds the module "
        "in build-release/ (a few minutes) and writes the simulated recordings (a few more).")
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
    print("demo: writing a simulated dataset:", " ".join(command), flush=True)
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
            session.runReplay()
        finally:
            session.close()
        wall = time.monotonic() - started
        progress.update(last, force=True)
        captured.stream.write("\n")
    with lock:
        return sorted(rows, key=lambda row: row[0]), wall, captured.text


def slam_statistics(diagnostics):
    """The figures of the engine's "Quillmere SLAM:" line (loops, candidates, keyFrames,
    mapPoints and, on a loaded map, localisedAt: seconds or None), or None without the line."""
    lines = [line for line in diagnostics.splitlines() if line.startswith("Quillmere SLAM:")]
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


def path_length(points):
    return sum(math.dist(a, b) for a, b in zip(points, points[1:]))


def align_yaw_translation(estimate, truth):
    """The rotation about z and translation that best map `estimate` onto `truth` (paired
    points) in the least-squares sense: gravity fixes roll and pitch, so only yaw and position
    are unobservable for a visual-inertial estimate. Returns (yaw, (tx, ty, tz))."""
    n = len(estimate)
    ce = [sum(p[k] for p in estimate) / n for k in range(3)]
    ct = [sum(p[k] for p in truth) / n for k in range(3)]
    dot = cross = 0.0
    for e, g in zip(estimate, truth):
        ex, ey = e[0] - ce[0], e[1] - ce[1]
        gx, gy = g[0] - ct[0], g[1] - ct[1]
        dot += ex * gx + ey * gy
        cross += ex * gy - ey * gx
    yaw = math.atan2(cross, dot)
    c, s = math.cos(yaw), math.sin(yaw)
    translation = (ct[0] - (c * ce[0] - s * ce[1]), ct[1] - (s * ce[0] + c * ce[1]), ct[2] - ce[2])
    return yaw, translation


def apply(yaw, translation, point):
    c, s = math.cos(yaw), math.sin(yaw)
    x, y, z = point
    return (c * x - s * y + translation[0], s * x + c * y + translation[1], z + translation[2])


def paired_positions(rows, truth):
    """The positions of the outputs within the ground truth's time span, and the truth
    interpolated at their times."""
    times = [row[0] for row in truth]
    estimate, reference = [], []
    for row in rows:
        i = bisect.bisect_left(times, row[0])
        if i < len(times) and times[i] == row[0]:
            g = truth[i][1:4]
        elif 0 < i < len(times):
            (t0, *a), (t1, *b) = truth[i - 1], truth[i]
            w = (row[0] - t0) / (t1 - t0)
            g = tuple(a[k] + w * (b[k] - a[k]) for k in range(3))
        else:
            continue
        estimate.append(row[1:4])
        reference.append(g)
    return estimate, reference


def trajectory_error(rows, truth):
    """ATE after 4-DoF alignment: (rmse, max, matched count, aligned estimate) or None when
    fewer than two outputs fall within the ground truth's time span."""
    estimate, reference = paired_positions(rows, truth)
    if len(estimate) < 2:
        return None
    yaw, translation = align_yaw_translation(estimate, reference)
    aligned = [apply(yaw, translation, p) for p in estimate]
    errors = [math.dist(a, g) for a, g in zip(aligned, reference)]
    rmse = math.sqrt(sum(e * e for e in errors) / len(errors))
    all_aligned = [apply(yaw, translation, row[1:4]) for row in rows]
    return rmse, max(errors), len(errors), all_aligned


def write_csv(path, rows):
    with open(path, "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["time", "x", "y", "z", "qw", "qx", "qy", "qz", "status"])
        for row in rows:
            writer.writerow([f"{row[0]:.6f}"] + [f"{v:.6f}" for v in row[1:8]] + [row[8]])


def write_plot(path, estimate_xy, truth_xy, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(figsize=(8, 8))
    if truth_xy:
        axes.plot(*zip(*truth_xy), color="0.4", linewidth=1.5, label="ground truth")
    label = "estimate (aligned in yaw and translation)" if truth_xy else "estimate"
    axes.plot(*zip(*estimate_xy), color="tab:blue", linewidth=1.0, label=label)
    # Laps over the same ground overlap; the ends tell where the run began and stopped.
    for points, color in ((truth_xy, "0.4"), (estimate_xy, "tab:blue")):
        if points:
            axes.plot(*points[0], marker="o", markersize=8, color=color, linestyle="none")
            axes.plot(*points[-1], marker="s", markersize=8, color=color, linestyle="none")
    axes.plot([], [], marker="o", color="black", linestyle="none", label="start")
    axes.plot([], [], marker="s", color="black", linestyle="none", label="end")
    axes.set_aspect("equal", adjustable="datalim")
    axes.set_xlabel("x [m]")
    axes.set_ylabel("y [m]")
    axes.set_title(title)
    axes.grid(True, linewidth=0.3)
    axes.legend()
    figure.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(figure)


def build_targets(targets):
    """Builds `targets` in the optimised build and returns its directory."""
    print("demo: building " + " and ".join(targets) + " in build-release/ (the first time takes "
          "a few minutes)", flush=True)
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


def draw_pose_view(build, output, folder):
    """The POSE view after a replay of `folder`, written by the draw_pose_view program."""
    program = os.path.join(build, "tests", "support", "draw_pose_view")
    path = os.path.join(output, "pose-view.png")
    if subprocess.run([program, folder, path]).returncode != 0:
        raise DemoError("the POSE view could not be drawn (see above)")
    return path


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


def tracking_rows(rows):
    return [row for row in rows if row[8] == "TRACKING"]


def run_summary(rows, truth, wall, duration):
    """Printable figures of one replay: poses, error (or None) and the real-time factor."""
    tracked = tracking_rows(rows)
    error = trajectory_error(tracked, truth) if truth else None
    return {"poses": f"{len(rows)} ({len(tracked)} tracking)", "error": error,
            "speed": f"{duration / max(wall, 1e-9):.2f}"}


def print_side_by_side(label, left, right):
    print(f"{label:<22}{left:<30}{right}")


def localisation(rows, truth, key_frame_rows, figures, first):
    """How soon the replay on the loaded map gave its first pose in the map (seconds after its
    first data), and its error from then on in the map's frame (RMSE, max): the yaw and
    translation that take the saved map's key frames onto the truth; None for what cannot be
    told."""
    if figures is None or figures["localisedAt"] is None:
        return None, None
    # The engine names the key frame it localised; the poses follow once the result is applied.
    after = [row for row in tracking_rows(rows) if row[0] >= figures["localisedAt"]]
    if not after:
        return None, None
    localised = after[0][0] - first
    estimate, reference = paired_positions(key_frame_rows, truth[0])
    if len(estimate) < 2 or not truth[1]:
        return localised, None
    yaw, translation = align_yaw_translation(estimate, reference)
    mine, theirs = paired_positions(after, truth[1])
    if not mine:
        return localised, None
    errors = [math.dist(apply(yaw, translation, p), g) for p, g in zip(mine, theirs)]
    return localised, (math.sqrt(sum(e * e for e in errors) / len(errors)), max(errors))


def main(argv):
    arguments = parse_arguments(argv)
    try:
        import matplotlib  # noqa: F401  (checked before the long steps)
    except ImportError:
        raise DemoError("the plots need matplotlib: run scripts/setup as root "
                        "(installs python3-matplotlib)") from None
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
        name = "demo"
    else:
        # A folder the replay cannot play is reported before the build.
        folder = revisit = arguments.folder
        name = os.path.basename(os.path.normpath(os.path.abspath(folder))) or "dataset"
        read_dataset(folder)
        build = build_targets(["quillmere", "draw_pose_view"])
        quillmere = import_module(build)
        os.makedirs(arguments.output, exist_ok=True)
    first, last, truth = read_dataset(folder)
    duration = last - first
    output = arguments.output

    rows, wall, _ = replay(quillmere, folder, first, last, "odometry alone")
    if not rows:
        raise DemoError("the replay produced no poses")

    map_path = os.path.join(output, f"{name}-map.bin")
    mesh_folder = os.path.join(output, f"{name}-mesh")
    mesh_path = os.path.join(mesh_folder, f"{name}.obj")
    mesh = not arguments.no_mesh and camera_count(folder) >= 2
    if os.path.lexists(mesh_folder):
        shutil.rmtree(mesh_folder)
    hall = HALL_SLAM_SETTINGS if arguments.folder is None else {}
    slam_settings = dict(SLAM_SETTINGS, **hall)
    configuration = dict(slam_settings, mapSavePath=map_path)
    if mesh:
        configuration.update(MESH_SETTINGS, recMeshSavePath=mesh_path)
    mapper = MapperLog()
    slam_rows, slam_wall, diagnostics = replay(quillmere, folder, first, last, "with SLAM",
                                               configuration, mapper)
    figures = slam_statistics(diagnostics)

    revisit_first, revisit_last, revisit_truth = read_dataset(revisit)
    reuse_rows, _, reuse_diagnostics = replay(
        quillmere, revisit, revisit_first, revisit_last, "on the saved map",
        dict(slam_settings, **MAP_REUSE_SETTINGS, mapLoadPath=map_path))
    reuse_figures = slam_statistics(reuse_diagnostics)

    alone = run_summary(rows, truth, wall, duration)
    slam = run_summary(slam_rows, truth, slam_wall, duration)
    print(f"dataset:              {os.path.abspath(folder)} ({duration:.1f} s)")
    if truth:
        print(f"distance travelled:   {path_length([row[1:4] for row in truth]):.2f} m")
    print_side_by_side("", "odometry alone", "with SLAM")
    print_side_by_side("poses:", alone["poses"], slam["poses"])
    if alone["error"] is not None and slam["error"] is not None:
        length = path_length([row[1:4] for row in truth])
        print_side_by_side("trajectory error:",
                           f"{alone['error'][0]:.3f} m ({100 * alone['error'][0] / length:.2f} %)",
                           f"{slam['error'][0]:.3f} m ({100 * slam['error'][0] / length:.2f} %)"
                           "   RMSE of the tracking poses, aligned in yaw and translation")
        print_side_by_side("worst error:", f"{alone['error'][1]:.3f} m", f"{slam['error'][1]:.3f} m")
    elif truth:
        print("trajectory error:     not computed: no pose falls within the ground truth's times")
    print_side_by_side("real-time factor:", alone["speed"], slam["speed"])
    if figures is not None:
        print(f"SLAM:                 {figures['loops']} loops closed (of {figures['candidates']} "
              f"candidates); the map holds {figures['keyFrames']} key frames and "
              f"{figures['mapPoints']} map points")
    else:
        print("SLAM:                 no statistics came from the engine (see the messages above)")
    print(f"mapper callback:      {mapper.outputs} outputs, up to {mapper.key_frames} key frames, "
          f"{mapper.clouds} key-frame clouds ({mapper.cloud_points} points), final map "
          f"{'received' if mapper.final_map else 'NOT received'}")
    if os.path.isfile(map_path):
        print(f"map:                  {map_path} ({os.path.getsize(map_path) / 1e6:.1f} MB)")
    else:
        print("map:                  not saved (see the messages above)")

    key_frame_rows = demo_mesh.key_frame_imu_rows(mapper.key_frame_poses, imu_to_camera(folder))
    localised_after, error_after = localisation(reuse_rows, (truth, revisit_truth),
                                                key_frame_rows, reuse_figures, revisit_first)
    if localised_after is None:
        print(f"map reuse:            {revisit} on the saved map did not localise")
    else:
        text = (f"{revisit} on the saved map (fixedMap) localised {localised_after:.2f} s after "
                "its first data")
        if error_after is not None:
            text += (f"; from then on its error is {error_after[0]:.3f} m RMSE, "
                     f"{error_after[1]:.3f} m max in the map's frame")
        print(f"map reuse:            {text}")

    if mesh:
        report_mesh(mesh_path, folder, key_frame_rows, truth,
                    os.path.join(output, f"{name}-mesh.png"))
    else:
        print("mesh:                 left out (" + ("--no-mesh" if arguments.no_mesh else
                                                   "the dense reconstruction needs two cameras")
              + ")")

    for label, these in ((name, rows), (f"{name}-slam", slam_rows)):
        write_csv(os.path.join(output, f"{label}-trajectory.csv"), these)
        error = trajectory_error(these, truth) if truth else None
        png = os.path.join(output, f"{label}-trajectory.png")
        if error is not None:
            write_plot(png, [p[:2] for p in error[3]], [row[1:3] for row in truth],
                       f"{label}: ATE {error[0]:.3f} m")
        else:
            write_plot(png, [row[1:3] for row in these], [], label)
        print(f"trajectory:           {os.path.join(output, label + '-trajectory.csv')} and .png")
    print(f"pose view:            {draw_pose_view(build, output, folder)}")
    return 0


def report_mesh(mesh_path, folder, key_frame_rows, truth, picture):
    """Prints what the dense reconstruction wrote and how near the true surfaces it lies, and
    draws its top view. The mesh lies in the map's frame: the yaw and translation that take the
    final map's key frames onto the truth take it there too."""
    if not os.path.isfile(mesh_path):
        print("mesh:                 none was written (see the messages above)")
        return
    mesh = demo_mesh.read_obj(mesh_path)
    line = (f"{mesh_path}: {len(mesh.faces)} triangles, {len(mesh.textures)} texture "
            f"image{'s' if len(mesh.textures) != 1 else ''}")
    estimate, reference = paired_positions(key_frame_rows, truth)
    scene = demo_mesh.read_scene(os.path.join(folder, "scene.json"))
    aligned = mesh.vertices
    if len(estimate) >= 2:
        yaw, translation = align_yaw_translation(estimate, reference)
        aligned = demo_mesh.moved(mesh.vertices, yaw, translation)
        if scene is not None:
            share = demo_mesh.area_share_within(aligned, mesh.faces, scene, 0.05)
            line += f"; {100 * share:.1f} % of its area within 5 cm of the true surfaces"
    print(f"mesh:                 {line}")
    reader = demo_mesh.read_back(mesh_path)
    if reader:
        print(f"mesh read back:       {reader}")
    demo_mesh.draw_top_view(picture, aligned, mesh, [row[1:3] for row in truth])
    print(f"mesh top view:        {picture}")


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except DemoError as error:
        print(f"demo: error: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        print("\ndemo: interrupted", file=sys.stderr)
        sys.exit(130)
