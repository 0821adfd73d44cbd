// The CAD-file host on OCCT shapes: primitives written to BREP and STEP
// files, read back and meshed through the host, checked against OCCT's own
// area and volume; the same output on one and eight threads; the command
// line; an unsewn file meshed as it is, or sewn on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <BRepAlgoAPI_Cut.hxx>
#include <BRepAlgoAPI_Fuse.hxx>
#include <BRepBuilderAPI_Copy.hxx>
#include <BRepGProp.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCone.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRepPrimAPI_MakeSphere.hxx>
#include <BRepPrimAPI_MakeTorus.hxx>
#include <BRepTools.hxx>
#include <BRep_Builder.hxx>
#include <GProp_GProps.hxx>
#include <IGESControl_Writer.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_Printer.hxx>
#include <STEPControl_Writer.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Compound.hxx>
#include <gp_Ax2.hxx>
#include <gp_Pnt.hxx>

#include "cad_mesh_run.h"

namespace {

constexpr double area_tolerance = 0.01;
constexpr double volume_tolerance = 0.02;

std::string test_path(const std::string &name)
{
    std::filesystem::create_directories(NORVANE_CAD_MESH_TEST_DIR);
    return std::string(NORVANE_CAD_MESH_TEST_DIR) + "/" + name;
}

// Writes the shape as BREP, IGES or STEP (by the file's extension), without
// OCCT's transfer report on the standard output.
bool write_shape(const TopoDS_Shape &shape, const std::string &path)
{
    const Handle(Message_Messenger) &messenger = Message::DefaultMessenger();
    for (Message_SequenceOfPrinters::Iterator it(messenger->Printers()); it.More(); it.Next())
        it.Value()->SetTraceLevel(Message_Fail);
    if (path.size() > 5 && path.substr(path.size() - 5) == ".brep") return BRepTools::Write(shape, path.c_str());
    if (path.size() > 4 && path.substr(path.size() - 4) == ".igs") {
        // The B-rep mode keeps the faces' shared edges.
        IGESControl_Writer writer("MM", 1);
        return writer.AddShape(shape) && writer.Write(path.c_str());
    }
    STEPControl_Writer writer;
    if (writer.Transfer(shape, STEPControl_AsIs) != IFSelect_RetDone) return false;
    return writer.Write(path.c_str()) == IFSelect_RetDone;
}

TopoDS_Shape box() { return BRepPrimAPI_MakeBox(2.0, 1.0, 1.0).Shape(); }
TopoDS_Shape cylinder() { return BRepPrimAPI_MakeCylinder(0.5, 1.5).Shape(); }
TopoDS_Shape sphere() { return BRepPrimAPI_MakeSphere(1.0).Shape(); }
TopoDS_Shape torus() { return BRepPrimAPI_MakeTorus(1.5, 0.5).Shape(); }
// A cone to its apex: a degenerated edge at the apex.
TopoDS_Shape cone() { return BRepPrimAPI_MakeCone(1.0, 0.0, 1.5).Shape(); }

TopoDS_Shape box_with_hole()
{
    const TopoDS_Shape block = BRepPrimAPI_MakeBox(2.0, 2.0, 1.0).Shape();
    const TopoDS_Shape hole = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(1.0, 1.0, -0.5), gp::DZ()), 0.5, 2.0).Shape();
    return BRepAlgoAPI_Cut(block, hole).Shape();
}

// A cube with a round boss on its top: the fused faces meet along a circle.
TopoDS_Shape fused_pair()
{
    const TopoDS_Shape cube = BRepPrimAPI_MakeBox(1.0, 1.0, 1.0).Shape();
    const TopoDS_Shape boss = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0.5, 0.5, 0.5), gp::DZ()), 0.3, 1.0).Shape();
    return BRepAlgoAPI_Fuse(cube, boss).Shape();
}

// Two solids that touch along a face, not fused: two closed surfaces.
TopoDS_Shape touching_boxes()
{
    BRep_Builder builder;
    TopoDS_Compound compound;
    builder.MakeCompound(compound);
    builder.Add(compound, BRepPrimAPI_MakeBox(1.0, 1.0, 1.0).Shape());
    builder.Add(compound, BRepPrimAPI_MakeBox(gp_Pnt(1.0, 0.0, 0.0), 1.0, 1.0, 1.0).Shape());
    return compound;
}

// The faces of a box, each copied on its own: no edge is shared.
TopoDS_Shape unsewn_box()
{
    BRep_Builder builder;
    TopoDS_Compound compound;
    builder.MakeCompound(compound);
    for (TopExp_Explorer it(box(), TopAbs_FACE); it.More(); it.Next())
        builder.Add(compound, BRepBuilderAPI_Copy(it.Current()).Shape());
    return compound;
}

struct shape_case {
    const char *file;
    std::function<TopoDS_Shape()> make;
    const char *size;
    std::vector<std::pair<std::string, std::string>> params;
};

std::ostream &operator<<(std::ostream &out, const shape_case &c) { return out << c.file; }

cad_mesh_result mesh_file(const std::string &path, const char *size, int threads,
                          std::vector<std::pair<std::string, std::string>> params = {})
{
    cad_mesh_options options;
    options.input = path;
    options.size = size;
    options.threads = threads;
    options.params = std::move(params);
    options.keep_mesh = true;
    cad_mesh_result result;
    run_cad_mesh(options, &result);
    return result;
}

class CadMeshPrimitive : public ::testing::TestWithParam<shape_case> {};

// Closed, with OCCT's area and volume, on one thread and on eight with the
// same output.
TEST_P(CadMeshPrimitive, ClosedWithTheSolidsAreaAndVolumeOnAnyThreadCount)
{
    const shape_case &c = GetParam();
    const std::string path = test_path(c.file);
    ASSERT_TRUE(write_shape(c.make(), path));

    TopoDS_Shape read;
    std::string error;
    ASSERT_TRUE(occt_read_shape(path.c_str(), &read, &error)) << error;
    GProp_GProps surface, volume;
    BRepGProp::SurfaceProperties(read, surface);
    BRepGProp::VolumeProperties(read, volume);

    const cad_mesh_result one = mesh_file(path, c.size, 1, c.params);
    ASSERT_TRUE(one.status == 0 || one.status == 1) << one.error;
    EXPECT_TRUE(one.error.empty()) << one.error;
    EXPECT_EQ(one.cad.free_edges, 0);
    EXPECT_EQ(one.cad.skipped_faces, 0);
    EXPECT_TRUE(one.cad.thread_safe);
    EXPECT_GT(one.mesh.triangles, 0);
    EXPECT_EQ(one.mesh.open_sides, 0);
    EXPECT_EQ(one.mesh.nonmanifold_sides, 0);
    EXPECT_NEAR(one.mesh.area, surface.Mass(), area_tolerance * surface.Mass());
    EXPECT_NEAR(one.mesh.volume, volume.Mass(), volume_tolerance * volume.Mass());

    const cad_mesh_result eight = mesh_file(path, c.size, 8, c.params);
    EXPECT_EQ(eight.status, one.status);
    EXPECT_EQ(eight.coordinates, one.coordinates);
    EXPECT_EQ(eight.triangles, one.triangles);
    EXPECT_EQ(eight.quadrangles, one.quadrangles);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CadMeshPrimitive,
                         ::testing::Values(shape_case{"box.step", box, "0.2", {}},
                                           shape_case{"cylinder.brep", cylinder, "0.1", {}},
                                           shape_case{"sphere.step", sphere, "0.15", {}},
                                           shape_case{"torus.brep", torus, "0.1", {}},
                                           shape_case{"cone.step", cone, "0.1", {}},
                                           shape_case{"cylinder.igs", cylinder, "0.1", {}},
                                           shape_case{"box_with_hole.step", box_with_hole, "0.1", {}},
                                           shape_case{"fused_pair.brep", fused_pair, "0.06", {}},
                                           // The touching faces coincide: listed as contacts,
                                           // left as they are.
                                           shape_case{"touching_boxes.step", touching_boxes, "0.2", {}}),
                         [](const ::testing::TestParamInfo<shape_case> &info) {
                             std::string name = info.param.file;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// An unsewn shape is meshed as it is (its faces apart), and closed when the
// library is asked to sew it.
TEST(CadMeshHost, UnsewnFileIsMeshedAsItIsOrSewnOnRequest)
{
    const std::string path = test_path("unsewn_box.brep");
    ASSERT_TRUE(write_shape(unsewn_box(), path));
    const cad_mesh_result apart = mesh_file(path, "0.25", 2);
    ASSERT_TRUE(apart.status == 0 || apart.status == 1) << apart.error;
    EXPECT_EQ(apart.cad.free_edges, 24);
    EXPECT_FALSE(apart.sewing_asked);
    EXPECT_GT(apart.mesh.open_sides, 0);

    const cad_mesh_result sewn = mesh_file(path, "0.25", 2, {{"process_3d_topology", "yes"}});
    ASSERT_TRUE(sewn.status == 0 || sewn.status == 1) << sewn.error;
    EXPECT_TRUE(sewn.sewing_asked);
    EXPECT_EQ(sewn.mesh.open_sides, 0);
    EXPECT_EQ(sewn.mesh.nonmanifold_sides, 0);
}

// The command: a relative size, a thread count and a parameter; the report
// on the standard output and the .mesh file.
TEST(CadMeshHost, CommandMeshesAFileAndReports)
{
    const std::string path = test_path("command_box.brep"), out = test_path("command_box.mesh");
    ASSERT_TRUE(write_shape(box(), path));
    std::remove(out.c_str());
    const std::string command = std::string(NORVANE_CAD_MESH_COMMAND) + " " + path + " 5% " + out +
                                " 2 element_generation=triangle > " + out + ".txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream report(out + ".txt");
    std::stringstream text;
    text << report.rdbuf();
    const std::string printed = text.str();
    for (const char *line : {"model: 6 faces, 12 edges (0 seams, 0 degenerated), 8 points", "status 0",
                             "open sides 0", "non-manifold sides 0", "quality min", "wrote"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << " not in\n" << printed;
    std::ifstream mesh(out);
    std::string first;
    mesh >> first;
    EXPECT_EQ(first, "MeshVersionFormatted");
    EXPECT_EQ(std::system((std::string(NORVANE_CAD_MESH_COMMAND) + " " + path + " zero " + out + " > /dev/null 2>&1").c_str()) == 0,
              false);
}

}  // namespace
