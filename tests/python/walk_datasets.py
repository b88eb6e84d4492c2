"""Dataset folders of the simulated walk: IMU lines, frame lines and one PNG sequence a camera."""

import json

from png_files import write_png


def write_walk_dataset(folder, world, cameras):
    """Writes the recording of `world` for cameras 0 .. cameras-1 into `folder`, lines in time
    order."""
    (folder / "calibration.json").write_text(world.calibrationJson())
    for camera in range(cameras):
        (folder / f"frames{camera + 1}").mkdir()
    lines = [{"version": "1.0.0"}]
    imu = world.imuSamples()
    next_sample = 0
    for k in range(world.frameCount()):
        time = world.frameTime(k)
        while next_sample < len(imu) and imu[next_sample, 0] <= time:
            t, gx, gy, gz, ax, ay, az = imu[next_sample]
            lines.append({"sensor": {"type": "gyroscope", "values": [gx, gy, gz]}, "time": t})
            lines.append({"sensor": {"type": "accelerometer", "values": [ax, ay, az]}, "time": t})
            next_sample += 1
        for camera in range(cameras):
            write_png(folder / f"frames{camera + 1}" / f"{k:08d}.png", world.image(k, camera))
        lines.append({"frames": [{"cameraInd": c, "colorFormat": "gray"} for c in range(cameras)],
                      "number": k, "time": time})
    (folder / "data.jsonl").write_text(
        "".join(json.dumps(line, sort_keys=True, separators=(",", ":")) + "\n"
                for line in lines))
    return folder
