"""The simulated walk as dataset folders (IMU lines, frame lines and one PNG sequence a camera)
and as a session's input."""

import json

from png_files import write_png
from quillmere import Vector3d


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


def feed(session, world, frame_count, on_frame=None, mono_image=None):
    """IMU samples and frames in time order, as a device delivers them: stereo frames, or mono
    frames made from the first camera's gray image by `mono_image`. Returns the frame times."""
    imu = world.imuSamples()
    next_sample = 0
    times = []
    for k in range(frame_count):
        time = world.frameTime(k)
        while next_sample < len(imu) and imu[next_sample, 0] <= time:
            t, gx, gy, gz, ax, ay, az = imu[next_sample]
            session.addGyro(t, Vector3d(gx, gy, gz))
            session.addAcc(t, Vector3d(ax, ay, az))
            next_sample += 1
        if mono_image:
            session.addMonoFrame(mono_image(world.image(k, 0)), k, time)
        else:
            session.addStereoFrame(world.image(k, 0), world.image(k, 1), k, time)
        times.append(time)
        if on_frame:
            on_frame(k)
    return times
