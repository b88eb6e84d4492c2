"""Enumerations: each member is one object with `name` and `value`, compared by identity."""


class Member:
    __slots__ = ("name", "value", "_enumeration")

    def __init__(self, enumeration, name, value):
        self._enumeration = enumeration
        self.name = name
        self.value = value

    def __repr__(self):
        return f"<{self._enumeration}.{self.name}: {self.value}>"


def enumeration(qualname, *names):
    """A class holding one Member per name, valued 0, 1, 2... in the order given."""
    cls = type(qualname.rsplit(".", 1)[-1], (), {"__qualname__": qualname})
    for value, name in enumerate(names):
        setattr(cls, name, Member(qualname, name, value))
    return cls


CameraBoardSocket = enumeration("CameraBoardSocket", "CAM_A", "CAM_B", "CAM_C", "CAM_D", "CAM_E")
# Values rise with speed.
UsbSpeed = enumeration("UsbSpeed", "UNKNOWN", "LOW", "FULL", "HIGH", "SUPER", "SUPER_PLUS")
IMUSensor = enumeration("IMUSensor", "ACCELEROMETER_RAW", "GYROSCOPE_RAW")


class MonoCameraProperties:
    SensorResolution = enumeration("MonoCameraProperties.SensorResolution",
                                   "THE_400_P", "THE_800_P")


class ColorCameraProperties:
    SensorResolution = enumeration("ColorCameraProperties.SensorResolution",
                                   "THE_1080_P", "THE_4_K", "THE_720_P")
    ColorOrder = enumeration("ColorCameraProperties.ColorOrder", "RGB")


class StereoDepthProperties:
    MedianFilter = enumeration("StereoDepthProperties.MedianFilter", "MEDIAN_OFF")


class RawStereoDepthConfig:
    class AlgorithmControl:
        DepthAlign = enumeration("RawStereoDepthConfig.AlgorithmControl.DepthAlign",
                                 "RECTIFIED_LEFT")
