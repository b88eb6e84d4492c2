"""quillmere.depthai.Pipeline and Hooks: the device graph each configuration builds on the depthai
stand-in, the frame-decimation program, and the binding's constructors and properties."""

import gc

import pytest

import depthai as dai
import quillmere_test_support as support
from quillmere.depthai import Configuration, Hooks, Pipeline

import oak_fixtures

S = dai.CameraBoardSocket


def label(node):
    kind = type(node).__name__
    if kind == "MonoCamera":
        return {S.CAM_B: "mono:left", S.CAM_C: "mono:right"}[node.setting("setBoardSocket")[0]]
    if kind in ("XLinkOut", "XLinkIn"):
        stream = node.setting("setStreamName")[0].replace("quillmere_", "", 1)
        return ("xout:" if kind == "XLinkOut" else "xin:") + stream
    if kind == "Script":
        fed = [target.node for output, target in node._pipeline.links if output.node is node]
        return "script:" + label(fed[0]).split(":")[1]
    return {"IMU": "imu", "ColorCamera": "color", "StereoDepth": "stereo",
            "FeatureTracker": "tracker", "ImageManip": "manip"}[kind]


def graph(pipeline):
    """(node labels in creation order, links "from -> to", streams) of a depthai pipeline; an
    XLink output's one input is named by the node alone."""
    def port(p):
        return label(p.node) if type(p.node).__name__ == "XLinkOut" else f"{label(p.node)}.{p.name}"
    links = {f"{port(output)} -> {port(target)}" for output, target in pipeline.links}
    streams = {name.replace("quillmere_", "", 1)
               for name in list(pipeline.outputStreams) + list(pipeline.inputStreams)}
    return [label(node) for node in pipeline.nodes], links, streams


def build(**configuration):
    pipeline = dai.Pipeline()
    Pipeline(pipeline, Configuration(**configuration))
    return graph(pipeline)


IMU = ["imu", "xout:imu"]
IMU_LINK = {"imu.out -> xout:imu"}
STEREO_IN = {"mono:left.out -> stereo.left", "mono:right.out -> stereo.right"}
TRACKER_OUT = {"tracker.outputFeatures -> xout:trackedFeatures"}
SCRIPTS = {"script:primaryScript.outputs[out] -> xout:primaryScript",
           "script:secondaryScript.outputs[out] -> xout:secondaryScript"}

GRAPHS = {
    "defaults": (
        {},
        IMU + ["stereo", "mono:left", "mono:right", "tracker", "xout:trackedFeatures",
               "xout:depth"],
        IMU_LINK | STEREO_IN | TRACKER_OUT | {"stereo.rectifiedLeft -> tracker.inputImage",
                                              "stereo.depth -> xout:depth"},
        {"imu", "trackedFeatures", "depth"}),
    "slam": (
        {"useSlam": True},
        IMU + ["stereo", "mono:left", "mono:right", "tracker", "xout:trackedFeatures",
               "script:primaryScript", "xout:primaryScript", "script:secondaryScript",
               "xout:secondaryScript", "xout:depth"],
        IMU_LINK | STEREO_IN | TRACKER_OUT | SCRIPTS | {
            "stereo.rectifiedLeft -> tracker.inputImage",
            "stereo.rectifiedLeft -> script:primaryScript.inputs[in]",
            "stereo.rectifiedRight -> script:secondaryScript.inputs[in]",
            "stereo.depth -> xout:depth"},
        {"imu", "trackedFeatures", "depth", "primaryScript", "secondaryScript"}),
    "stereo without tracker": (
        {"useFeatureTracker": False},
        IMU + ["stereo", "mono:left", "mono:right", "xout:primary", "xout:secondary"],
        IMU_LINK | STEREO_IN | {"stereo.rectifiedLeft -> xout:primary",
                                "stereo.rectifiedRight -> xout:secondary"},
        {"imu", "primary", "secondary"}),
    "stereo grey and depth": (
        {"useFeatureTracker": False, "useGrayDepth": True},
        IMU + ["stereo", "mono:left", "mono:right", "xout:primary", "xout:depth"],
        IMU_LINK | STEREO_IN | {"stereo.rectifiedLeft -> xout:primary",
                                "stereo.depth -> xout:depth"},
        {"imu", "primary", "depth"}),
    "mono tracker": (
        {"useStereo": False},
        IMU + ["mono:right", "xout:primary", "tracker", "xout:trackedFeatures"],
        IMU_LINK | TRACKER_OUT | {"mono:right.out -> tracker.inputImage",
                                  "tracker.passthroughInputImage -> xout:primary"},
        {"imu", "trackedFeatures", "primary"}),
    "mono colour tracker": (
        {"useStereo": False, "useColor": True},
        IMU + ["color", "xout:primary", "tracker", "xout:trackedFeatures", "manip"],
        IMU_LINK | TRACKER_OUT | {"color.preview -> manip.inputImage",
                                  "manip.out -> tracker.inputImage",
                                  "tracker.passthroughInputImage -> xout:primary"},
        {"imu", "trackedFeatures", "primary"}),
    "stereo unrectified": (
        {"forceUnrectified": True, "useFeatureTracker": False},
        IMU + ["mono:left", "mono:right", "xout:primary", "xout:secondary"],
        IMU_LINK | {"mono:left.out -> xout:primary", "mono:right.out -> xout:secondary"},
        {"imu", "primary", "secondary"}),
    "mono rectified with SLAM": (
        {"useStereo": False, "forceRectified": True, "useSlam": True},
        IMU + ["stereo", "mono:left", "mono:right", "xout:primary", "tracker",
               "xout:trackedFeatures", "script:primaryScript", "xout:primaryScript",
               "script:secondaryScript", "xout:secondaryScript"],
        IMU_LINK | STEREO_IN | TRACKER_OUT | SCRIPTS | {
            "stereo.rectifiedRight -> tracker.inputImage",
            "stereo.rectifiedRight -> script:primaryScript.inputs[in]",
            "stereo.rectifiedLeft -> script:secondaryScript.inputs[in]",
            "tracker.passthroughInputImage -> xout:primary"},
        {"imu", "primary", "trackedFeatures", "primaryScript", "secondaryScript"}),
    "mono rectified and unrectified": (
        {"useStereo": False, "forceRectified": True, "forceUnrectified": True,
         "useFeatureTracker": False},
        IMU + ["mono:right", "xout:primary"],
        IMU_LINK | {"mono:right.out -> xout:primary"},
        {"imu", "primary"}),
    "auto exposure": (
        {"useFeatureTracker": False, "useVioAutoExposure": True},
        IMU + ["stereo", "mono:left", "mono:right", "xout:primary", "xout:secondary",
               "xin:control"],
        IMU_LINK | STEREO_IN | {"stereo.rectifiedLeft -> xout:primary",
                                "stereo.rectifiedRight -> xout:secondary",
                                "xin:control.out -> mono:right.inputControl",
                                "xin:control.out -> mono:left.inputControl"},
        {"imu", "primary", "secondary", "control"}),
    # Nothing but the IMU, whatever else is asked; a bad resolution is never looked up.
    "cameras off": (
        {"disableCameras": True, "useVioAutoExposure": True, "inputResolution": "720p"},
        IMU, IMU_LINK, {"imu"}),
}


@pytest.mark.parametrize("name", GRAPHS)
def test_each_configuration_builds_its_graph(name):
    configuration, nodes, links, streams = GRAPHS[name]
    assert build(**configuration) == (nodes, links, streams)


@pytest.mark.parametrize("configuration, message, nodes", [
    # Checked before anything is made.
    ({"forceUnrectified": True}, "this combination of useStereo, useFeatureTracker, useColor and "
     "force(Un)Rectified is not supported", []),
    # The resolution is looked up after the IMU and stereo nodes were made.
    ({"inputResolution": "720p"}, "invalid or unsupported mono input resolution 720p",
     IMU + ["stereo"]),
    ({"useColor": True, "useFeatureTracker": False},
     "RGBD is currently not supported without feature tracker", IMU + ["stereo"]),
    ({"useSlam": True, "keyframeCandidateEveryNthFrame": 0},
     "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.", []),
])
def test_refused_configurations_fail_in_order(configuration, message, nodes):
    pipeline = dai.Pipeline()
    with pytest.raises(RuntimeError) as error:
        Pipeline(pipeline, Configuration(**configuration))
    assert str(error.value) == "Quillmere SDK:  error: " + message
    assert graph(pipeline)[0] == nodes


def node(pipeline, kind):
    return next(n for n in pipeline.nodes if type(n).__name__ == kind)


def test_nodes_get_their_settings():
    pipeline = dai.Pipeline()
    Pipeline(pipeline, Configuration(useSlam=True, keyframeCandidateEveryNthFrame=4,
                                     extendedDisparity=True, inputResolution="800p"))
    imu = node(pipeline, "IMU")
    assert imu.settings == [
        ("enableIMUSensor", (dai.IMUSensor.ACCELEROMETER_RAW, 500)),
        ("enableIMUSensor", (dai.IMUSensor.GYROSCOPE_RAW, 400)),
        ("setBatchReportThreshold", (8,)), ("setMaxBatchReports", (15,))]
    stereo = node(pipeline, "StereoDepth")
    assert stereo.settings == [
        ("setLeftRightCheck", (True,)), ("setSubpixel", (False,)),
        ("setDepthAlign", (dai.RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT,)),
        ("setExtendedDisparity", (True,)), ("setRectification", (True,))]
    assert [n.setting("setResolution") for n in pipeline.nodes
            if type(n).__name__ == "MonoCamera"] == [
        (dai.MonoCameraProperties.SensorResolution.THE_800_P,)] * 2
    assert node(pipeline, "FeatureTracker").setting("setHardwareResources") == (2, 2)
    scripts = [n.setting("setScript")[0] for n in pipeline.nodes if isinstance(n, dai.node.Script)]
    assert scripts == [decimation_program(4)] * 2

    unbatched = dai.Pipeline()
    Pipeline(unbatched, Configuration(useStereo=False, forceRectified=True, fastImu=True))
    assert node(unbatched, "IMU").settings[2:] == [
        ("setBatchReportThreshold", (0,)), ("setMaxBatchReports", (0,))]
    # Rectification only: no depth filtering or checks.
    stereo = node(unbatched, "StereoDepth")
    assert stereo.initialConfig.settings == [
        ("setConfidenceThreshold", (200,)),
        ("setMedianFilter", (dai.StereoDepthProperties.MedianFilter.MEDIAN_OFF,))]
    assert stereo.settings[:3] == [("setRectifyEdgeFillColor", (0,)),
                                   ("setLeftRightCheck", (False,)), ("setSubpixel", (False,))]
    assert node(unbatched, "XLinkOut").setting("setMetadataOnly") is None
    primary = [n for n in unbatched.nodes if label(n) == "xout:primary"][0]
    assert primary.setting("setMetadataOnly") == (True,)

    color = dai.Pipeline()
    Pipeline(color, Configuration(useStereo=False, useColor=True))
    assert node(color, "ColorCamera").settings == [
        ("setBoardSocket", (S.CAM_A,)),
        ("setResolution", (dai.ColorCameraProperties.SensorResolution.THE_1080_P,)),
        ("setColorOrder", (dai.ColorCameraProperties.ColorOrder.RGB,)),
        ("setPreviewSize", (640, 360))]
    assert node(color, "ImageManip").initialConfig.settings == [
        ("setFrameType", (dai.ImgFrame.Type.GRAY8,))]


def test_deprecated_and_ineffective_settings_warn(capfd):
    Pipeline(dai.Pipeline(), Configuration(imuFrequencyHz=200, useVioAutoExposure=True))
    assert capfd.readouterr().err == (
        "Quillmere SDK: WARN: ignored deprecated configuration.imuFrequencyHz. Use "
        "accFrequencyHz and gyroFrequencyHz instead\n"
        "Quillmere SDK: WARN: useVioAutoExposure doesn't work with useFeatureTracker && "
        "useSlam=False\n")


def decimation_program(n):
    return (
        "counter = 0\n"
        "emptyFrame = ImgFrame(0)\n"
        "while True:\n"
        "    frame = node.io['in'].get()\n"
        f"    if counter % {n} == 0: node.io['out'].send(frame)\n"
        "    else:\n"
        "        emptyFrame.setSequenceNum(frame.getSequenceNum())\n"
        "        s = getattr(emptyFrame, 'setTimestampDevice', None)\n"
        "        if callable(s): s(frame.getTimestampDevice())\n"
        "        else: emptyFrame.setTimestamp(frame.getTimestampDevice())\n"
        "        node.io['out'].send(emptyFrame)\n"
        "    counter = counter + 1\n")


class _End(Exception):
    pass


def run_program(program, frames):
    """What the program sends for `frames`: (sequence number, time, width) per message."""
    inbox = list(frames)
    sent = []

    class Port:
        def get(self):
            if not inbox:
                raise _End()
            return inbox.pop(0)

        def send(self, message):
            sent.append((message.getSequenceNum(),
                         message.getTimestampDevice().total_seconds(), message.getWidth()))

    try:
        exec(program, {"node": type("Node", (), {"io": {"in": Port(), "out": Port()}}),
                       "ImgFrame": dai.ImgFrame})
    except _End:
        pass
    return sent


@pytest.mark.parametrize("n, whole", [(3, [True, False, False, True, False]), (1, [True] * 5)])
def test_decimation_forwards_every_nth_frame_and_placeholders_between(n, whole):
    frames = [oak_fixtures.frame(10 + k, 0.5 * k, 4, 2) for k in range(5)]
    assert run_program(decimation_program(n), frames) == [
        (10 + k, 0.5 * k, 4 if w else 0) for k, w in enumerate(whole)]


def test_overloads_build_the_same_pipeline():
    def made(*arguments, **keywords):
        pipeline = dai.Pipeline()
        wrapped = Pipeline(pipeline, *arguments, **keywords)
        return graph(pipeline), wrapped.quillmereConfigurationYAML

    assert made() == made(Configuration())
    assert made(useSlam=True) == made(Configuration(useSlam=True))
    assert made(useSlam=True) != made()


def test_a_mapper_callback_switches_slam_on():
    def made(*arguments):
        pipeline = dai.Pipeline()
        wrapped = Pipeline(pipeline, *arguments)
        return graph(pipeline), wrapped.quillmereConfigurationYAML

    assert made(Configuration(), None) == made(Configuration())
    assert made(Configuration(), lambda output: None) == made(Configuration(useSlam=True))
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Pipeline(dai.Pipeline(), Configuration(), 5)


def test_keyword_constructor_refuses_unknown_names_before_making_anything():
    pipeline = dai.Pipeline()
    with pytest.raises(AttributeError, match="useSlamm"):
        Pipeline(pipeline, useSlamm=True)
    assert pipeline.nodes == []
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Pipeline(pipeline, None)


def test_node_properties_hand_out_the_nodes():
    pipeline = Pipeline(dai.Pipeline())
    assert pipeline.imu is pipeline.imu
    assert type(pipeline.imu).__name__ == "IMU"
    assert pipeline.monoPrimary is pipeline.monoLeft
    assert pipeline.monoSecondary is pipeline.monoRight
    assert pipeline.xoutLeft is None and pipeline.color is None
    replacement = object()
    pipeline.color = replacement
    assert pipeline.color is replacement
    pipeline.color = None
    assert pipeline.color is None

    mono = Pipeline(dai.Pipeline(), useStereo=False, useFeatureTracker=False)
    assert mono.monoPrimary is mono.monoRight and mono.monoSecondary is None
    assert mono.xoutRight is not None and mono.xoutLeft is None


def test_imu_to_camera_left_is_a_copied_matrix():
    pipeline = Pipeline(dai.Pipeline())
    assert pipeline.imuToCameraLeft == [[0.0] * 4] * 4
    identity = [[int(r == c) for c in range(4)] for r in range(4)]
    pipeline.imuToCameraLeft = identity
    rows = pipeline.imuToCameraLeft
    assert rows == identity and all(type(v) is float for row in rows for v in row)
    rows[0][0] = 5.0
    assert pipeline.imuToCameraLeft[0][0] == 1.0
    with pytest.raises(TypeError):
        pipeline.imuToCameraLeft = identity[:3]
    assert pipeline.imuToCameraLeft == identity


def test_hooks_start_empty_and_keep_their_pipeline_alive():
    with pytest.raises(TypeError, match="No constructor defined!"):
        Hooks()
    hooks = Pipeline(dai.Pipeline()).hooks
    gc.collect()
    with pytest.raises(TypeError, match="^Unable to convert function return value to a Python "
                                        "type! The signature was\n\t"):
        hooks.depth
    hook = print
    hooks.depth = hook
    assert hooks.depth is hook
    with pytest.raises(AttributeError):
        Pipeline(dai.Pipeline()).hooks = hooks


def test_assigning_a_stream_handle_makes_sessions_read_it():
    daiPipeline = dai.Pipeline()
    pipeline = Pipeline(daiPipeline, useStereo=False)
    assert pipeline.xoutDepth is None
    device = dai.Device(daiPipeline, oak_fixtures.calibration())
    with support.startStubSession(pipeline, device):
        pass
    pipeline.xoutDepth = None
    assert pipeline.xoutDepth is None
    # The device has no depth stream: the session's attempt to open it is what fails.
    with pytest.raises(RuntimeError, match="quillmere_depth"):
        support.startStubSession(pipeline, device)
