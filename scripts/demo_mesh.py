"""The demo's look at the dense mesh: the OBJ with its materials and textures read back, the share
of its area near the scene's true surfaces, and a top view drawn with matplotlib."""

import json
import math
import os
from dataclasses import dataclass, field

import numpy as np


@dataclass
class ObjMesh:
    vertices: np.ndarray  # N x 3
    faces: np.ndarray  # M x 3 vertex indices, 0-based
    # Per face: the texture image's index into `textures` (-1 without one) and the three
    # corners' texture coordinates.
    face_texture: np.ndarray = None
    face_uv: np.ndarray = None  # M x 3 x 2
    textures: list = field(default_factory=list)  # paths of the texture images


def read_obj(path):
    """The triangles of an OBJ file, with the texture image each face's material names."""
    folder = os.path.dirname(os.path.abspath(path))
    vertices, uvs, faces, face_uv, face_material = [], [], [], [], []
    materials, material = {}, None
    with open(path) as file:
        for line in file:
            words = line.split()
            if not words:
                continue
            if words[0] == "v":
                vertices.append([float(w) for w in words[1:4]])
            elif words[0] == "vt":
                uvs.append([float(w) for w in words[1:3]])
            elif words[0] == "f":
                corners = [word.split("/") for word in words[1:4]]
                faces.append([int(c[0]) - 1 for c in corners])
                face_uv.append([int(c[1]) - 1 if len(c) > 1 and c[1] else -1 for c in corners])
                face_material.append(material)
            elif words[0] == "usemtl":
                material = words[1]
            elif words[0] == "mtllib":
                materials.update(read_materials(os.path.join(folder, words[1])))
    textures = sorted({materials[m] for m in set(face_material) if m in materials})
    index = {path: i for i, path in enumerate(textures)}
    uv_table = np.asarray(uvs + [[0.0, 0.0]], dtype=float)  # the extra row stands for "none"
    return ObjMesh(
        vertices=np.asarray(vertices, dtype=float).reshape(-1, 3),
        faces=np.asarray(faces, dtype=np.int64).reshape(-1, 3),
        face_texture=np.asarray([index.get(materials.get(m), -1) for m in face_material],
                                dtype=np.int64),
        face_uv=uv_table[np.asarray(face_uv, dtype=np.int64).reshape(-1, 3)],
        textures=textures)


def read_materials(path):
    """Material name to the path of its diffuse texture image."""
    materials, name = {}, None
    folder = os.path.dirname(path)
    with open(path) as file:
        for line in file:
            words = line.split()
            if len(words) >= 2 and words[0] == "newmtl":
                name = words[1]
            elif len(words) >= 2 and words[0] == "map_Kd" and name is not None:
                materials[name] = os.path.join(folder, words[-1])
    return materials


def read_scene(path):
    """The boxes of a simulated dataset's scene.json: (room, pillars) as (min, max) arrays, or
    None without the file."""
    try:
        with open(path) as file:
            scene = json.load(file)
    except (OSError, ValueError):
        return None
    box = lambda b: (np.asarray(b["min"], dtype=float), np.asarray(b["max"], dtype=float))
    return box(scene["room"]), [box(p) for p in scene.get("pillars", [])]


def key_frame_imu_rows(key_frame_poses, imu_to_camera):
    """Rows (time, x, y, z) of the IMU's position at each key frame, from the (time, camera-to-map
    4x4 matrix) pairs and the camera's IMU-to-camera matrix; the camera's own position without
    that matrix."""
    imu_in_camera = (np.asarray(imu_to_camera, dtype=float)[:3, 3] if imu_to_camera is not None
                     else np.zeros(3))
    rows = []
    for time, matrix in sorted(key_frame_poses, key=lambda pose: pose[0]):
        matrix = np.asarray(matrix, dtype=float)
        rows.append((time, *(matrix[:3, :3] @ imu_in_camera + matrix[:3, 3])))
    return rows


def camera_positions(key_frame_poses):
    """N x 3: the camera's position at each key frame, from the (time, camera-to-map 4x4 matrix)
    pairs."""
    return np.asarray([np.asarray(matrix, dtype=float)[:3, 3] for _, matrix in key_frame_poses],
                      dtype=float).reshape(-1, 3)


def moved(points, yaw, translation):
    """`points` turned by `yaw` about z and moved by `translation`."""
    c, s = math.cos(yaw), math.sin(yaw)
    rotation = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    return points @ rotation.T + np.asarray(translation)


def distance_to_surfaces(points, scene):
    """Distance of each point to the nearest face of the room (from inside or out) or of a
    pillar."""
    def to_box(low, high):
        below, above = points - low, high - points
        inside = np.minimum(below.min(axis=1), above.min(axis=1))
        outside = np.linalg.norm(np.maximum(np.maximum(-below, -above), 0.0), axis=1)
        return np.where(inside >= 0.0, inside, outside)

    room, pillars = scene
    distance = to_box(*room)
    for pillar in pillars:
        distance = np.minimum(distance, to_box(*pillar))
    return distance


# Bands of distance from the nearest key-frame camera, metres, for the accuracy by distance.
DISTANCE_BANDS = (0.0, 1.0, 2.0, 3.0, 5.0, 8.0, math.inf)


def face_areas_and_nearness(vertices, faces, scene, tolerance):
    """Each face's area and the share of it within `tolerance` of the scene's surfaces, judged
    at the centroids of its four mid-edge subtriangles."""
    a, b, c = (vertices[faces[:, k]] for k in range(3))
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
    ab, bc, ca = (a + b) / 2, (b + c) / 2, (c + a) / 2
    near = np.zeros(len(faces))
    for corner, one, two in ((a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)):
        near += 0.25 * (distance_to_surfaces((corner + one + two) / 3, scene) <= tolerance)
    return area, near


def area_share_within(vertices, faces, scene, tolerance):
    """Share of the mesh's area within `tolerance` of the scene's surfaces."""
    if len(faces) == 0:
        return float("nan")
    area, near = face_areas_and_nearness(vertices, faces, scene, tolerance)
    return float(np.sum(area * near) / max(np.sum(area), 1e-12))


def nearest_distances(points, centres, chunk=4096):
    """Each point's distance to the nearest of `centres` (N x 3)."""
    result = np.empty(len(points))
    for begin in range(0, len(points), chunk):
        part = points[begin:begin + chunk]
        result[begin:begin + chunk] = np.sqrt(
            ((part[:, None, :] - centres[None, :, :]) ** 2).sum(axis=2).min(axis=1))
    return result


def share_within_by_distance(vertices, faces, scene, cameras, tolerance):
    """Rows (low, high, area, share within `tolerance`) for each band of DISTANCE_BANDS that holds
    faces, by the distance of a face's centroid from the nearest of the `cameras` positions."""
    if len(faces) == 0 or len(cameras) == 0:
        return []
    area, near = face_areas_and_nearness(vertices, faces, scene, tolerance)
    distance = nearest_distances(vertices[faces].mean(axis=1), np.asarray(cameras, dtype=float))
    rows = []
    for low, high in zip(DISTANCE_BANDS, DISTANCE_BANDS[1:]):
        chosen = (distance >= low) & (distance < high)
        total = float(np.sum(area[chosen]))
        if total > 0.0:
            rows.append((low, high, total, float(np.sum(area[chosen] * near[chosen]) / total)))
    return rows


def band_name(low, high):
    return f"over {low:g} m" if math.isinf(high) else f"{low:g}-{high:g} m"


def read_back(path):
    """What Open3D, an independent reader, makes of the OBJ and its textures; None without it."""
    try:
        import open3d
    except ImportError:
        return None
    mesh = open3d.io.read_triangle_mesh(path, enable_post_processing=False)
    # Open3D keeps an empty image for each material without a texture (also the default one).
    images = sum(1 for texture in mesh.textures if not texture.is_empty())
    return (f"Open3D reads {len(mesh.triangles)} triangles and {images} texture "
            f"image{'s' if images != 1 else ''}")


def face_colours(mesh):
    """Each face's grey or colour at its centroid's texture coordinate; mid-grey without one."""
    from PIL import Image
    colours = np.full((len(mesh.faces), 3), 0.5)
    for index, path in enumerate(mesh.textures):
        chosen = mesh.face_texture == index
        if not np.any(chosen):
            continue
        image = np.asarray(Image.open(path).convert("RGB"), dtype=float) / 255.0
        height, width = image.shape[:2]
        uv = mesh.face_uv[chosen].mean(axis=1)
        column = np.clip((uv[:, 0] * width).astype(int), 0, width - 1)
        row = np.clip(((1.0 - uv[:, 1]) * height).astype(int), 0, height - 1)
        colours[chosen] = image[row, column]
    return colours


def draw_top_view(path, vertices, mesh, truth_xy, scene, bands):
    """The mesh seen from above with its texture colours, the ceiling and the walls' upper part
    left out so that the floor and what stands on it show, over the true outline of the room and
    its pillars (`scene`, when known) and the true path; beside it the share of the mesh within
    5 cm of the true surfaces by distance from the camera (`bands`, rows of
    share_within_by_distance)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import PolyCollection
    from matplotlib.patches import Rectangle

    corners = vertices[mesh.faces] if len(mesh.faces) else np.zeros((0, 3, 3))
    colours = face_colours(mesh) if len(mesh.faces) else np.zeros((0, 3))
    heights = corners[:, :, 2].mean(axis=1) if len(corners) else np.zeros(0)
    figure, (above, accuracy) = plt.subplots(1, 2, figsize=(16, 8),
                                             gridspec_kw={"width_ratios": [2, 1]})
    if len(heights):
        low = np.percentile(heights, 2)
        keep = heights < low + 1.2
        # Lower faces first, so that what stands higher is drawn over the floor.
        order = np.argsort(heights[keep])
        above.add_collection(PolyCollection(corners[keep][order][:, :, :2],
                                            facecolors=colours[keep][order], edgecolors="none"))
        above.autoscale_view()
    if scene is not None:
        room, pillars = scene
        for index, (box_min, box_max) in enumerate([room] + pillars):
            above.add_patch(Rectangle(box_min[:2], *(box_max - box_min)[:2], fill=False,
                                      edgecolor="tab:green", linewidth=1.2,
                                      label="true walls and pillars" if index == 0 else None))
        above.autoscale_view()
    if truth_xy:
        above.plot(*zip(*truth_xy), color="tab:red", linewidth=0.6, label="true path")
    if scene is not None or truth_xy:
        above.legend(loc="upper right")
    above.set_aspect("equal", adjustable="datalim")
    above.set(xlabel="x [m]", ylabel="y [m]",
              title="dense mesh from above (below 1.2 m over the floor), textured")
    if bands:
        names = [band_name(low, high) for low, high, _, _ in bands]
        accuracy.bar(names, [100 * share for _, _, _, share in bands], color="tab:green")
        for index, (_, _, area, share) in enumerate(bands):
            accuracy.annotate(f"{area:.0f} m²", (index, 100 * share), ha="center",
                              va="bottom", fontsize="small")
        accuracy.set_ylim(0, 105)
        accuracy.set(xlabel="distance from the nearest key-frame camera",
                     ylabel="area within 5 cm of the true surfaces [%]",
                     title="accuracy by distance (bars: share; labels: area)")
        accuracy.grid(True, axis="y", linewidth=0.3)
    else:
        accuracy.axis("off")
        accuracy.text(0.5, 0.5, "no true surfaces to judge the mesh by", ha="center")
    figure.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(figure)
