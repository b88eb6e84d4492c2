"""Bitmap.toArray over every colour format, row padding, empty bitmaps and unsupported formats."""

import numpy as np
import pytest

from quillmere import ColorFormat
import quillmere_test_support as support

# Colour format code, channels, dtype.
FORMATS = {
    "GRAY": (1, 1, np.uint8),
    "RGB": (2, 3, np.uint8),
    "RGBA": (3, 4, np.uint8),
    "GRAY16": (7, 1, np.uint16),
}


def expected_pixels(width, height, channels, dtype):
    """The support module's byte pattern over packed rows, seen as pixels."""
    item_size = np.dtype(dtype).itemsize
    count = width * height * channels * item_size
    pattern = ((np.arange(count) * 7 + 3) % 256).astype(np.uint8)
    shape = (height, width) if channels == 1 else (height, width, channels)
    return pattern.view(dtype).reshape(shape)


def check_array(array, width, height, channels, dtype):
    item_size = np.dtype(dtype).itemsize
    assert array.dtype == dtype
    if channels == 1:
        assert array.shape == (height, width)
        assert array.strides == (width * item_size, item_size)
    else:
        assert array.shape == (height, width, channels)
        assert array.strides == (width * channels, channels, 1)
    assert array.flags.owndata
    np.testing.assert_array_equal(array, expected_pixels(width, height, channels, dtype))


@pytest.mark.parametrize("format_name", FORMATS)
@pytest.mark.parametrize("padding", [0, 3], ids=["packed rows", "padded rows"])
def test_engine_bitmap_to_array(format_name, padding):
    code, channels, dtype = FORMATS[format_name]
    bitmap = support.makeBitmap(5, 3, code, paddingPixels=padding)
    assert bitmap.getColorFormat() == getattr(ColorFormat, format_name)
    assert (bitmap.getWidth(), bitmap.getHeight()) == (5, 3)
    check_array(bitmap.toArray(), 5, 3, channels, dtype)


@pytest.mark.parametrize("format_name", FORMATS)
def test_other_bitmap_implementations_are_read_as_packed_rows(format_name):
    code, channels, dtype = FORMATS[format_name]
    bitmap = support.makePackedBitmap(4, 2, code, channels * np.dtype(dtype).itemsize)
    check_array(bitmap.toArray(), 4, 2, channels, dtype)


def test_vga_layouts():
    gray16 = support.makeBitmap(640, 480, 7).toArray()
    assert (gray16.dtype, gray16.shape, gray16.strides) == (np.uint16, (480, 640), (1280, 2))
    rgba = support.makeBitmap(640, 480, 3).toArray()
    assert (rgba.dtype, rgba.shape, rgba.strides) == (np.uint8, (480, 640, 4), (2560, 4, 1))


def test_array_is_independent_of_the_bitmap():
    bitmap = support.makeBitmap(4, 4, 2)
    first = bitmap.toArray()
    first[:] = 0
    second = bitmap.toArray()
    assert second is not first
    np.testing.assert_array_equal(second, expected_pixels(4, 4, 3, np.uint8))


@pytest.mark.parametrize("code", [0, 5, 6, 8])
def test_unsupported_formats_raise(code):
    bitmap = support.makePackedBitmap(2, 2, code, 4)
    with pytest.raises(RuntimeError) as error:
        bitmap.toArray()
    assert str(error.value) == f"Quillmere SDK:  error: Unsupported color format: {code}"


def test_engine_float_bitmap_is_unsupported_and_reports_an_unnamed_format():
    bitmap = support.makeBitmap(3, 2, 8)
    assert bitmap.getColorFormat() == ColorFormat(8)
    assert bitmap.getColorFormat().name == "???"
    with pytest.raises(RuntimeError, match="^Quillmere SDK:  error: Unsupported color format: 8$"):
        bitmap.toArray()


def test_bitmaps_without_pixels_give_empty_arrays():
    # An engine bitmap without a buffer reports GRAY; reading its pixels used to abort.
    array = support.makeEmptyBitmap().toArray()
    assert (array.dtype, array.shape, array.size) == (np.uint8, (0, 0), 0)
    array = support.makePackedBitmap(0, 4, 2, 3).toArray()
    assert (array.dtype, array.shape) == (np.uint8, (0, 0, 3))
    array = support.makePackedBitmap(6, 0, 7, 2).toArray()
    assert (array.dtype, array.shape) == (np.uint16, (0, 0))
