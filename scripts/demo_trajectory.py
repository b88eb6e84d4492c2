"""The demo's look at trajectories: the estimate aligned onto the ground truth in yaw and
translation, its error (in all, across the ground and in height), the CSV file of the outputs and
the plots from above and of the height over time.

Rows are (time, x, y, z, qw, qx, qy, qz, status) as the session gives them; ground truth rows are
(time, x, y, z) in time order."""

import bisect
import collections
import csv
import math

# Below this many metres of path an error in per cent of the path says nothing.
SHORTEST_PATH_FOR_SHARE = 1.0

# The error of the outputs within the ground truth's time span after the yaw and translation that
# fit them best: RMSE and largest distance (m), how many were matched, every row's aligned
# position, and the RMSE across the ground and in height (m).
Fit = collections.namedtuple("Fit", "rmse worst matched aligned horizontal vertical")


def path_length(points):
    return sum(math.dist(a, b) for a, b in zip(points, points[1:]))


def share_of_path(error, length):
    """" (0.21 %)": the error in per cent of the path; empty for a path too short to say."""
    return f" ({100 * error / length:.2f} %)" if length >= SHORTEST_PATH_FOR_SHARE else ""


def tracking_rows(rows):
    return [row for row in rows if row[8] == "TRACKING"]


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


def fit(rows, truth):
    """The `Fit` of `rows` onto `truth`; None when fewer than two fall within the truth's time
    span."""
    estimate, reference = paired_positions(rows, truth)
    if len(estimate) < 2:
        return None
    yaw, translation = align_yaw_translation(estimate, reference)
    aligned = [apply(yaw, translation, p) for p in estimate]
    errors = [math.dist(a, g) for a, g in zip(aligned, reference)]
    across = [math.dist(a[:2], g[:2]) for a, g in zip(aligned, reference)]
    rms = lambda values: math.sqrt(sum(v * v for v in values) / len(values))
    return Fit(rmse=rms(errors), worst=max(errors), matched=len(errors),
               aligned=[apply(yaw, translation, row[1:4]) for row in rows],
               horizontal=rms(across), vertical=rms([a[2] - g[2] for a, g in zip(aligned, reference)]))


def trajectory_error(rows, truth):
    """ATE after 4-DoF alignment: (rmse, max, matched count, aligned estimate) or None when
    fewer than two outputs fall within the ground truth's time span."""
    found = fit(rows, truth)
    return None if found is None else tuple(found[:4])


def localisation(rows, truth, key_frame_rows, figures, first):
    """How soon the replay on the loaded map gave its first pose in the map (seconds after its
    first data), and its error from then on in the map's frame (RMSE, max): the yaw and
    translation that take the saved map's key frames onto the truth; None for what cannot be
    told. `truth` is (the first walk's truth, this replay's truth)."""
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


def write_csv(path, rows):
    with open(path, "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["time", "x", "y", "z", "qw", "qx", "qy", "qz", "status"])
        for row in rows:
            writer.writerow([f"{row[0]:.6f}"] + [f"{v:.6f}" for v in row[1:8]] + [row[8]])


def write_plot(path, rows, truth, found, title, first):
    """The estimate over the ground truth from above (x, y) and its height over time since
    `first`, the data's first time; aligned in yaw and translation when `found` (a `Fit`) is
    given, as the session gave it otherwise."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    estimate = found.aligned if found is not None else [row[1:4] for row in rows]
    label = "estimate (aligned in yaw and translation)" if found is not None else "estimate"
    figure, (above, height) = plt.subplots(1, 2, figsize=(15, 7),
                                           gridspec_kw={"width_ratios": [1, 1.2]})
    lines = []
    if truth:
        lines.append(([row[1:4] for row in truth], [row[0] for row in truth], "0.4", 1.5,
                      "ground truth"))
    lines.append((estimate, [row[0] for row in rows], "tab:blue", 1.0, label))
    for points, times, color, width, name in lines:
        above.plot([p[0] for p in points], [p[1] for p in points], color=color, linewidth=width,
                   label=name)
        # Laps over the same ground overlap; the ends tell where the run began and stopped.
        above.plot(*points[0][:2], marker="o", markersize=8, color=color, linestyle="none")
        above.plot(*points[-1][:2], marker="s", markersize=8, color=color, linestyle="none")
        height.plot([t - first for t in times], [p[2] for p in points], color=color,
                    linewidth=width, label=name)
    above.plot([], [], marker="o", color="black", linestyle="none", label="start")
    above.plot([], [], marker="s", color="black", linestyle="none", label="end")
    above.set_aspect("equal", adjustable="datalim")
    above.set(xlabel="x [m]", ylabel="y [m]", title="from above")
    height.set(xlabel="time since the first data [s]", ylabel="height z [m]",
               title="height over time")
    for axes in (above, height):
        axes.grid(True, linewidth=0.3)
        axes.legend(loc="best", fontsize="small")
    figure.suptitle(title)
    figure.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(figure)
