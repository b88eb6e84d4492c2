"""Opens a saved dense mesh in Open3D with its texture atlas: open_saved_mesh.py OBJ FACES.

Exits 0 when Open3D reads FACES triangles, each with texture coordinates in the unit square, and
a non-black atlas of the PNG's size; otherwise prints what differs and exits 1."""

import sys
from pathlib import Path

import numpy as np
import open3d as o3d
from PIL import Image


def problems(path, faces):
    mesh = o3d.io.read_triangle_mesh(str(path), True)
    if len(mesh.triangles) != faces:
        yield f"{len(mesh.triangles)} triangles, expected {faces}"
    if not mesh.has_triangle_uvs():
        yield "no texture coordinates"
    else:
        uvs = np.asarray(mesh.triangle_uvs)
        if not ((uvs >= 0) & (uvs <= 1)).all():
            yield "texture coordinates outside the unit square"
    atlases = sorted(path.parent.glob(path.stem + "_*.png"))
    if not atlases or not mesh.textures:
        yield "no atlas"
        return
    with Image.open(atlases[-1]) as image:
        size = image.size
    atlas = np.asarray(mesh.textures[-1])
    if atlas.shape[1::-1] != size or not atlas.any():
        yield f"atlas of {atlas.shape[1::-1]} (PNG {size}), all black: {not atlas.any()}"


def main():
    found = list(problems(Path(sys.argv[1]), int(sys.argv[2])))
    for problem in found:
        print(problem, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
