"""A stand-in for the `depthai` package, for tests only: never installed. It offers what the OAK
plug-in calls and logs every call in `calls`; tests script the device's answers and messages."""

from ._device import CalibrationHandler, DataInputQueue, DataOutputQueue, Device
from ._enums import (CameraBoardSocket, ColorCameraProperties, IMUSensor, MonoCameraProperties,
                     RawStereoDepthConfig, StereoDepthProperties, UsbSpeed)
from ._log import calls, log_calls
from ._messages import (CameraControl, IMUData, IMUPacket, IMUReport, ImgFrame, Point2f,
                        TrackedFeature, TrackedFeatures)
from ._pipeline import Pipeline, node

# Tests check this to be sure they did not import the real package.
IS_QUILLMERE_STAND_IN = True
