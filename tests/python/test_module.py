"""Module layout: names and their order, class identities, docstrings, signatures, entry check."""

import glob
import inspect
import os
import shutil
import subprocess
import sys

import pytest

import quillmere
import quillmere_test_support as support

# Registration order. Signatures name a class by its Python name only when it was registered
# before the member, so the order is part of the interface.
REGISTERED = [
    "TrackingStatus",
    "ColorFormat",
    "Vector3d",
    "Vector3f",
    "Quaternion",
    "Pose",
    "WgsCoordinates",
    "GnssVioOutput",
    "Camera",
    "CameraPose",
    "VioOutput",
    "Bitmap",
    "Frame",
]
# Everything else the module may hold, in its place after the classes above.
LATER = ["Replay", "mapping", "depthai"]


def test_module_holds_the_classes_in_registration_order_and_no_functions():
    assert quillmere.__doc__ is None
    public = [name for name in vars(quillmere) if not name.startswith("__")]
    # Nothing beyond the layout (no session class, no helper), and nothing out of order.
    assert public == [name for name in REGISTERED + LATER if name in public]
    assert set(REGISTERED) <= set(public)
    for name in public:
        value = getattr(quillmere, name)
        assert inspect.isclass(value) or inspect.ismodule(value), name
    # Enumerators live on their enumeration only.
    assert not hasattr(quillmere, "TRACKING")
    assert not hasattr(quillmere, "GRAY16")


def test_classes_are_named_after_the_module():
    for name in REGISTERED:
        cls = getattr(quillmere, name)
        assert cls.__module__ == "quillmere", name
        assert cls.__qualname__ == name


CLASS_DOCS = {
    "Vector3d": "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. "
    "Each property is a ``float``.",
    "Vector3f": "Vector in R^3. Single precision.",
    "Quaternion": "Quaternion representation of a rotation. Hamilton convention. Each property "
    "is a ``float``.",
    "Pose": "Represents the pose (position & orientation) of a device at a given time. This "
    "typically corresponds the pose of the IMU (configurable). See :class:`.CameraPose` for "
    "exact poses of the cameras. ",
    "GnssVioOutput": "GNSS-VIO output",
    "Camera": "Represents the intrinsic parameters of a particular camera. If the input image "
    "is distorted, the camera and projection matrices correspond to the undistorted / rectified "
    "image. ",
    "CameraPose": "Represents the pose (position & orientation) and other parameters of a "
    "particular camera.",
    "VioOutput": "Main output structure",
    "Bitmap": "Represents a grayscale or RGB bitmap",
    "Frame": "A camera frame with a pose",
}


def test_class_docstrings():
    for name, doc in CLASS_DOCS.items():
        assert getattr(quillmere, name).__doc__ == doc, name
    assert quillmere.WgsCoordinates.__doc__
    assert quillmere.TrackingStatus.__doc__ == (
        "Members:\n\n  INIT\n\n  TRACKING\n\n  LOST_TRACKING")
    assert quillmere.ColorFormat.__doc__ == (
        "Members:\n\n  NONE\n\n  GRAY\n\n  RGB\n\n  RGBA\n\n  GRAY16")


# Members in registration order with their full method docs: the rendered signature, then the
# docstring. getEnuCameraPose is registered before CameraPose, hence its native return type.
METHOD_DOCS = [
    ("Pose", "asMatrix", "asMatrix(self: quillmere.Pose) -> numpy.ndarray\n\n"
     "4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates\n"),
    ("Pose", "fromMatrix",
     "fromMatrix(self: float, arg0: List[List[float[4]][4]]) -> quillmere.Pose\n\n"
     "Create a pose from a timestamp and 4x4 local-to-world matrix\n"),
    ("GnssVioOutput", "getEnuCameraPose",
     "getEnuCameraPose(self: quillmere.GnssVioOutput, arg0: int, arg1: quillmere.WgsCoordinates)"
     " -> quillmere::CameraPose\n\n"
     "Get the global pose of a particular camera. The \"world\" coordinate system of the camera "
     "pose is an East-North-Up system, whose origin is at the given WGS84 coordinates.\n"),
    ("Camera", "getIntrinsicMatrix",
     "getIntrinsicMatrix(self: quillmere.Camera) -> numpy.ndarray\n\n"
     "3x3 intrinsic camera matrix (OpenCV convention, undistorted).\n"),
    ("Camera", "getProjectionMatrixOpenGL",
     "getProjectionMatrixOpenGL(self: quillmere.Camera, arg0: float, arg1: float) -> "
     "numpy.ndarray\n\n4x4 projection matrix for OpenGL (undistorted)\n"),
    ("CameraPose", "getWorldToCameraMatrix",
     "getWorldToCameraMatrix(self: quillmere.CameraPose) -> numpy.ndarray\n\n"
     "4x4 homogeneous world-to-camera matrix\n"),
    ("CameraPose", "getCameraToWorldMatrix",
     "getCameraToWorldMatrix(self: quillmere.CameraPose) -> numpy.ndarray\n\n"
     "4x4 homogeneous camera-to-world matrix\n"),
    ("CameraPose", "getPosition",
     "getPosition(self: quillmere.CameraPose) -> quillmere.Vector3d\n\n"
     ":class:`.Vector3d` position of the camera\n"),
    ("VioOutput", "getCameraPose",
     "getCameraPose(self: quillmere.VioOutput, arg0: int) -> quillmere.CameraPose\n\n"
     ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. "
     "Index 0 corresponds to the *primary* camera and index 1 the *secondary* camera. \n"),
    ("VioOutput", "asJson", "asJson(self: quillmere.VioOutput) -> str\n\n"
     "a JSON representation of this object\n"),
    ("Bitmap", "toArray", "toArray(self: quillmere.Bitmap) -> numpy.ndarray\n\n"
     "Returns array representation of the bitmap\n"),
    ("Bitmap", "getWidth", "getWidth(self: quillmere.Bitmap) -> int\n\n``int`` bitmap width\n"),
    ("Bitmap", "getHeight",
     "getHeight(self: quillmere.Bitmap) -> int\n\n``int`` bitmap height\n"),
    ("Bitmap", "getColorFormat",
     "getColorFormat(self: quillmere.Bitmap) -> quillmere.ColorFormat\n\n:class:`.ColorFormat`\n"),
    ("Vector3d", "__init__", "__init__(*args, **kwargs)\nOverloaded function.\n\n"
     "1. __init__(self: quillmere.Vector3d) -> None\n\n"
     "2. __init__(self: quillmere.Vector3d, arg0: float, arg1: float, arg2: float) -> None\n"),
    ("Vector3f", "__init__", "__init__(*args, **kwargs)\nOverloaded function.\n\n"
     "1. __init__(self: quillmere.Vector3f) -> None\n\n"
     "2. __init__(self: quillmere.Vector3f, arg0: float, arg1: float, arg2: float) -> None\n"),
    ("WgsCoordinates", "__init__", "__init__(self: quillmere.WgsCoordinates) -> None\n"),
    ("TrackingStatus", "__init__", "__init__(self: quillmere.TrackingStatus, value: int) -> None\n"),
]


def test_method_signatures_and_docstrings():
    for class_name, member, doc in METHOD_DOCS:
        assert getattr(getattr(quillmere, class_name), member).__doc__ == doc, (class_name, member)


def test_replay_help_names_its_types_and_the_configuration_keys():
    for member in vars(quillmere.Replay).values():
        assert "::" not in (getattr(member, "__doc__", None) or ""), member
    doc = quillmere.Replay.__doc__
    assert doc.startswith("Replay previously recorded data\n")
    # One key of each kind, with its type and default.
    for line in ["  maxTracks: int = 200\n", "  useSlam: bool = false\n",
                 "  targetFrameWidth: list of int = [-1]\n", "  mapSavePath: str = \"\"\n",
                 "  scoreVisualUpdateTracks: NONE|LENGTH|WEIGHT_ONLY = LENGTH\n"]:
        assert line in doc, line


# Property docstrings; properties registered without one have an empty docstring.
PROPERTY_DOCS = [
    ("Vector3d", "x", ""),
    ("Vector3f", "z", ""),
    ("Quaternion", "w", ""),
    ("WgsCoordinates", "latitude", ""),
    ("Pose", "time", "``float`` timestamp in seconds, synchronized with device monotonic time "
     "(not host)"),
    ("Pose", "position", ":class:`.Vector3d` position of the IMU / camera"),
    ("Pose", "orientation", ":class:`.Quaternion` orientation of the IMU / camera, local-to-world"),
    ("GnssVioOutput", "coordinates", "current :class:`.WgsCoordinates`"),
    ("GnssVioOutput", "orientation", "current :class:`.Quaternion`"),
    ("GnssVioOutput", "velocity", "current :class:`.Vector3d`"),
    ("GnssVioOutput", "enuPositionCovariance", "enu position uncertainty, 3x3 covariance matrix"),
    ("GnssVioOutput", "velocityCovariance", "velocity uncertainty, 3x3 covariance matrix"),
    ("CameraPose", "pose", "latest :class:`.Pose`"),
    ("CameraPose", "camera", ":class:`.Camera`: camera parameteres"),
    ("VioOutput", "status", "current :class:`.TrackingStatus`"),
    ("VioOutput", "pose", "latest :class:`.Pose`"),
    ("VioOutput", "positionCovariance", "position uncertainty, 3x3 covariance matrix"),
    ("VioOutput", "velocityCovariance", "velocity uncertainty, 3x3 covariance matrix"),
    ("VioOutput", "velocity", "current velocity (:class:`.Vector3d`)"),
    ("VioOutput", "angularVelocity", "angular velocity vector in SI units (:class:`.Vector3d`)"),
    ("VioOutput", "poseTrail", "trail of smoothed historical poses (list of :class:`.Pose` "
     "objects)"),
    ("VioOutput", "tag", "input tag from ``addTrigger``. Set to 0 for other outputs."),
    ("VioOutput", "globalPose", "Global pose, only returned if GNSS information is provided via "
     ":class:`.Session`.addGnss(...)"),
    ("Frame", "index", "Camera index"),
    ("Frame", "cameraPose", ":class:`.CameraPose` corresponding this camera"),
    ("Frame", "image", ":class:`.Bitmap` that will contain bitmap image if it's available"),
]


def test_property_docstrings():
    for class_name, member, doc in PROPERTY_DOCS:
        prop = vars(getattr(quillmere, class_name))[member]
        assert isinstance(prop, property), (class_name, member)
        assert prop.__doc__ == doc, (class_name, member)


def test_members_of_each_output_class():
    expected = {
        "GnssVioOutput": ["coordinates", "orientation", "velocity", "enuPositionCovariance",
                          "velocityCovariance", "getEnuCameraPose"],
        "Camera": ["getIntrinsicMatrix", "getProjectionMatrixOpenGL"],
        "CameraPose": ["pose", "camera", "getWorldToCameraMatrix", "getCameraToWorldMatrix",
                       "getPosition"],
        "VioOutput": ["status", "pose", "positionCovariance", "velocityCovariance", "velocity",
                      "angularVelocity", "poseTrail", "tag", "globalPose", "getCameraPose",
                      "asJson"],
        "Bitmap": ["toArray", "getWidth", "getHeight", "getColorFormat"],
        "Frame": ["index", "cameraPose", "image"],
    }
    for name, members in expected.items():
        declared = [key for key in vars(getattr(quillmere, name)) if not key.startswith("_")]
        assert declared == members, name


def test_classes_without_constructor_refuse_to_be_called():
    for name in ["Quaternion", "Pose", "GnssVioOutput", "Camera", "CameraPose", "VioOutput",
                 "Bitmap", "Frame"]:
        with pytest.raises(TypeError) as error:
            getattr(quillmere, name)()
        assert str(error.value) == f"quillmere.{name}: No constructor defined!"


def test_undeclared_attributes_cannot_be_assigned():
    with pytest.raises(AttributeError):
        quillmere.Vector3d().w = 1.0
    with pytest.raises(AttributeError):
        quillmere.WgsCoordinates().height = 1.0


@pytest.mark.parametrize("compiled, running, accepted", [
    ("3.8", "3.8.10 (default, Nov 22 2023, 10:22:35) \n[GCC 9.4.0]", True),
    ("3.8", "3.8", True),
    ("3.8", "3.9.1 (main)", False),
    ("3.8", "3.80.0", False),
    ("3.8", "3.7.16", False),
    ("3.11", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", True),
    ("3.11", "3.1.5", False),
    ("3.11", "3.110", False),
    ("3.11", "", False),
])
def test_interpreter_version_check(compiled, running, accepted):
    assert support.interpreterVersionMatches(compiled, running) == accepted


def _other_series_interpreter():
    """An interpreter of another series that runs, from PATH or installed by pyenv."""
    own = f"{sys.version_info.major}.{sys.version_info.minor}"
    candidates = sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")))
    candidates += [shutil.which(f"python3.{minor}") for minor in range(6, 14)]
    for candidate in filter(None, candidates):
        result = subprocess.run(
            [candidate, "-c", "import sys; print(*sys.version_info[:2], sep='.')"],
            capture_output=True, text=True)
        if result.returncode == 0 and result.stdout.strip() != own:
            return candidate
    return None


def test_import_under_another_interpreter_series_fails_with_the_mismatch(tmp_path):
    interpreter = _other_series_interpreter()
    if interpreter is None:
        pytest.skip("no interpreter of another series on PATH")
    # The plain name lets any interpreter series find the file.
    shutil.copy(quillmere.__file__, tmp_path / "quillmere.so")
    environment = dict(os.environ, PYTHONPATH=str(tmp_path))
    version = subprocess.run([interpreter, "-c", "import sys; print(sys.version, end='')"],
                             capture_output=True, text=True, env=environment, check=True).stdout
    result = subprocess.run([interpreter, "-c", "import quillmere"], capture_output=True,
                            text=True, env=environment)
    assert result.returncode != 0
    compiled = f"{sys.version_info.major}.{sys.version_info.minor}"
    assert (f"ImportError: Python version mismatch: module was compiled for Python {compiled}, "
            f"but the interpreter version is incompatible: {version}.") in result.stderr
