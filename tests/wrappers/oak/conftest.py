"""Every test here runs against the depthai stand-in beside this file, never a real package."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import depthai  # noqa: E402

assert depthai.IS_QUILLMERE_STAND_IN and depthai.__file__.startswith(HERE), depthai.__file__
