"""Replays damaged copies of a short simulated stereo dataset, each in a process of its own, and
sorts the outcomes: a clear exception, a run to the end with warnings, a quiet run to the end, and
(each a finding) a signal, another exit, a hang, or a quiet run whose track is wrong or missing.
A run's track counts as right when every TRACKING output is finite and, aligned in yaw and
translation, within 0.25 m of the undamaged dataset's ground truth.
Run by scripts/fuzz --datasets; needs a normal build for the module and the dataset writer.

  mutate_datasets.py BUILD_FOLDER [--variants N] [--seed N] [--jobs N] [--duration SECONDS]
                     [--timeout SECONDS]
  mutate_datasets.py --replay FOLDER    (one replay, as a worker)

The undamaged dataset is replayed first: it must track right, and its replay time sets the hang
timeout (20 times it, at least 60 s) unless --timeout gives one. The damaged copy of each finding
is kept in BUILD_FOLDER/dataset-findings.
"""

import argparse
import collections
import concurrent.futures
import json
import math
import os
import pathlib
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import demo  # noqa: E402  (the dataset reader and the aligned trajectory error)

# Farthest a TRACKING output may be from the ground truth for the track to count as right.
TRACK_TOLERANCE_METRES = 0.25


def replay_worker(folder):
    """Replays `folder` as fast as possible and prints one JSON line with the outcome and the
    TRACKING outputs (time, x, y, z)."""
    import quillmere
    tracking = []
    outputs = 0

    def keep(output):
        nonlocal outputs
        outputs += 1
        if output.status == quillmere.TrackingStatus.TRACKING:
            p = output.pose.position
            tracking.append((output.pose.time, p.x, p.y, p.z))

    result = {"outcome": "ran"}
    try:
        replay = quillmere.Replay(folder)
        replay.setOutputCallback(keep)
        replay.setPlaybackSpeed(-1.0)
        try:
            replay.runReplay()
        finally:
            replay.close()
    except RuntimeError as error:
        result = {"outcome": "exception", "message": str(error)[:200]}
    result["outputs"] = outputs
    result["tracking"] = tracking
    print(json.dumps(result), flush=True)


# Mutations: each takes the folder and a random generator and damages one thing.

def lines_of(folder):
    return (folder / "data.jsonl").read_text(encoding="latin-1").split("\n")


def write_lines(folder, lines):
    (folder / "data.jsonl").write_text("\n".join(lines), encoding="latin-1")


def pick(rng, lines):
    return rng.randrange(1, max(2, len(lines) - 1))


def delete_lines(folder, rng):
    lines = lines_of(folder)
    start = pick(rng, lines)
    del lines[start:start + rng.choice([1, 1, 5, 50])]
    write_lines(folder, lines)


def duplicate_line(folder, rng):
    lines = lines_of(folder)
    i = pick(rng, lines)
    lines.insert(i, lines[i])
    write_lines(folder, lines)


def swap_lines(folder, rng):
    lines = lines_of(folder)
    i, j = pick(rng, lines), pick(rng, lines)
    lines[i], lines[j] = lines[j], lines[i]
    write_lines(folder, lines)


def truncate_line(folder, rng):
    lines = lines_of(folder)
    i = pick(rng, lines)
    lines[i] = lines[i][:rng.randrange(len(lines[i]) + 1)]
    write_lines(folder, lines)


def flip_bytes(folder, rng, name="data.jsonl"):
    path = folder / name
    data = bytearray(path.read_bytes())
    for _ in range(rng.choice([1, 3, 20])):
        data[rng.randrange(len(data))] = rng.randrange(256)
    path.write_bytes(bytes(data))


NUMBERS = ["NaN", "1e999", "-1e308", "1e30", "0", "-1", "2147483648", "\"7\"", "null", "[]",
           "{}", "true", "1e-320"]


def replace_number(folder, rng, name="data.jsonl"):
    path = folder / name
    text = path.read_text(encoding="latin-1")
    positions = [i for i, c in enumerate(text) if c.isdigit() and not text[i - 1].isdigit()]
    if not positions:
        return
    start = rng.choice(positions)
    end = start
    while end < len(text) and (text[end].isdigit() or text[end] in ".eE-+"):
        end += 1
    path.write_text(text[:start] + rng.choice(NUMBERS) + text[end:], encoding="latin-1")


def remove_key(folder, rng, name="data.jsonl"):
    path = folder / name
    text = path.read_text(encoding="latin-1")
    keys = [i for i in range(len(text)) if text.startswith('"', i) and text.find('":', i + 1) > 0]
    if not keys:
        return
    start = rng.choice(keys)
    close = text.find('":', start + 1)
    value_end = close + 2
    depth = 0
    while value_end < len(text):
        c = text[value_end]
        if c in "[{":
            depth += 1
        elif c in "]}":
            if depth == 0:
                break
            depth -= 1
        elif c == "," and depth == 0:
            value_end += 1
            break
        value_end += 1
    path.write_text(text[:start] + text[value_end:], encoding="latin-1")


def shift_times(folder, rng):
    lines = lines_of(folder)
    i = pick(rng, lines)
    shift = rng.choice([-100.0, -1.0, 1e6, 0.5])
    for k in range(i, min(len(lines), i + rng.choice([1, 10, 1000]))):
        try:
            record = json.loads(lines[k])
        except ValueError:
            continue
        if isinstance(record, dict) and isinstance(record.get("time"), (int, float)):
            record["time"] += shift
            lines[k] = json.dumps(record, separators=(",", ":"), sort_keys=True)
    write_lines(folder, lines)


def garbage_line(folder, rng):
    lines = lines_of(folder)
    lines.insert(pick(rng, lines), rng.choice(
        ["", "{", "[1,2]", "\x00\x01", '{"time":1}', '{"frames":[],"number":1,"time":2}',
         '{"frames":[{"cameraInd":4,"width":100000,"height":100000}],"number":3,"time":2}',
         '{"lidar":{"dataFile":"../../etc/passwd","model":"Livox MID-70"},"time":1}']))
    write_lines(folder, lines)


def truncate_file(folder, rng, name="data.jsonl"):
    path = folder / name
    data = path.read_bytes()
    path.write_bytes(data[:rng.randrange(len(data) + 1)])


def damage_video(folder, rng):
    videos = sorted(p for p in folder.iterdir() if p.name.startswith("data") and
                    p.suffix in (".mkv", ".mp4", ".avi", ".mov"))
    if not videos:
        return
    video = rng.choice(videos)
    action = rng.choice(["truncate", "flip", "remove"])
    if action == "remove":
        video.unlink()
    elif action == "truncate":
        truncate_file(folder, rng, video.name)
    else:
        flip_bytes(folder, rng, video.name)


def damage_calibration(folder, rng):
    rng.choice([replace_number, remove_key, flip_bytes])(folder, rng, "calibration.json")


MUTATIONS = [delete_lines, duplicate_line, swap_lines, truncate_line, flip_bytes,
             replace_number, replace_number, remove_key, shift_times, garbage_line,
             truncate_file, damage_video, damage_calibration]


def replay(folder, timeout):
    """Replays `folder` in a worker process: (outcome, detail, worker's result or None)."""
    try:
        completed = subprocess.run([sys.executable, __file__, "--replay", str(folder)],
                                   capture_output=True, text=True, timeout=timeout,
                                   errors="replace")
    except subprocess.TimeoutExpired:
        return "hang", f"no end after {timeout:.0f} s", None
    if completed.returncode < 0:
        return f"signal {-completed.returncode}", completed.stderr[-2000:], None
    if completed.returncode != 0:
        return f"exit {completed.returncode}", completed.stderr[-2000:], None
    result = json.loads(completed.stdout.strip().splitlines()[-1])
    if result["outcome"] == "exception":
        return "exception", result["message"], result
    warned = "WARN" in completed.stderr
    return ("ran, warned" if warned else "ran quietly"), completed.stderr[-2000:], result


def judge_track(result, truth):
    """(right, description) of a finished run's TRACKING outputs against the ground truth."""
    rows = result["tracking"]
    if not rows:
        return False, f"no TRACKING output of {result['outputs']}"
    if not all(math.isfinite(value) for row in rows for value in row):
        return False, "a TRACKING output is not finite"
    error = demo.trajectory_error(rows, truth)
    if error is None:
        return False, f"{len(rows)} TRACKING outputs, none within the ground truth's times"
    rmse, worst, matched, _ = error
    description = (f"{len(rows)} TRACKING of {result['outputs']} outputs, "
                   f"{1000 * rmse:.0f} mm RMSE, {1000 * worst:.0f} mm worst")
    return worst <= TRACK_TOLERANCE_METRES, description


def run_variant(base, index, seed, work, timeout, truth, findings_folder):
    """Damages a copy of `base`, replays it and judges the outcome; the copy is kept in
    `findings_folder` when the outcome is a finding."""
    rng = random.Random(seed * 100003 + index)
    folder = work / f"variant{index:04d}"
    shutil.copytree(base, folder)
    names = []
    for _ in range(rng.choice([1, 1, 2, 3])):
        mutation = rng.choice(MUTATIONS)
        names.append(mutation.__name__)
        try:
            mutation(folder, rng)
        except (OSError, ValueError, IndexError):
            names[-1] += " (not applicable)"
    outcome, detail, result = replay(folder, timeout)
    if outcome.startswith("ran"):
        right, track = judge_track(result, truth)
        outcome += ", track right" if right else ", track wrong"
        detail = track
    if is_finding(outcome):
        kept = findings_folder / folder.name
        shutil.rmtree(kept, ignore_errors=True)
        shutil.move(str(folder), str(kept))
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return index, names, outcome, detail


def is_finding(outcome):
    return outcome.startswith(("signal", "exit", "hang")) or outcome == "ran quietly, track wrong"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?")
    parser.add_argument("--replay")
    parser.add_argument("--variants", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--duration", type=float, default=5.0)
    parser.add_argument("--timeout", type=float)
    arguments = parser.parse_args()
    if arguments.replay:
        replay_worker(arguments.replay)
        return 0
    build = pathlib.Path(arguments.build).resolve()
    os.environ["PYTHONPATH"] = str(build / "python")
    findings_folder = build / "dataset-findings"
    findings_folder.mkdir(exist_ok=True)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="quillmere-mutations-") as directory:
        work = pathlib.Path(directory)
        base = work / "base"
        subprocess.run([str(build / "tests/support/simulate_dataset"), str(base),
                        "--duration", str(arguments.duration), "--seed", str(arguments.seed)],
                       check=True, capture_output=True)
        _, _, truth = demo.read_dataset(str(base))
        base_started = time.monotonic()
        outcome, detail, result = replay(base, arguments.timeout or 3600)
        base_seconds = time.monotonic() - base_started
        if outcome != "ran quietly" or not judge_track(result, truth)[0]:
            track = judge_track(result, truth)[1] if result and "tracking" in result else ""
            print(f"the undamaged dataset does not replay right: {outcome} {track}\n{detail}")
            return 1
        timeout = arguments.timeout or max(60.0, 20.0 * base_seconds)
        print(f"undamaged dataset: {arguments.duration} s, replayed in {base_seconds:.1f} s, "
              f"{judge_track(result, truth)[1]}; hang timeout {timeout:.0f} s", flush=True)
        outcomes = collections.Counter()
        findings = []
        messages = collections.Counter()
        runs = collections.defaultdict(list)  # ran to the end: what was damaged, and the track
        with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
            futures = [pool.submit(run_variant, base, i, arguments.seed, work, timeout, truth,
                                   findings_folder)
                       for i in range(arguments.variants)]
            for future in concurrent.futures.as_completed(futures):
                index, names, outcome, detail = future.result()
                outcomes[outcome] += 1
                if is_finding(outcome):
                    findings.append((index, names, outcome, detail))
                elif outcome == "exception":
                    messages[detail[:120]] += 1
                else:
                    runs[outcome].append(f"{index}: {', '.join(names)}: {detail}")
    cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"{arguments.variants} variants in {time.monotonic() - started:.0f} s wall, "
          f"{cpu.ru_utime + cpu.ru_stime:.0f} s CPU, {arguments.jobs} at a time")
    for outcome, count in sorted(outcomes.items()):
        print(f"{count:5d}  {outcome}")
    print("exceptions:")
    for message, count in messages.most_common():
        print(f"{count:5d}  {message}")
    for outcome, lines in sorted(runs.items()):
        print(f"{outcome}:")
        for line in sorted(lines, key=lambda line: int(line.split(":")[0])):
            print(f"       {line}")
    for index, names, outcome, detail in sorted(findings):
        print(f"finding: variant {index} ({', '.join(names)}): {outcome}, kept in "
              f"{findings_folder / f'variant{index:04d}'}\n{detail}")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
