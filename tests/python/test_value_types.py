"""Vectors, quaternions, poses, WGS84 coordinates and the two enumerations."""

import copy
import math
import pickle

import numpy as np
import pytest

import quillmere
from quillmere import ColorFormat, Pose, TrackingStatus, Vector3d, Vector3f

IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
HALF_SQRT2 = math.sqrt(0.5)
# A quarter turn about z (x goes to y) and a translation: catches a transposed matrix, a w-last
# quaternion and a translation read from the wrong row.
QUARTER_TURN = [[0, -1, 0, 1.5], [1, 0, 0, -2.0], [0, 0, 1, 3.0], [0, 0, 0, 1]]


def test_vector_constructors():
    v = Vector3d()
    assert (v.x, v.y, v.z) == (0.0, 0.0, 0.0)
    v = Vector3d(1, 2, 3)
    assert (v.x, v.y, v.z) == (1.0, 2.0, 3.0)
    assert isinstance(v.x, float)
    with pytest.raises(TypeError):
        Vector3d(x=1, y=2, z=3)
    with pytest.raises(TypeError) as error:
        Vector3d("1", 2, 3)
    assert str(error.value) == (
        "__init__(): incompatible constructor arguments. The following argument types are "
        "supported:\n"
        "    1. quillmere.Vector3d()\n"
        "    2. quillmere.Vector3d(arg0: float, arg1: float, arg2: float)\n"
        "\n"
        "Invoked with: '1', 2, 3")


def test_vector3f_stores_single_precision():
    v = Vector3f(0.1, 0.2, 0.3)
    assert v.x == 0.10000000149011612
    v.y = 0.1
    assert v.y == 0.10000000149011612
    v = Vector3d()
    v.x = 0.1
    assert v.x == 0.1


def test_vectors_compare_by_identity():
    a = Vector3d(1, 2, 3)
    assert a != Vector3d(1, 2, 3)
    assert a == a


def test_wgs_coordinates_are_read_write():
    c = quillmere.WgsCoordinates()
    assert (c.latitude, c.longitude, c.altitude) == (0.0, 0.0, 0.0)
    c.latitude, c.longitude, c.altitude = 60.5, 24.9, 12.0
    assert (c.latitude, c.longitude, c.altitude) == (60.5, 24.9, 12.0)
    with pytest.raises(TypeError):
        c.latitude = "north"


@pytest.mark.parametrize("matrix", [IDENTITY, np.eye(4), tuple(tuple(row) for row in IDENTITY)],
                         ids=["list", "numpy", "tuple"])
def test_pose_from_identity_matrix(matrix):
    pose = Pose.fromMatrix(0.5, matrix)
    assert pose.time == 0.5
    assert (pose.position.x, pose.position.y, pose.position.z) == (0.0, 0.0, 0.0)
    q = pose.orientation
    assert (q.w, q.x, q.y, q.z) == pytest.approx((1.0, 0.0, 0.0, 0.0))
    result = pose.asMatrix()
    assert result.dtype == np.float64 and result.shape == (4, 4)
    np.testing.assert_array_equal(result, np.eye(4))


def test_pose_matrix_round_trip_keeps_rows_and_quaternion_order():
    pose = Pose.fromMatrix(2.0, QUARTER_TURN)
    assert (pose.position.x, pose.position.y, pose.position.z) == (1.5, -2.0, 3.0)
    q = pose.orientation
    assert (abs(q.w), q.x, q.y, abs(q.z)) == pytest.approx((HALF_SQRT2, 0.0, 0.0, HALF_SQRT2))
    assert q.w * q.z > 0  # x to y is a positive turn about z
    np.testing.assert_allclose(pose.asMatrix(), QUARTER_TURN, atol=1e-12)


@pytest.mark.parametrize("matrix", [
    np.eye(3),
    [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]],
    [[1, 0, 0, 0], [0, 1, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
    [[1, 0, 0, 0, 0], [0, 1, 0, 0, 0], [0, 0, 1, 0, 0], [0, 0, 0, 1, 0]],
    "1234",
], ids=["3x3", "three rows", "ragged", "4x5", "text"])
def test_pose_from_matrix_refuses_other_shapes(matrix):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Pose.fromMatrix(0.0, matrix)


def test_pose_from_matrix_is_not_a_static_method():
    pose = Pose.fromMatrix(0.0, IDENTITY)
    with pytest.raises(TypeError):
        pose.fromMatrix(0.0, IDENTITY)


def test_pose_as_matrix_is_a_copy():
    pose = Pose.fromMatrix(1.0, QUARTER_TURN)
    matrix = pose.asMatrix()
    matrix[0, 3] = 100.0
    assert pose.position.x == 1.5
    assert pose.asMatrix() is not matrix


def test_pose_fields_are_references_and_assignments_copy():
    pose = Pose.fromMatrix(1.0, IDENTITY)
    position = pose.position
    position.x = 5.0
    assert pose.position.x == 5.0
    pose.orientation.z = 0.25
    assert pose.orientation.z == 0.25

    # The reference keeps the pose alive.
    del pose
    position.y = 7.0
    assert (position.x, position.y) == (5.0, 7.0)

    pose = Pose.fromMatrix(1.0, IDENTITY)
    given = Vector3d(1, 2, 3)
    pose.position = given
    given.x = 10.0
    assert pose.position.x == 1.0
    pose.time = 3.25
    assert pose.time == 3.25
    with pytest.raises(TypeError):
        pose.position = None
    with pytest.raises(TypeError):
        pose.orientation = None
    with pytest.raises(TypeError):
        pose.orientation = Vector3d()


def test_enumerations_are_not_integers():
    assert (TrackingStatus.TRACKING == 1) is False
    assert (TrackingStatus.TRACKING != 1) is True
    assert (TrackingStatus.TRACKING == ColorFormat.GRAY) is False
    assert int(TrackingStatus.TRACKING) == 1
    assert TrackingStatus.TRACKING.value == 1
    assert TrackingStatus(1) == TrackingStatus.TRACKING
    assert TrackingStatus(value=2) == TrackingStatus.LOST_TRACKING
    assert hash(TrackingStatus.LOST_TRACKING) == 2
    assert [1, 2, 3][ColorFormat.GRAY] == 2  # __index__


@pytest.mark.parametrize("value, name", [
    (TrackingStatus(5), "???"),
    (ColorFormat(5), "???"),
    (ColorFormat(8), "???"),
    (ColorFormat(7), "GRAY16"),
    (TrackingStatus(0), "INIT"),
])
def test_enumeration_names(value, name):
    assert value.name == name


def test_enumeration_text_forms_and_members():
    assert str(ColorFormat.RGBA) == "ColorFormat.RGBA"
    assert repr(ColorFormat.RGBA) == "<ColorFormat.RGBA: 3>"
    assert repr(TrackingStatus.TRACKING) == "<TrackingStatus.TRACKING: 1>"
    assert list(ColorFormat.__members__) == ["NONE", "GRAY", "RGB", "RGBA", "GRAY16"]
    assert list(TrackingStatus.__members__) == ["INIT", "TRACKING", "LOST_TRACKING"]
    assert ColorFormat.GRAY16 == ColorFormat(7)


def test_enumerations_pickle_and_copy_by_value():
    for value in [TrackingStatus.LOST_TRACKING, ColorFormat.GRAY16, ColorFormat(8)]:
        assert pickle.loads(pickle.dumps(value)) == value
        assert copy.copy(value) == value


@pytest.mark.parametrize("argument", [1.0, 2**31, -(2**31) - 1, "1"])
def test_enumeration_values_must_be_32_bit_integers(argument):
    with pytest.raises(TypeError):
        TrackingStatus(argument)
