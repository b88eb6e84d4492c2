"""PNG files for the datasets the tests write, without an imaging library."""

import struct
import zlib

import numpy as np


def write_png(path, image):
    """A grey PNG of a uint8 or uint16 array of shape (height, width), compressed fast: the
    datasets are written anew for every run."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    height, width = image.shape
    depth = 16 if image.dtype == np.uint16 else 8
    samples = image.astype(">u2" if depth == 16 else "u1")
    rows = b"".join(b"\x00" + samples[y].tobytes() for y in range(height))
    path.write_bytes(b"\x89PNG\r\n\x1a\n"
                     + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, 0, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(rows, level=1))
                     + chunk(b"IEND", b""))
