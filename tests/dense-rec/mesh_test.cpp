/*
 * Checks how a mesh hands out single triangles, how it empties itself, and how it is exported as
 * an OBJ file with a material file and PNG textures. The tests usually start from the same two
 * triangles, add or break arrays for one case at a time and compare the outcome exactly: values,
 * exceptions, file bytes or text on standard error. Expected files are assembled from one shared
 * vertex block and materialBlock, so a change to the number format or the material layout has to
 * be made there too.
 */
#include "dense-rec/mesh.hpp"

#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

using denserec::Mesh;

class MeshObjTest : public testsupport::TemporaryDirectoryTest {
 protected:
  MeshObjTest() : TemporaryDirectoryTest(/*enter=*/true) {}

  // Saves and returns what the save printed on standard error.
  static std::string save(const Mesh& mesh, const std::string& path) {
    // The capture has to end before the next one starts. An exception from saveObj would leave it
    // running, so the test for throwing meshes calls saveObj directly.
    testing::internal::CaptureStderr();
    mesh.saveObj(path);
    return testing::internal::GetCapturedStderr();
  }
};

// Two triangles over four vertices whose coordinates exercise the number format: a fraction, a
// negative, a tiny and a huge value, a float that is not exact in binary, and minus zero.
Mesh twoTriangles() {
  Mesh mesh;
  mesh.vertices = {{0.5f, -1.25f, 1e-7f}, {1, 0, 0}, {0, 1, 0}, {123456789.0f, 0.1f, -0.0f}};
  mesh.faces = {{0, 1, 2}, {2, 1, 3}};
  return mesh;
}

constexpr const char* kTwoTrianglesVertices =
    "v 0.5 -1.25 1e-07\n"
    "v 1 0 0\n"
    "v 0 1 0\n"
    "v 1.23457e+08 0.1 -0\n";

// The usual textured mesh: an empty image as texture 0, the atlas as texture 1 for every face.
Mesh texturedMesh() {
  Mesh mesh = twoTriangles();
  mesh.textures = {cv::Mat(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(10, 20, 30))};
  mesh.faceTextures = {1, 1};
  return mesh;
}

std::string materialBlock(int k, const std::string& png) {
  return "newmtl texture" + std::to_string(k) +
         "\nKa 1.000 1.000 1.000\nKd 1.000000 1.000000 1.000000\nTr 1.000000\nillum 1\n"
         "Ns 0.000000\nmap_Kd " +
         png + "\n";
}

}  // namespace

TEST(MeshGetTriangle, ReadsEachAttributeThroughItsOwnIndices) {
  Mesh mesh = twoTriangles();
  mesh.normals = {{1, 0, 0}, {0, 1, 0}};
  mesh.faceNormals = {{0, 0, 0}, {1, 0, 1}};
  mesh.colors.addGray(51);
  mesh.colors.addGray(255);
  mesh.faceColors = {{0, 0, 0}, {0, 1, 0}};
  mesh.texCoords = {{0.25f, 0.5f}, {1, 0}};
  mesh.faceTexCoords = {{0, 0, 0}, {1, 1, 0}};
  mesh.faceCertainties = {0.5f, 0.75f};
  mesh.faceTextures = {3, 4};

  // Face 1 has vertices {2, 1, 3} but normals {1, 0, 1}. Corner 0 thus pairs vertex 2 with normal
  // 1 and colour 0, and using one index for everything would fail.
  const Mesh::Triangle t = mesh.getTriangle(1, false);
  EXPECT_EQ(t.positions[0], mesh.vertices[2]);
  EXPECT_EQ(t.positions[2], mesh.vertices[3]);
  EXPECT_EQ(t.normals[0], Eigen::Vector3f(0, 1, 0));
  EXPECT_EQ(t.normals[1], Eigen::Vector3f(1, 0, 0));
  // A grey colour repeats its value in all three components.
  EXPECT_EQ(t.colors[0], Eigen::Vector3f::Constant(0.2f));
  EXPECT_EQ(t.colors[1], Eigen::Vector3f::Ones());
  EXPECT_EQ(t.texCoords[1], Eigen::Vector2f(1, 0));
  EXPECT_EQ(t.texCoords[2], Eigen::Vector2f(0.25f, 0.5f));
  EXPECT_EQ(t.certainty, 0.75f);
  EXPECT_EQ(t.texture, 4);
}

TEST(MeshGetTriangle, FlatNormalsOnlyWhenTheMeshHasNormals) {
  struct Case {
    const char* name;
    Mesh::Face face;
    bool withNormals;
    Eigen::Vector3f expected;
  };
  const Case cases[] = {
      {"counter-clockwise in the xy-plane", {0, 1, 2}, true, {0, 0, 1}},
      {"two equal positions", {1, 1, 2}, true, {0, 0, 0}},
      {"no normals in the mesh", {0, 1, 2}, false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {2, 0, 0}, {0, 3, 0}};
    mesh.faces = {c.face};
    if (c.withNormals) {
      mesh.normals = {{1, 0, 0}};
      mesh.faceNormals = {{0, 0, 0}};
    }
    // The edges (2, 0, 0) and (0, 3, 0) have the cross product (0, 0, 6), normalised to (0, 0, 1).
    // With two equal corners the product is zero, and the normal must stay zero instead of
    // becoming NaN.
    const Mesh::Triangle t = mesh.getTriangle(0, true);
    for (const Eigen::Vector3f& normal : t.normals) EXPECT_EQ(normal, c.expected);
    EXPECT_EQ(t.certainty, 1.0f);
    EXPECT_EQ(t.texture, -1);
    EXPECT_EQ(t.colors[0], Eigen::Vector3f::Zero());
    EXPECT_EQ(t.texCoords[0], Eigen::Vector2f::Zero());
  }
}

TEST(MeshGetTriangle, ThrowsOutOfRangeInsteadOfReadingPastAnArray) {
  struct Case {
    const char* name;
    std::function<void(Mesh&)> breakMesh;
  };
  const Case cases[] = {
      {"face index past the last face", [](Mesh& m) { m.faces.pop_back(); }},
      {"vertex index", [](Mesh& m) { m.faces[1][2] = 4; }},
      {"short faceNormals", [](Mesh& m) { m.faceNormals.pop_back(); }},
      {"normal index", [](Mesh& m) { m.faceNormals[1][0] = 1; }},
      {"texture coordinate index", [](Mesh& m) { m.faceTexCoords[1][1] = 1; }},
      {"short faceColors", [](Mesh& m) { m.faceColors.pop_back(); }},
      {"colour index", [](Mesh& m) { m.faceColors[1][2] = 1; }},
      {"short faceCertainties", [](Mesh& m) { m.faceCertainties.pop_back(); }},
      {"short faceTextures", [](Mesh& m) { m.faceTextures.pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh mesh = twoTriangles();
    // Normals, texture coordinates and colours have one element each, so index 0 is valid and 1 is
    // the first past the end. With four vertices that first bad index is 4.
    mesh.normals = {{0, 0, 1}};
    mesh.faceNormals = {{0, 0, 0}, {0, 0, 0}};
    mesh.texCoords = {{0, 0}};
    mesh.faceTexCoords = mesh.faceNormals;
    mesh.colors.addGray(1);
    mesh.faceColors = mesh.faceNormals;
    mesh.faceCertainties = {1, 1};
    mesh.faceTextures = {0, 0};
    // Shows that the mesh is valid before the change, so the exception below comes from that
    // change. Flat normals are requested, yet broken normal arrays must still throw.
    EXPECT_NO_THROW(mesh.getTriangle(1, true));
    c.breakMesh(mesh);
    EXPECT_THROW(mesh.getTriangle(1, true), std::out_of_range);
  }
}

TEST(Mesh, ClearEmptiesEveryArrayAndTheColourKind) {
  Mesh mesh = texturedMesh();
  // Fixes the colour kind to RGB, so that adding a grey value after the clear shows the kind was
  // reset, and a count of 1 shows the old colour is gone.
  mesh.colors.addRgb({1, 2, 3});
  mesh.clear();
  EXPECT_TRUE(mesh.empty());
  EXPECT_TRUE(mesh.faces.empty());
  EXPECT_TRUE(mesh.faceTextures.empty());
  EXPECT_TRUE(mesh.textures.empty());
  EXPECT_EQ(mesh.colors.channels, 0);
  mesh.colors.addGray(7);  // a different kind than before the clear
  EXPECT_EQ(mesh.colors.count(), 1u);
}

TEST_F(MeshObjTest, WritesEachFaceFormByteForByte) {
  struct Case {
    const char* name;
    std::function<void(Mesh&)> fill;
    std::string expected;
  };
  const Case cases[] = {
      {"positions only", [](Mesh&) {}, std::string(kTwoTrianglesVertices) + "f 1 2 3\nf 3 2 4\n"},
      {"texture coordinates only",
       [](Mesh& m) {
         m.texCoords = {{0, 1}, {0.25f, 0.75f}};
         // OBJ indices start at 1: vertices {0, 1, 2} with coordinates {0, 1, 0} become 1/1 2/2
         // 3/1.
         m.faceTexCoords = {{0, 1, 0}, {1, 1, 0}};
       },
       std::string(kTwoTrianglesVertices) + "vt 0 1\nvt 0.25 0.75\nf 1/1 2/2 3/1\nf 3/2 2/2 4/1\n"},
      {"normals only",
       [](Mesh& m) {
         m.normals = {{0, 0, 1}};
         m.faceNormals = {{0, 0, 0}, {0, 0, 0}};
       },
       std::string(kTwoTrianglesVertices) + "vn 0 0 1\nf 1//1 2//1 3//1\nf 3//1 2//1 4//1\n"},
      {"both",
       [](Mesh& m) {
         m.normals = {{0, 0, 1}, {0, -1, 0}};
         // The file lists normals before texture coordinates, but each corner reads
         // vertex/texture/normal. The second face's first corner has vertex 2, coordinate 0 and
         // normal 1, hence 3/1/2.
         m.faceNormals = {{0, 0, 0}, {1, 0, 1}};
         m.texCoords = {{0.5f, 0.5f}};
         m.faceTexCoords = {{0, 0, 0}, {0, 0, 0}};
       },
       std::string(kTwoTrianglesVertices) +
           "vn 0 0 1\nvn 0 -1 0\nvt 0.5 0.5\nf 1/1/1 2/1/1 3/1/1\nf 3/1/2 2/1/1 4/1/2\n"},
      {"vertices without faces", [](Mesh& m) { m.faces.clear(); }, kTwoTrianglesVertices},
      {"empty mesh", [](Mesh& m) { m.clear(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh mesh = twoTriangles();
    c.fill(mesh);
    EXPECT_EQ(save(mesh, "mesh.obj"), "");
    EXPECT_EQ(readFile("mesh.obj"), c.expected);
    EXPECT_FALSE(std::filesystem::exists("mesh.mtl"));
  }
}

TEST_F(MeshObjTest, UsualTexturedMeshCreatesItsDirectoryAndNamesSiblingFiles) {
  EXPECT_EQ(save(texturedMesh(), "out/mesh.obj"), "");
  // The empty texture 0 keeps its usemtl line, without faces, but gets neither a material nor a
  // PNG. mtllib leaves out the directory because the material file lies beside the OBJ.
  EXPECT_EQ(readFile("out/mesh.obj"),
            "mtllib mesh.mtl\n" + std::string(kTwoTrianglesVertices) +
                "usemtl texture0\nusemtl texture1\nf 1 2 3\nf 3 2 4\n");
  EXPECT_EQ(readFile("out/mesh.mtl"), materialBlock(1, "mesh_1.png"));
  EXPECT_TRUE(std::filesystem::is_regular_file("out/mesh_1.png"));
  EXPECT_FALSE(std::filesystem::exists("out/mesh_0.png"));
}

TEST_F(MeshObjTest, BaseNameDropsOnlyTheLastExtension) {
  struct Case {
    const char* path;
    const char* material;
    const char* png;
  };
  // The name .obj counts as all extension here and leaves an empty base, whereas
  // std::filesystem::path takes it as a stem without extension. A dot in a directory name, as in
  // x.y/z/m.obj, is left alone.
  const Case cases[] = {
      {"a.b.obj", "a.b.mtl", "a.b_1.png"},
      {"mesh", "mesh.mtl", "mesh_1.png"},
      {".obj", ".mtl", "_1.png"},
      {"x.y/z/m.obj", "x.y/z/m.mtl", "x.y/z/m_1.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(save(texturedMesh(), c.path), "");
    EXPECT_TRUE(std::filesystem::is_regular_file(c.path));
    const std::string material = readFile(c.material);
    const std::string png = std::filesystem::path(c.png).filename();
    EXPECT_EQ(material, materialBlock(1, png));
    EXPECT_TRUE(std::filesystem::is_regular_file(c.png));
    const std::string materialName = std::filesystem::path(c.material).filename();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // mtllib line comes first.
    EXPECT_EQ(readFile(c.path).rfind("mtllib " + materialName + "\n", 0), 0u);
  }
}

TEST_F(MeshObjTest, GroupsFacesByTextureInAscendingOrder) {
  Mesh mesh = twoTriangles();
  mesh.faces = {{0, 1, 2}, {1, 2, 3}, {2, 3, 0}, {3, 0, 1}};
  const cv::Mat grey(1, 1, CV_8UC1, cv::Scalar(9));
  mesh.textures = {grey, grey, grey};
  // Faces 0 and 2 use texture 2, so the mesh's first face is written in the last group. Within a
  // group, faces keep their order in the mesh.
  mesh.faceTextures = {2, 0, 2, 1};
  EXPECT_EQ(save(mesh, "mesh.obj"), "");
  EXPECT_EQ(readFile("mesh.obj"),
            "mtllib mesh.mtl\n" + std::string(kTwoTrianglesVertices) +
                "usemtl texture0\nf 2 3 4\n"
                "usemtl texture1\nf 4 1 2\n"
                "usemtl texture2\nf 1 2 3\nf 3 4 1\n");
  EXPECT_EQ(readFile("mesh.mtl"),
            materialBlock(0, "mesh_0.png") + materialBlock(1, "mesh_1.png") +
                materialBlock(2, "mesh_2.png"));
}

// Each failure is one line naming the file; what can still be written is written, and the process
// goes on.
TEST_F(MeshObjTest, ReportsFailuresAsOneLineAndKeepsWriting) {
  // A file in the directory's place makes creating it fail. One message is expected, with no
  // further ones for the files meant to go inside.
  writeFile("blocker", "a file where a directory should be");
  EXPECT_EQ(save(texturedMesh(), "blocker/mesh.obj"),
            "Quillmere ERROR: Could not create directory: blocker/\n");

  // A directory with the OBJ's name keeps that file from being opened, while the material file and
  // the PNG must still appear.
  std::filesystem::create_directory("taken.obj");
  EXPECT_EQ(save(texturedMesh(), "taken.obj"), "Quillmere WARN: could not write taken.obj\n");
  EXPECT_EQ(readFile("taken.mtl"), materialBlock(1, "taken_1.png"));
  EXPECT_TRUE(std::filesystem::is_regular_file("taken_1.png"));

  Mesh unsupported = texturedMesh();
  // A float image cannot be saved, but it is not empty, so unlike the usual texture 0 it still
  // gets a material block, which names a PNG that does not exist.
  unsupported.textures[0] = cv::Mat(2, 2, CV_32FC1, cv::Scalar(0.5));
  EXPECT_EQ(save(unsupported, "float.obj"),
            "Quillmere ERROR: unsupported image type: float_0.png\n");
  EXPECT_FALSE(std::filesystem::exists("float_0.png"));
  EXPECT_TRUE(std::filesystem::is_regular_file("float_1.png"));
  EXPECT_EQ(readFile("float.mtl"),
            materialBlock(0, "float_0.png") + materialBlock(1, "float_1.png"));
  EXPECT_EQ(readFile("float.obj"),
            "mtllib float.mtl\n" + std::string(kTwoTrianglesVertices) +
                "usemtl texture0\nusemtl texture1\nf 1 2 3\nf 3 2 4\n");

  // Here the PNG's own name is taken by a directory; the material must name it all the same.
  std::filesystem::create_directory("busy_1.png");
  EXPECT_EQ(save(texturedMesh(), "busy.obj"),
            "Quillmere ERROR: Failed to save image busy_1.png.\n");
  EXPECT_EQ(readFile("busy.mtl"), materialBlock(1, "busy_1.png"));
}

TEST_F(MeshObjTest, ThrowsBeforeWritingWhenPerFaceArraysBreakTheInvariants) {
  // With two faces and two textures, a per-face array in use needs two entries and texture numbers
  // run from 0 to 1. The cases cover arrays that are too short or empty, and numbers just past
  // either end.
  const std::function<void(Mesh&)> breaks[] = {
      [](Mesh& m) {
        m.faceNormals = {{0, 0, 0}};
      },
      [](Mesh& m) {
        m.faceTexCoords = {{0, 0, 0}};
      },
      [](Mesh& m) { m.faceTextures.clear(); },
      [](Mesh& m) { m.faceTextures = {1}; },
      [](Mesh& m) {
        m.faceTextures = {1, 2};
      },
      [](Mesh& m) {
        m.faceTextures = {-1, 1};
      },
  };
  for (const auto& makeBroken : breaks) {
    Mesh mesh = texturedMesh();
    mesh.normals = {{0, 0, 1}};
    mesh.texCoords = {{0, 0}};
    makeBroken(mesh);
    EXPECT_THROW(mesh.saveObj("broken.obj"), std::out_of_range);
    // The absent file shows that the arrays are checked before the OBJ is opened, so a rejected
    // mesh leaves no partial one behind.
    EXPECT_FALSE(std::filesystem::exists("broken.obj"));
  }
}
