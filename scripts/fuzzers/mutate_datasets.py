"""Replays damaged copies of a simulated dataset, each in a process of its own, and sorts the
outcomes: ran to the end, ended with a clear exception, or (each a finding) ended by a signal or
hung. Run by scripts/fuzz --datasets; needs a normal build for the module and the dataset writer.

  mutate_datasets.py BUILD_FOLDER [--variants N] [--seed N] [--jobs N] [--duration SECONDS]
  mutate_datasets.py --replay FOLDER    (one replay, as a worker)
"""

import argparse
import collections
import concurrent.futures
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile

# A replay of a few seconds of data takes seconds; one that takes this long is hung.
TIMEOUT_SECONDS = 180


def replay_worker(folder):
    """Replays `folder` as fast as possible and prints one JSON line with the outcome."""
    import quillmere
    outputs = []

    def keep(output):
        outputs.append(output.status == quillmere.TrackingStatus.TRACKING)

    result = {"outcome": "ran", "outputs": 0, "tracking": 0}
    try:
        replay = quillmere.Replay(folder, configuration={"useStereo": False})
        replay.setOutputCallback(keep)
        replay.setPlaybackSpeed(-1.0)
        try:
            replay.runReplay()
        finally:
            replay.close()
    except RuntimeError as error:
        result = {"outcome": "exception", "message": str(error)[:200]}
    result["outputs"] = len(outputs)
    result["tracking"] = sum(outputs)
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


def run_variant(base, index, seed, work):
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
    try:
        completed = subprocess.run([sys.executable, __file__, "--replay", str(folder)],
                                   capture_output=True, text=True, timeout=TIMEOUT_SECONDS,
                                   errors="replace")
    except subprocess.TimeoutExpired:
        return index, names, "hang", ""
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if completed.returncode < 0:
        return index, names, f"signal {-completed.returncode}", completed.stderr[-2000:]
    if completed.returncode != 0:
        return index, names, f"exit {completed.returncode}", completed.stderr[-2000:]
    result = json.loads(completed.stdout.strip().splitlines()[-1])
    warned = "WARN" in completed.stderr
    outcome = result["outcome"]
    if outcome == "ran":
        outcome = "ran, warned" if warned else "ran, no warning"
    return index, names, outcome, result.get("message", "") or f"{result['tracking']} tracking"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?")
    parser.add_argument("--replay")
    parser.add_argument("--variants", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--duration", type=float, default=8.0)
    arguments = parser.parse_args()
    if arguments.replay:
        replay_worker(arguments.replay)
        return 0
    build = pathlib.Path(arguments.build).resolve()
    os.environ["PYTHONPATH"] = str(build / "python")
    sys.path.insert(0, str(build / "python"))
    with tempfile.TemporaryDirectory(prefix="quillmere-mutations-") as directory:
        work = pathlib.Path(directory)
        base = work / "base"
        subprocess.run([str(build / "tests/support/simulate_dataset"), str(base), "--mono",
                        "--duration", str(arguments.duration), "--seed", str(arguments.seed)],
                       check=True, capture_output=True)
        outcomes = collections.Counter()
        findings = []
        quiet = []  # ran to the end without a warning: what was damaged, and how it tracked
        messages = collections.Counter()
        with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
            futures = [pool.submit(run_variant, base, i, arguments.seed, work)
                       for i in range(arguments.variants)]
            for future in concurrent.futures.as_completed(futures):
                index, names, outcome, detail = future.result()
                outcomes[outcome] += 1
                if outcome.startswith(("signal", "hang", "exit")):
                    findings.append((index, names, outcome, detail))
                elif outcome == "exception":
                    messages[detail[:100]] += 1
                elif outcome == "ran, no warning":
                    quiet.append(f"{', '.join(names)}: {detail}")
    for outcome, count in sorted(outcomes.items()):
        print(f"{count:5d}  {outcome}")
    print("exceptions:")
    for message, count in messages.most_common():
        print(f"{count:5d}  {message}")
    print("ran without a warning:")
    for line in sorted(quiet):
        print(f"       {line}")
    for index, names, outcome, detail in sorted(findings):
        print(f"finding: variant {index} ({', '.join(names)}): {outcome}\n{detail}")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
