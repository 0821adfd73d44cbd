// Surface points of the patch mesher and their evaluation cache, and two
// functions on the support polylines of face edges and wires.
//
// The patch mesher creates a surface point for each candidate point of a
// face's parameter domain, fills its uv, the face's parameter box and
// extent, its evaluation function and the reference norms, and clears the
// cache bits whenever it moves the point.  The cache evaluates each order at
// most once: a point costs one regularised evaluation of its first
// derivatives and one of its second ones, every later query is a copy.  At a
// degenerate point (a pole, a collapsed side, a badly scaled tangent) the
// derivatives are those of the first regular neighbour found on rings of
// eight directions around the point; the coordinates stay the point's own.
//
// A surface point belongs to one patch-mesher run on one thread: the cache
// is written without a lock.
#ifndef NORVANE_SIZING_SURFACE_POINT_H
#define NORVANE_SIZING_SURFACE_POINT_H

#include <cstdint>

#include "norvane/cad.h"
#include "process/process_cad.h"

// Cache bits of surface_point::flags.
enum : uint32_t {
    SURFACE_POINT_XYZ = 1u,               // xyz cached
    SURFACE_POINT_FIRST = 2u,             // su, sv cached
    SURFACE_POINT_SECOND = 4u,            // suu, suv, svv cached
    SURFACE_POINT_REGULAR = 8u,           // the cached derivatives are regular
    SURFACE_POINT_FROM_SOURCES = 16u,     // its physical metric came from the size sources
    SURFACE_POINT_CACHE_BITS = 31u,       // the bits the patch mesher clears when it moves the point
};

struct surface_point {
    double uv[2];
    double xyz[3];
    double su[3], sv[3];
    double suu[3], suv[3], svv[3];
    double uv_min[2], uv_max[2];  // the face's parameter box: the neighbour search stays in it
    double uv_extent[2];          // its extent: the search steps are 1 per cent of it
    int32_t hint;                 // the size-mesh triangle that last held the point, 0 none
    norvane_cad_surface_function evaluate;  // outputs passed as null are not computed
    void *evaluate_data;
    double ref_u2, ref_v2;  // reference squared norms of su and sv; 0 disables each test
    uint32_t flags;         // SURFACE_POINT_*
    // The last derivatives that surface_point_evaluate tested at the point
    // itself, with the reference norms of the test and its answer (bad set
    // when they are degenerate or badly scaled); none while `tested` is 0.
    // On a surface whose derivatives repeat from point to point (a plane)
    // the test is not made again.
    double tested_su[3], tested_sv[3];
    double tested_ref_u2, tested_ref_v2;
    uint32_t tested, tested_bad;
};

// The point's coordinates, evaluated (without regularisation) on first use.
// 0, the evaluation's status, or -1 for a null point or a point without an
// evaluation function.
int surface_point_get_xyz(surface_point *point, double xyz[3]);

// The regularised first (second) derivatives, evaluated once by
// surface_point_evaluate with order 0 (1); the getters also cache whether
// they are regular (SURFACE_POINT_REGULAR), which *regular (when not null)
// receives on success.  Same statuses.
int surface_point_get_first_derivatives(surface_point *point, double su[3], double sv[3], int *regular = nullptr);
int surface_point_get_second_derivatives(surface_point *point, double suu[3], double suv[3], double svv[3]);

// Evaluates xyz and su, sv (order 0), also suu, suv, svv (order 1), into the
// point, looking for a regular neighbour when the derivatives are degenerate
// or badly scaled.  *regular is 1 when the stored derivatives are not
// degenerate.  0, the status of a failing evaluation at a neighbour or of the
// final evaluation at the point itself, or -1 for a point without an
// evaluation function.  The cache bits are left to the getters.
int surface_point_evaluate(surface_point *point, int order, int *regular);

// The unit tangent at parameter t of the support polyline of the face edge
// (or, when it is null, of the wire).  0, or -1 for a polyline whose points
// all coincide (or that has fewer than two points).
int discrete_curve_tangent(const process_face_edge *edge, const process_wire *wire, double t, double tangent[3]);

// The parameter on face edge b of the point at parameter t on face edge a,
// two occurrences of one CAD edge, by the same fraction of their lengths.
// *hint is the segment of a where the search starts (clamped into a's
// segments) and is updated; callers pass increasing parameters.  0, or -1 for
// a zero-length a or a point that cannot be placed on b.
int discrete_curve_map_param(const process_face_edge *a, const process_face_edge *b, double t, int32_t *hint,
                             double *t_b);

#endif
