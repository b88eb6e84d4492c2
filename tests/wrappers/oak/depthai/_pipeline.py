"""The pipeline and its nodes. Each node keeps its setter calls; the pipeline keeps the nodes and
the links between their ports. Node paths are the kind and the creation index: "XLinkOut3"."""

import types

from ._log import log_methods, logged


def _setter(name):
    def record(self, *args):
        self.settings.append((name, args))
    return logged(name, record)


class _Configurable:
    """Something whose setter calls are recorded in `settings`, in order."""

    def __init__(self, path):
        self._path = path
        self.settings = []

    def __repr__(self):
        return self._path

    def setting(self, name):
        """The arguments of the last call of setter `name`, or None."""
        found = [args for setter, args in self.settings if setter == name]
        return found[-1] if found else None


def _config(name, setters):
    return type(name, (_Configurable,), {setter: _setter(setter) for setter in setters})


class _Port:
    def __init__(self, node, name):
        self._path = f"{node._path}.{name}"
        self.node = node
        self.name = name

    def __repr__(self):
        return self._path


class Input(_Port):
    """A node input port."""


@log_methods
class Output(_Port):
    """A node output port; link() connects it to an input port."""

    def link(self, target):
        self.node._pipeline.links.append((self, target))


class Node(_Configurable):
    _outputs = ()
    _inputs = ()
    _configs = {}

    def __init__(self, pipeline, index):
        super().__init__(f"{type(self).__name__}{index}")
        self._pipeline = pipeline
        for name in self._outputs:
            setattr(self, name, Output(self, name))
        for name in self._inputs:
            setattr(self, name, Input(self, name))
        for name, config in self._configs.items():
            setattr(self, name, config(f"{self._path}.{name}"))


def _node(kind, outputs=(), inputs=(), setters=(), configs=()):
    namespace = {setter: _setter(setter) for setter in setters}
    namespace.update(_outputs=outputs, _inputs=inputs,
                     _configs={name: _config(name, config_setters)
                               for name, config_setters in configs})
    return type(kind, (Node,), namespace)


IMU = _node("IMU", outputs=("out",),
            setters=("enableIMUSensor", "setBatchReportThreshold", "setMaxBatchReports"))
MonoCamera = _node("MonoCamera", outputs=("out",), inputs=("inputControl",),
                   setters=("setBoardSocket", "setResolution"))
ColorCamera = _node("ColorCamera", outputs=("isp", "video", "preview"), inputs=("inputControl",),
                    setters=("setBoardSocket", "setResolution", "setColorOrder",
                             "setPreviewSize"),
                    configs=[("initialControl", ())])
ImageManip = _node("ImageManip", outputs=("out",), inputs=("inputImage",),
                   configs=[("initialConfig", ("setFrameType",))])
StereoDepth = _node("StereoDepth", inputs=("left", "right"),
                    outputs=("syncedLeft", "syncedRight", "depth", "rectifiedLeft",
                             "rectifiedRight"),
                    setters=("setRectifyEdgeFillColor", "setLeftRightCheck", "setSubpixel",
                             "setDepthAlign", "setExtendedDisparity", "setRectification"),
                    configs=[("initialConfig", ("setConfidenceThreshold", "setMedianFilter"))])
FeatureTracker = _node("FeatureTracker", inputs=("inputImage",),
                       outputs=("passthroughInputImage", "outputFeatures"),
                       setters=("setHardwareResources",))
XLinkOut = _node("XLinkOut", inputs=("input",), setters=("setStreamName", "setMetadataOnly"))
XLinkIn = _node("XLinkIn", outputs=("out",), setters=("setStreamName",))


@log_methods
class ScriptIo:
    """A Script node's `inputs` or `outputs`: ports made on first use of their name."""

    def __init__(self, node, name, port):
        self._path = f"{node._path}.{name}"
        self._node = node
        self._name = name
        self._port = port
        self.ports = {}

    def __getitem__(self, name):
        if name not in self.ports:
            port = self._port(self._node, f"{self._name}[{name}]")
            port.key = name  # the name the node's program uses
            self.ports[name] = port
        return self.ports[name]


class Script(_node("Script", setters=("setScript",))):
    def __init__(self, pipeline, index):
        super().__init__(pipeline, index)
        self.inputs = ScriptIo(self, "inputs", Input)
        self.outputs = ScriptIo(self, "outputs", Output)


node = types.SimpleNamespace(Script=Script)


def _creates(kind):
    def create(self):
        return self._add(kind)
    return create


@log_methods
class Pipeline:
    def __init__(self):
        self._path = "pipeline"
        self.nodes = []
        self.links = []  # (Output, Input) in link order

    createIMU = _creates(IMU)
    createMonoCamera = _creates(MonoCamera)
    createColorCamera = _creates(ColorCamera)
    createImageManip = _creates(ImageManip)
    createStereoDepth = _creates(StereoDepth)
    createFeatureTracker = _creates(FeatureTracker)
    createXLinkOut = _creates(XLinkOut)
    createXLinkIn = _creates(XLinkIn)

    def create(self, kind):
        return self._add(kind)

    def _add(self, kind):
        created = kind(self, len(self.nodes))
        self.nodes.append(created)
        return created

    def _streams(self, kind):
        return {n.setting("setStreamName")[0]: n for n in self.nodes
                if isinstance(n, kind) and n.setting("setStreamName") is not None}

    @property
    def outputStreams(self):
        """Stream name to XLinkOut node: what a device sends to the host."""
        return self._streams(XLinkOut)

    @property
    def inputStreams(self):
        """Stream name to XLinkIn node: what the host sends to the device."""
        return self._streams(XLinkIn)
