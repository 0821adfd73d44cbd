// One meshing of a CAD file: read it with OCCT, bind it, compute with the
// library and summarise the mesh.  The command-line host prints the result;
// the tests check it.
#ifndef NORVANE_EXAMPLE_CAD_MESH_RUN_H
#define NORVANE_EXAMPLE_CAD_MESH_RUN_H

#include <string>
#include <utility>
#include <vector>

#include "occt_cad.h"

struct cad_mesh_options {
    std::string input;   // .step, .stp, .iges, .igs, .brep or .brp
    std::string size;    // absolute ("0.5"), or relative to the diagonal ("1%", "0.01r")
    std::string output;  // the .mesh file to write (empty: none)
    int threads = 4;
    std::vector<std::pair<std::string, std::string>> params;  // handed to norvane_tarnel_set_param
    bool keep_mesh = false;                                  // copy the mesh into the result
};

struct mesh_summary {
    int32_t vertices = 0, triangles = 0, quadrangles = 0;
    int32_t open_sides = 0;         // element sides used by one element
    int32_t nonmanifold_sides = 0;  // element sides used by more than two
    double quality_min = 0.0, quality_mean = 0.0;  // triangle shape quality, 1 for equilateral
    double area = 0.0, volume = 0.0;               // volume: enclosed by the outward-oriented elements
};

struct cad_mesh_result {
    int status = -1;           // of norvane_tarnel_compute_mesh, or -1 before it
    bool computed = false;     // norvane_tarnel_compute_mesh ran
    std::string error;         // why the run stopped before computing, or what failed after it
    double diagonal = 0.0, size = 0.0;
    occt_cad_report cad;
    mesh_summary mesh;
    double seconds = 0.0;      // wall-clock time of the computation
    bool sewing_asked = false; // process_3d_topology=yes was passed
    int32_t messages = 0, error_messages = 0, warning_messages = 0;
    std::vector<std::string> message_texts;  // the messages but the progress ones, in order
    bool written = false;
    // With keep_mesh: xyz of every vertex, and the elements' vertex numbers.
    std::vector<double> coordinates;
    std::vector<int32_t> triangles, quadrangles;
};

// The size in model units for `text`, or a value <= 0 when it is not a size.
double parse_size(const std::string &text, double diagonal);

// Reads, binds, meshes and summarises; the result's status is that of the
// computation (0 or 1 for a mesh).
void run_cad_mesh(const cad_mesh_options &options, cad_mesh_result *result);

#endif
