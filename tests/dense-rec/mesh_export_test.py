"""The OBJ, material and PNG files of the mesh export, read by independent readers.

WRITE_SAMPLE_MESHES names the built write_sample_meshes program."""

import os
import subprocess
import zlib

import numpy as np
import open3d as o3d
import pytest
from PIL import Image

CUBE_FACES = [(0, 4, 6), (0, 6, 2), (1, 3, 7), (1, 7, 5), (0, 1, 5), (0, 5, 4),
              (2, 6, 7), (2, 7, 3), (0, 2, 3), (0, 3, 1), (4, 5, 7), (4, 7, 6)]
CUBE_CORNERS = np.array([[[c & 1, (c >> 1) & 1, (c >> 2) & 1] for c in f] for f in CUBE_FACES],
                        dtype=float)
MATERIAL_LINES = ["Ka 1.000 1.000 1.000", "Kd 1.000000 1.000000 1.000000", "Tr 1.000000",
                  "illum 1", "Ns 0.000000"]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("meshes")
    result = subprocess.run([os.environ["WRITE_SAMPLE_MESHES"], str(folder)],
                            capture_output=True, text=True)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return folder


def parse_obj(path):
    """Counts of v/vn/vt, the faces as (group, [(v, vt, vn) per corner]) and the mtllib name."""
    counts = {"v": 0, "vn": 0, "vt": 0}
    faces, group, mtllib = [], None, None
    with open(path) as file:
        for line in file:
            assert line.endswith("\n") and line.strip() == line[:-1] and line.strip()
            words = line.split()
            if words[0] in counts:
                assert len(words) == (3 if words[0] == "vt" else 4)
                [float(w) for w in words[1:]]
                counts[words[0]] += 1
            elif words[0] == "f":
                corners = []
                for word in words[1:]:
                    parts = word.split("/")
                    corners.append(tuple(int(p) if p else None for p in parts))
                faces.append((group, corners))
            elif words[0] == "usemtl":
                group = words[1]
            elif words[0] == "mtllib":
                assert mtllib is None and not faces and counts["v"] == 0
                mtllib = words[1]
            else:
                raise AssertionError("unexpected line " + line)
    return counts, faces, mtllib


def corner_positions(mesh):
    return np.asarray(mesh.vertices)[np.asarray(mesh.triangles)]


def test_plain_obj_loads_in_open3d_and_parses(folder):
    counts, faces, mtllib = parse_obj(folder / "plain.obj")
    assert counts == {"v": 8, "vn": 6, "vt": 0} and mtllib is None
    assert [tuple(c[0] - 1 for c in corners) for _, corners in faces] == CUBE_FACES
    assert all(c[1] is None and 1 <= c[2] <= 6 for _, corners in faces for c in corners)
    assert not (folder / "plain.mtl").exists()

    mesh = o3d.io.read_triangle_mesh(str(folder / "plain.obj"))
    assert corner_positions(mesh).tolist() == CUBE_CORNERS.tolist()
    mesh.merge_close_vertices(1e-9)  # the reader splits vertices whose corners differ in normal
    assert len(mesh.vertices) == 8
    assert mesh.is_watertight() and mesh.is_orientable()
    assert mesh.get_volume() == pytest.approx(1.0)


def test_textured_obj_groups_faces_and_names_its_material(folder):
    counts, faces, mtllib = parse_obj(folder / "textured" / "cube.obj")
    assert counts == {"v": 8, "vn": 6, "vt": 4} and mtllib == "cube.mtl"
    expected = []
    for k in range(1, 5):
        expected += [("texture%d" % k, f) for f in range(12) if 1 + f % 4 == k]
    assert [(group, tuple(c[0] - 1 for c in corners)) for group, corners in faces] == \
        [(group, CUBE_FACES[f]) for group, f in expected]
    for _, corners in faces:
        assert all(len(c) == 3 and 1 <= c[0] <= 8 and 1 <= c[1] <= 4 and 1 <= c[2] <= 6
                   for c in corners)

    mesh = o3d.io.read_triangle_mesh(str(folder / "textured" / "cube.obj"), True)
    assert sorted(map(tuple, corner_positions(mesh).reshape(12, 9).tolist())) == \
        sorted(map(tuple, CUBE_CORNERS.reshape(12, 9).tolist()))
    assert mesh.has_triangle_uvs() and len(mesh.textures) >= 4


def test_material_file_holds_seven_lines_per_non_empty_texture(folder):
    lines = (folder / "textured" / "cube.mtl").read_text().split("\n")
    assert lines[-1] == ""
    lines = lines[:-1]
    assert len(lines) == 4 * 7
    for block, k in enumerate(range(1, 5)):
        assert lines[7 * block:7 * block + 7] == \
            ["newmtl texture%d" % k] + MATERIAL_LINES + ["map_Kd cube_%d.png" % k]
    assert not (folder / "textured" / "cube_0.png").exists()


def pattern8(rows, columns, channels):
    r, c, ch = np.meshgrid(np.arange(rows), np.arange(columns), np.arange(channels),
                           indexing="ij")
    return ((r * 50 + c * 20 + ch * 7 + 1) % 256).astype(np.uint8)


def png_header(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    return width, height, data[24], data[25]


def test_png_stores_16_bit_samples_big_endian(folder):
    data = (folder / "textured" / "cube_2.png").read_bytes()
    compressed, position = b"", 8
    while position < len(data):
        length = int.from_bytes(data[position:position + 4], "big")
        if data[position + 4:position + 8] == b"IDAT":
            compressed += data[position + 8:position + 8 + length]
        position += 12 + length
    # Every filter leaves the first pixel's bytes as they are (nothing lies left of or above it).
    assert zlib.decompress(compressed)[1:3] == bytes([0x12, 0x34])


@pytest.mark.parametrize("k, mode, depth, colour_type, expected", [
    (1, ("L",), 8, 0, pattern8(3, 5, 1)[:, :, 0]),
    (2, ("I", "I;16"), 16, 0,
     0x1234 + np.arange(2)[:, None] * 0x0101 + np.arange(4)[None, :] * 0x1111),
    (3, ("RGB",), 8, 2, pattern8(2, 3, 3)[:, :, ::-1]),
    (4, ("RGBA",), 8, 6, pattern8(3, 2, 4)[:, :, [2, 1, 0, 3]]),
], ids=["grey", "grey16", "bgr", "bgra"])
def test_png_textures_keep_their_pixels(folder, k, mode, depth, colour_type, expected):
    path = folder / "textured" / ("cube_%d.png" % k)
    width, height, bit_depth, png_colour_type = png_header(path)
    assert (width, height) == (expected.shape[1], expected.shape[0])
    assert (bit_depth, png_colour_type) == (depth, colour_type)
    with Image.open(path) as image:
        assert image.mode in mode
        pixels = np.array(image)
    assert pixels.shape == expected.shape
    assert (pixels.astype(np.int64) == expected).all()


def test_reconstructed_mesh_loads_in_open3d_with_its_atlas(folder):
    path = folder / "reconstructed" / "sphere.obj"
    counts, faces, mtllib = parse_obj(path)
    assert mtllib == "sphere.mtl" and len(faces) > 1000
    assert {group for group, _ in faces} == {"texture1"}
    width, height, _, _ = png_header(folder / "reconstructed" / "sphere_1.png")

    mesh = o3d.io.read_triangle_mesh(str(path), True)
    assert len(mesh.triangles) == len(faces)
    assert mesh.has_triangle_uvs() and len(mesh.textures) >= 1
    atlas = np.asarray(mesh.textures[-1])
    assert atlas.shape[:2] == (height, width) and atlas.any()
    uvs = np.asarray(mesh.triangle_uvs)
    assert ((uvs >= 0) & (uvs <= 1)).all()
    radii = np.linalg.norm(np.asarray(mesh.vertices) - [0, 0, 1], axis=1)
    assert np.abs(radii - 0.5).max() <= 0.05
