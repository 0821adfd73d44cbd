// The binding of an Open CASCADE shape to the library's CAD model, written
// against the public C interface only.
//
// Every OCCT face becomes one CAD face whose surface callback evaluates the
// face's Geom_Surface (point and derivatives up to the second), with the
// face's orientation, its (u, v) bounds as parametric range and the surface's
// periodicity.  Every use of an OCCT edge by a face becomes one edge handle
// from the edge's pcurve on that face; all handles of one OCCT edge carry that
// edge's index as CAD edge id (so faces sharing it mesh conforming), a seam
// is two handles of one id on its face, degenerated edges are flagged, the
// ends carry the indices of the OCCT vertices as CAD point ids and the corners
// of each wire are numbered as the handles' (u, v) extremities.  Support
// vertices are sampled once per OCCT edge along its 3D curve (the same
// polyline for every handle), and the 3D curve is handed to every handle.
#ifndef NORVANE_EXAMPLE_OCCT_CAD_H
#define NORVANE_EXAMPLE_OCCT_CAD_H

#include <memory>
#include <string>
#include <vector>

#include <TopoDS_Shape.hxx>

#include <norvane/tarnel.h>

// What the binding found in the shape and did with it.
struct occt_cad_report {
    int32_t faces = 0;               // OCCT faces handed to the library
    int32_t skipped_faces = 0;       // faces left out: no wire, or an edge without a pcurve
    int32_t edges = 0;               // CAD edges (OCCT edges used by the faces)
    int32_t free_edges = 0;          // edges bounding a single face (open or unsewn shape)
    int32_t seams = 0;               // edges used twice by one face
    int32_t degenerated_edges = 0;   // poles and apexes
    int32_t vertices = 0;            // CAD points
    int32_t loose_curves = 0;        // edges outside every face, left out
    int32_t unordered_faces = 0;     // faces with a wire whose corners are left to the library to number
    bool thread_safe = false;        // whether the model was declared thread-safe
};

// The evaluation records that the model's callbacks read: they must outlive
// the CAD model (and every session that uses it).
struct occt_cad_host;

struct occt_cad_host_deleter {
    void operator()(occt_cad_host *host) const;
};
using occt_cad_host_ptr = std::unique_ptr<occt_cad_host, occt_cad_host_deleter>;

// Reads a STEP (.step, .stp), IGES (.iges, .igs) or BREP (.brep, .brp) file.
// False with a reason in `error` when the file cannot be read or holds no
// shape.
bool occt_read_shape(const char *path, TopoDS_Shape *shape, std::string *error);

// The diagonal of the shape's bounding box (0 for an empty shape).
double occt_shape_diagonal(const TopoDS_Shape &shape);

// Builds the CAD model of `shape` on `context`, its edges sampled at most
// `spacing` apart.  The model is attached to the context; the records its
// callbacks read are returned in `host`.  Null on failure (nothing is left
// attached).
norvane_cad *occt_build_cad(norvane_context *context, const TopoDS_Shape &shape, double spacing,
                            occt_cad_host_ptr *host, occt_cad_report *report);

#endif
