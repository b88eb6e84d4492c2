"""VioOutput, GnssVioOutput, Camera, CameraPose and Frame over native records, and Python
callbacks called from a native delivery thread."""

import gc
import sys
import threading

import numpy as np
import pytest

import quillmere
from quillmere import TrackingStatus
import quillmere_test_support as support

# The support module's output: pose (1, 2, 3) at 1.5 s, unrotated; camera 0 sits 0.25 m along x
# with intrinsics fx 400, fy 410, cx 320, cy 240.
POSITION_COVARIANCE = [[1, 2, 3], [11, 12, 13], [21, 22, 23]]


def test_output_fields():
    output = support.makeOutput()
    assert output.status == TrackingStatus.TRACKING
    assert isinstance(output.status, TrackingStatus)
    assert output.pose.time == 1.5
    assert (output.pose.position.x, output.pose.position.y, output.pose.position.z) == (1, 2, 3)
    assert (output.velocity.x, output.velocity.y, output.velocity.z) == (0.5, -0.5, 0.25)
    assert output.angularVelocity.z == 0.1
    assert output.tag == 7
    assert output.globalPose is None


def test_covariances_are_new_row_first_arrays():
    output = support.makeOutput()
    first = output.positionCovariance
    assert (first.dtype, first.shape) == (np.float64, (3, 3))
    np.testing.assert_array_equal(first, POSITION_COVARIANCE)
    np.testing.assert_array_equal(output.velocityCovariance, -np.array(POSITION_COVARIANCE))
    first[0, 0] = 99.0
    second = output.positionCovariance
    assert second is not first
    assert second[0, 0] == 1.0


def test_record_properties_are_references_that_keep_the_output_alive():
    output = support.makeOutput()
    pose = output.pose
    pose.position.x = 4.0
    assert output.pose.position.x == 4.0
    del output
    gc.collect()
    position = pose.position
    del pose
    gc.collect()
    assert position.x == 4.0 and position.y == 2.0


def test_pose_trail_is_a_new_list_of_references():
    output = support.makeOutput(trailLength=3)
    trail = output.poseTrail
    assert [pose.time for pose in trail] == [0.0, 1.0, 2.0]
    assert output.poseTrail is not trail
    trail[1].time = 10.0
    assert output.poseTrail[1].time == 10.0
    last = trail[2]
    del output, trail
    gc.collect()
    assert last.position.x == 2.0
    assert support.makeOutput(trailLength=0).poseTrail == []


@pytest.mark.parametrize("name", ["status", "pose", "positionCovariance", "velocity", "tag",
                                  "poseTrail", "globalPose"])
def test_output_properties_are_read_only(name):
    output = support.makeOutput()
    with pytest.raises(AttributeError):
        setattr(output, name, getattr(output, name))


def test_camera_poses_are_new_objects_sharing_the_camera():
    output = support.makeOutput()
    a = output.getCameraPose(0)
    b = output.getCameraPose(0)
    assert a is not b
    a.pose.position.x = 100.0
    assert b.pose.position.x == 1.25
    camera_a = a.camera
    assert b.camera is camera_a  # one native camera, one Python object while it lives
    position = b.getPosition()
    assert isinstance(position, quillmere.Vector3d)
    assert (position.x, position.y, position.z) == (1.25, 2.0, 3.0)


def test_camera_pose_errors():
    output = support.makeOutput()
    with pytest.raises(IndexError):
        output.getCameraPose(1)
    with pytest.raises(IndexError):
        output.getCameraPose(-1)
    with pytest.raises(TypeError):
        output.getCameraPose(0.0)


def test_camera_pose_matrices():
    camera_pose = support.makeOutput().getCameraPose(0)
    to_world = camera_pose.getCameraToWorldMatrix()
    to_camera = camera_pose.getWorldToCameraMatrix()
    for matrix in (to_world, to_camera):
        assert (matrix.dtype, matrix.shape) == (np.float64, (4, 4))
    np.testing.assert_array_equal(to_world[:3, 3], [1.25, 2.0, 3.0])
    np.testing.assert_allclose(to_camera @ to_world, np.eye(4), atol=1e-12)


def test_camera_matrices():
    camera = support.makeOutput().getCameraPose(0).camera
    intrinsics = camera.getIntrinsicMatrix()
    assert intrinsics.dtype == np.float64
    np.testing.assert_array_equal(intrinsics, [[400, 0, 320], [0, 410, 240], [0, 0, 1]])
    projection = camera.getProjectionMatrixOpenGL(0.1, 100.0)
    assert (projection.dtype, projection.shape) == (np.float64, (4, 4))
    # The clip distances pass through single precision.
    np.testing.assert_array_equal(
        projection, support.nativeProjection(camera, float(np.float32(0.1)), 100.0))
    assert not np.array_equal(projection, support.nativeProjection(camera, 0.1, 100.0))


def test_as_json_decodes_utf8():
    assert support.makeOutput(json='{"name":"\u00e5"}').asJson() == '{"name":"\u00e5"}'
    with pytest.raises(UnicodeDecodeError):
        support.makeOutput(json=b"\xff\xfe").asJson()


def test_gnss_output():
    gnss = support.makeOutput(withGnss=True).globalPose
    assert isinstance(gnss, quillmere.GnssVioOutput)
    covariance = gnss.enuPositionCovariance
    assert covariance == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]
    assert gnss.velocityCovariance == [[-v for v in row] for row in covariance]
    assert gnss.enuPositionCovariance is not covariance
    assert (gnss.velocity.x, gnss.velocity.y, gnss.velocity.z) == (0.5, -0.5, 0.25)
    assert gnss.orientation.w == 1.0
    coordinates = gnss.coordinates
    assert coordinates.latitude == pytest.approx(60.0, abs=1e-3)
    assert coordinates.longitude == pytest.approx(25.0, abs=1e-3)
    assert coordinates.altitude == pytest.approx(13.0)


def test_gnss_camera_pose_while_the_output_lives():
    output = support.makeOutput(withGnss=True)
    gnss = output.globalPose
    camera_pose = gnss.getEnuCameraPose(0, gnss.coordinates)
    assert isinstance(camera_pose, quillmere.CameraPose)
    position = camera_pose.pose.position
    assert (position.x, position.y, position.z) == pytest.approx((0.25, 0.0, 0.0), abs=1e-6)
    assert camera_pose.pose.time == 1.5
    with pytest.raises(IndexError):
        gnss.getEnuCameraPose(3, gnss.coordinates)
    with pytest.raises(TypeError):
        gnss.getEnuCameraPose(0, None)


def test_gnss_camera_pose_after_the_output_is_gone_raises():
    gnss = support.makeOutput(withGnss=True).globalPose
    gc.collect()
    with pytest.raises(RuntimeError, match="has been released"):
        gnss.getEnuCameraPose(0, quillmere.WgsCoordinates())
    # What the GNSS output holds itself stays readable.
    assert gnss.coordinates.latitude == pytest.approx(60.0, abs=1e-3)


def test_frame():
    frame = support.makeFrame(withImage=True)
    assert frame.index == 1
    assert frame.cameraPose.pose.time == 2.0
    assert frame.cameraPose.pose.position.y == 1.0
    assert isinstance(frame.image, quillmere.Bitmap)
    assert frame.image.toArray().shape == (3, 4)
    assert support.makeFrame(withImage=False).image is None
    with pytest.raises(AttributeError):
        frame.index = 2


class Recorder:
    """An output callback that fails on chosen calls and records the rest with their thread."""

    def __init__(self, failing_calls):
        self.failing_calls = failing_calls
        self.calls = 0
        self.tags = []
        self.json = []
        self.threads = set()

    def __call__(self, output):
        self.calls += 1
        self.threads.add(threading.get_ident())
        if self.calls in self.failing_calls:
            raise ValueError(f"call {self.calls} fails")
        self.tags.append(output.tag)
        self.json.append(output.asJson())  # calling back into the module holds the lock


def test_callbacks_run_on_the_delivery_thread():
    recorder = Recorder(failing_calls=set())
    outputs = [support.makeOutput(json=f'{{"i":{i}}}') for i in range(3)]
    assert support.deliverOnOutputThread(recorder, outputs) == 3
    assert recorder.tags == [7, 7, 7]
    assert recorder.json == ['{"i":0}', '{"i":1}', '{"i":2}']
    assert recorder.threads and threading.get_ident() not in recorder.threads


def test_a_raising_callback_is_reported_and_delivery_goes_on(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(
        (report.exc_type, str(report.exc_value), report.object)))
    recorder = Recorder(failing_calls={1, 3})
    outputs = [support.makeOutput(json=str(i)) for i in range(4)]
    assert support.deliverOnOutputThread(recorder, outputs) == 4
    assert recorder.json == ["1", "3"]
    assert reported == [(ValueError, "call 1 fails", "output callback"),
                        (ValueError, "call 3 fails", "output callback")]


def test_a_callback_whose_argument_cannot_be_converted_is_reported(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_type))
    # A callable that takes no argument fails when called with the output.
    assert support.deliverOnOutputThread(lambda: None, [support.makeOutput()]) == 1
    assert reported == [TypeError]
