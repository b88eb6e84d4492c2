"""Replays a dataset folder through quillmere.Replay as fast as it runs and reports how well the
estimate follows the ground truth.

Builds the module (and, without FOLDER, the simulated dataset writer) in the optimised build
build-release/ first. Without FOLDER it then writes a simulated dataset into output/demo-dataset
(reused while its settings stay the same). Prints the absolute trajectory error after aligning yaw
and translation (where the folder has "groundTruth" poses), the distance travelled and the
real-time factor, and writes the estimated trajectory as CSV and a top-down plot beside it in
output/, and the engine's own POSE view (estimate and ground truth) as output/pose-view.png.

Run through scripts/demo, which installs the Debian packages first.
"""

import argparse
import bisect
import csv
import json
import math
import os
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETTINGS_FILE = "demo-settings.json"


class DemoError(Exception):
    """A problem the user can act on; printed without a traceback."""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/demo",
        description="Replay a dataset folder (by default a simulated one) and report the "
        "trajectory error, distance travelled and real-time factor.",
        epilog="Writes NAME-trajectory.csv (one row per output: time in s, position x y z in m, "
        "orientation qw qx qy qz, tracking status; the estimate as the session gives it, not "
        "aligned) and a top-down plot NAME-trajectory.png into the output folder; NAME is demo "
        "or the folder's name. The first run builds the module in build-release/ (a few "
        "minutes) and writes the simulated dataset.")
    parser.add_argument("folder", nargs="?", metavar="FOLDER",
                        help="dataset folder to replay; without it a simulated dataset is used")
    parser.add_argument("--output", metavar="DIR", default=os.path.join(ROOT, "output"),
                        help="where the dataset, CSV and plot go (default: output/)")
    simulated = parser.add_argument_group("simulated dataset (without FOLDER)")
    simulated.add_argument("--duration", metavar="S", type=float, default=60.0,
                           help="seconds (default 60)")
    simulated.add_argument("--seed", metavar="N", type=int, default=1,
                           help="walk and noise seed (default 1)")
    simulated.add_argument("--mono", action="store_true", help="one camera instead of two")
    simulated.add_argument("--fisheye", action="store_true", help="wide-angle fisheye cameras")
    arguments = parser.parse_args(argv)
    if arguments.folder is not None and (arguments.duration != 60.0 or arguments.seed != 1
                                         or arguments.mono or arguments.fisheye):
        parser.error("--duration, --seed, --mono and --fisheye only apply without FOLDER")
    if not (arguments.duration > 0 and math.isfinite(arguments.duration)):
        parser.error("--duration needs a positive number of seconds")
    if arguments.seed < 0:
        parser.error("--seed needs a non-negative integer")
    return arguments


def simulated_dataset(arguments, build):
    """The folder of the simulated dataset, written unless it is there with the same settings."""
    folder = os.path.join(arguments.output, "demo-dataset")
    settings = {"duration": arguments.duration, "seed": arguments.seed,
                "mono": arguments.mono, "fisheye": arguments.fisheye}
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
    command = [program, folder, "--duration", repr(arguments.duration),
               "--seed", str(arguments.seed)]
    if arguments.mono:
        command.append("--mono")
    if arguments.fisheye:
        command.append("--fisheye")
    print("demo: writing the simulated dataset:", " ".join(command))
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

    def __init__(self, first, last):
        self.first = first
        self.span = max(last - first, 1e-9)
        self.started = time.monotonic()
        self.shown = 0.0

    def update(self, data_time, force=False):
        now = time.monotonic()
        if not force and now - self.shown < 0.25:
            return
        self.shown = now
        done = min(max(data_time - self.first, 0.0), self.span)
        elapsed = max(now - self.started, 1e-9)
        sys.stderr.write(f"\rreplay: {done:7.1f} / {self.span:.1f} s of data "
                         f"({100 * done / self.span:3.0f}%), {done / elapsed:5.1f}x real time ")
        sys.stderr.flush()


def replay(quillmere, folder, first, last):
    """Rows (time, x, y, z, qw, qx, qy, qz, status) of every output, and the wall time."""
    try:
        session = quillmere.Replay(folder)
    except RuntimeError as error:
        raise DemoError(f"cannot replay {folder}: {error}") from None
    rows = []
    lock = threading.Lock()
    progress = Progress(first, last)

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
    sys.stderr.write("\n")
    with lock:
        return sorted(rows, key=lambda row: row[0]), wall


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


def trajectory_error(rows, truth):
    """ATE after 4-DoF alignment: (rmse, max, matched count, aligned estimate) or None when
    fewer than two outputs fall within the ground truth's time span."""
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


def main(argv):
    arguments = parse_arguments(argv)
    try:
        import matplotlib  # noqa: F401  (checked before the long steps)
    except ImportError:
        raise DemoError("the plot needs matplotlib: run scripts/setup as root "
                        "(installs python3-matplotlib)") from None
    if arguments.folder is None:
        build = build_targets(["quillmere", "simulate_dataset", "draw_pose_view"])
        quillmere = import_module(build)
        os.makedirs(arguments.output, exist_ok=True)
        folder = simulated_dataset(arguments, build)
        name = "demo"
        first, last, truth = read_dataset(folder)
    else:
        # A folder the replay cannot play is reported before the build.
        folder = arguments.folder
        name = os.path.basename(os.path.normpath(os.path.abspath(folder))) or "dataset"
        first, last, truth = read_dataset(folder)
        build = build_targets(["quillmere", "draw_pose_view"])
        quillmere = import_module(build)
        os.makedirs(arguments.output, exist_ok=True)

    rows, wall = replay(quillmere, folder, first, last)
    if not rows:
        raise DemoError("the replay produced no poses")

    csv_path = os.path.join(arguments.output, f"{name}-trajectory.csv")
    png_path = os.path.join(arguments.output, f"{name}-trajectory.png")
    write_csv(csv_path, rows)

    duration = last - first
    estimate = [row[1:4] for row in rows]
    tracking = sum(1 for row in rows if row[8] == "TRACKING")
    print(f"dataset:            {os.path.abspath(folder)}")
    print(f"poses:              {len(rows)} ({tracking} tracking)")
    error = trajectory_error(rows, truth) if truth else None
    if truth:
        print(f"distance travelled: {path_length([row[1:4] for row in truth]):.2f} m "
              f"(estimate {path_length(estimate):.2f} m)")
    else:
        print(f"distance travelled: {path_length(estimate):.2f} m (estimate; no ground truth)")
    if error is not None:
        rmse, worst, matched, aligned = error
        print(f"trajectory error:   {rmse:.3f} m RMSE, {worst:.3f} m max over {matched} poses "
              "(aligned in yaw and translation)")
    elif truth:
        print("trajectory error:   not computed: no pose falls within the ground truth's times")
    print(f"real-time factor:   {duration / max(wall, 1e-9):.2f} "
          f"({duration:.1f} s of data in {wall:.1f} s)")

    if error is not None:
        write_plot(png_path, [p[:2] for p in error[3]], [row[1:3] for row in truth],
                   f"{name}: ATE {error[0]:.3f} m")
    else:
        write_plot(png_path, [p[:2] for p in estimate], [], name)
    print(f"trajectory:         {csv_path}")
    print(f"plot:               {png_path}")
    print(f"pose view:          {draw_pose_view(build, arguments.output, folder)}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except DemoError as error:
        print(f"demo: error: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        print("\ndemo: interrupted", file=sys.stderr)
        sys.exit(130)
