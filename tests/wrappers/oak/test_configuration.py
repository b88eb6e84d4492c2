"""quillmere.depthai.Configuration: attributes, conversions, keyword forms, documentation."""

import os
import subprocess
import sys

import pytest

import quillmere
from quillmere.depthai import Configuration

DEFAULTS = {
    "useStereo": True,
    "useSlam": False,
    "useGrayDepth": False,
    "mapSavePath": "",
    "mapLoadPath": "",
    "useVioAutoExposure": False,
    "aprilTagPath": "",
    "useFeatureTracker": True,
    "fastVio": False,
    "forceRectified": False,
    "forceUnrectified": False,
    "useColor": False,
    "meshRectification": False,
    "depthScaleCorrection": False,
    "extendedDisparity": False,
    "fastImu": False,
    "useReaderThread": True,
    "imuFrequencyHz": 0,
    "accFrequencyHz": 500,
    "gyroFrequencyHz": 400,
    "keyframeCandidateEveryNthFrame": 6,
    "ensureSufficientUsbSpeed": True,
    "silenceUsbWarnings": False,
    "monoQueueSize": 8,
    "depthQueueSize": 20,
    "imuQueueSize": 50,
    "inputResolution": "400p",
    "recordingFolder": "",
    "recordingOnly": False,
    "disableCameras": False,
    "imuToGnss": None,
    "internalParameters": {},
}


def test_as_dict_holds_every_attribute_in_order_with_its_default():
    values = Configuration().asDict()
    assert list(values) == list(DEFAULTS)
    assert values == DEFAULTS
    for name, value in values.items():
        assert type(value) is type(DEFAULTS[name]), name


def test_keyword_constructor_sets_the_named_attributes_only():
    configuration = Configuration(useSlam=True, keyframeCandidateEveryNthFrame=3)
    assert configuration.asDict() == dict(DEFAULTS, useSlam=True,
                                          keyframeCandidateEveryNthFrame=3)
    with pytest.raises(AttributeError, match="useSlamm"):
        Configuration(useSlamm=True)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Configuration(True)


def test_update_stops_at_the_first_failing_keyword_keeping_earlier_ones():
    configuration = Configuration()
    with pytest.raises(AttributeError):
        configuration.update(useSlam=True, unknown=1, fastVio=True)
    assert configuration.useSlam is True
    assert configuration.fastVio is False
    with pytest.raises(TypeError):
        configuration.update(monoQueueSize=4, imuQueueSize=-1, depthQueueSize=4)
    assert (configuration.monoQueueSize, configuration.imuQueueSize,
            configuration.depthQueueSize) == (4, 50, 20)
    configuration.update()
    assert configuration.monoQueueSize == 4


@pytest.mark.parametrize("name, value", [
    ("accFrequencyHz", -1),  # frequencies and queue sizes are unsigned
    ("accFrequencyHz", 1.5),
    ("monoQueueSize", 2 ** 32),
    ("keyframeCandidateEveryNthFrame", 2 ** 31),
    ("useSlam", "yes"),
    ("inputResolution", 800),
    ("imuToGnss", (1, 2, 3)),
])
def test_refused_values_raise_and_leave_the_field(name, value):
    configuration = Configuration()
    with pytest.raises(TypeError):
        setattr(configuration, name, value)
    assert getattr(configuration, name) == DEFAULTS[name]


@pytest.mark.parametrize("name, value, stored", [
    ("keyframeCandidateEveryNthFrame", -1, -1),
    ("gyroFrequencyHz", 2 ** 32 - 1, 2 ** 32 - 1),
    ("useSlam", 1, True),
    ("useStereo", None, False),
    ("inputResolution", b"800p", "800p"),
    ("mapSavePath", bytearray(b"/m.bin"), "/m.bin"),
])
def test_accepted_values_are_converted(name, value, stored):
    configuration = Configuration()
    setattr(configuration, name, value)
    assert getattr(configuration, name) == stored


def test_undeclared_attributes_and_methods_cannot_be_assigned():
    configuration = Configuration()
    with pytest.raises(AttributeError):
        configuration.useStereoo = False
    with pytest.raises(AttributeError):
        configuration.asDict = None


def test_internal_parameters_are_texts_and_copied_on_read():
    configuration = Configuration()
    configuration.internalParameters = {"maxTracks": 50, "useSlam": True, b"raw": "x", "f": 0.5}
    assert configuration.internalParameters == {
        "f": "0.5", "maxTracks": "50", "raw": "x", "useSlam": "True"}
    read = configuration.internalParameters
    read["maxTracks"] = "1"
    assert configuration.internalParameters["maxTracks"] == "50"

    # A later assignment replaces the whole map.
    configuration.internalParameters = {"a": "b"}
    assert configuration.internalParameters == {"a": "b"}


def test_internal_parameters_refuse_keys_that_are_no_texts():
    configuration = Configuration()
    configuration.internalParameters = {"old": "1"}
    with pytest.raises(RuntimeError, match="^the configuration key 2 is of type int; keys are "
                                           "parameter names, given as str$"):
        configuration.internalParameters = {"a": 1, 2: "b", "c": 3}
    # Emptied first, filled up to the bad key.
    assert configuration.internalParameters == {"a": "1"}
    with pytest.raises(TypeError):
        configuration.internalParameters = [("a", "1")]
    assert configuration.internalParameters == {"a": "1"}


def test_imu_to_gnss_shares_the_assigned_vector():
    configuration = Configuration()
    offset = quillmere.Vector3d(0.1, 0.2, 0.3)
    configuration.imuToGnss = offset
    assert configuration.imuToGnss is offset
    offset.x = 1.5
    assert configuration.imuToGnss.x == 1.5
    configuration.imuToGnss.z = -2.0
    assert offset.z == -2.0
    configuration.imuToGnss = None
    assert configuration.imuToGnss is None


def test_as_dict_round_trips_through_the_keyword_constructor():
    original = Configuration(useSlam=True, mapSavePath="/maps/a.bin", accFrequencyHz=250,
                             keyframeCandidateEveryNthFrame=-2, imuToGnss=quillmere.Vector3d(),
                             internalParameters={"maxTracks": 60})
    copy = Configuration(**original.asDict())
    assert copy.asDict() == original.asDict()
    assert copy.imuToGnss is original.imuToGnss


def test_module_layout():
    assert quillmere.depthai.__doc__ is None
    assert quillmere.depthai.__name__ == "quillmere.depthai"
    assert Configuration.__module__ == "quillmere.depthai"
    assert Configuration.__qualname__ == "Configuration"
    assert [name for name in vars(quillmere.depthai) if not name.startswith("__")] == [
        "Configuration", "Hooks", "Pipeline", "Session"]
    subprocess.run([sys.executable, "-c", "import quillmere.depthai"], check=True)


APRIL_TAG_DOC = ("Path to .json file with AprilTag information. AprilTag detection is enabled "
                 "when not empty. For the file format see: "
                 "README.md#apriltag-description-file. Note: sets useSlam=true")

PROPERTY_DOCS = {
    "useStereo": "Use stereo vision. Set to false for monocular mode (i.e., using one camera "
                 "only).",
    "useSlam": "Enable the SLAM module",
    "useGrayDepth": "Use one gray frame and depth for tracking",
    "mapSavePath": "Output filename. Supported outputs types: .ply, .csv and .pcd (point cloud), "
                   "and .bin (Quillmere SLAM map).",
    "mapLoadPath": "Load existing SLAM map (.bin format required)",
    "useVioAutoExposure": "Enable Quillmere auto exposure which optimizes exposure parameters "
                          "for VIO performance (BETA)",
    "aprilTagPath": APRIL_TAG_DOC,
    "useFeatureTracker": "Use Movidius VPU-accelelerated feature tracking",
    "fastVio": "Use more light-weight VIO settings",
    "forceRectified": "",
    "useColor": "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.",
    "meshRectification": "DEPRECATED",
    "depthScaleCorrection": "DEPRECATED",
    "extendedDisparity": "Use DepthAI extended disparity mode",
    "useReaderThread": "DEPRECATED",
    "imuFrequencyHz": "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead",
    "accFrequencyHz": "",
    "keyframeCandidateEveryNthFrame":
        "When ``useSlam = True``, ``useFeatureTracker = True`` and "
        "``keyframeCandidateEveryNthFrame > 0``, a mono gray image is captured every N frames "
        "for SLAM.",
    "recordingOnly": "Disables VIO and only records session when recordingFolder is set.",
    "disableCameras": "Disables cameras + VIO, only useful for recording.",
    "imuToGnss": "",
    "internalParameters": "Internal SDK parameters (key-value pairs converted to "
                          "string-string). Not safe for unsanitized user input",
}


def test_docstrings():
    assert Configuration.__doc__ == "Plugin and Quillmere VIO SDK configuration variables."
    for name, doc in PROPERTY_DOCS.items():
        assert vars(Configuration)[name].__doc__ == doc, name
    assert Configuration.update.__doc__ == (
        "update(self: object, **kwargs) -> None\n\nUpdate the contents of this object with "
        "kwargs corresponding to a subset of the member names\n")
    assert Configuration.asDict.__doc__ == (
        "asDict(self: object) -> dict\n\nDictionary representation of this configuration.\n")
    assert Configuration.__init__.__doc__ == (
        "__init__(*args, **kwargs)\nOverloaded function.\n\n"
        "1. __init__(self: quillmere.depthai.Configuration) -> None\n\n"
        "2. __init__(self: quillmere.depthai.Configuration, **kwargs) -> None\n")


@pytest.mark.parametrize("name, getter, setter", [
    ("useStereo", "bool", "bool"),
    ("accFrequencyHz", "int", "int"),
    ("inputResolution", "str", "str"),
    ("imuToGnss", "quillmere.Vector3d", "quillmere.Vector3d"),
    ("internalParameters", "Dict[str, str]", "dict"),
])
def test_property_signatures(name, getter, setter):
    prop = vars(Configuration)[name]
    assert prop.fget.__doc__.startswith(
        f"(self: quillmere.depthai.Configuration) -> {getter}\n")
    assert prop.fset.__doc__.startswith(
        f"(self: quillmere.depthai.Configuration, arg0: {setter}) -> None\n")


def test_importing_quillmere_leaves_depthai_unimported():
    stand_in = os.path.dirname(os.path.abspath(__file__))
    # With the stand-in first on the path, any import of depthai would find it.
    script = (
        "import sys\n"
        f"sys.path.insert(0, {stand_in!r})\n"
        "import quillmere, quillmere.depthai\n"
        "quillmere.depthai.Configuration(useSlam=True).asDict()\n"
        "assert 'depthai' not in sys.modules, 'quillmere imported depthai'\n"
        "import depthai\n"
        "assert depthai.IS_QUILLMERE_STAND_IN and depthai.__file__.startswith(sys.path[0])\n")
    subprocess.run([sys.executable, "-c", script], check=True,
                   env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
