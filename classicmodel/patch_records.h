// The patch model of the classic core mesher: the surface to mesh as patches
// (one per CAD face) bounded by curves, the curves also held once as global
// 3D curves shared by the patches.
//
// Records:
// - `tsmo_patch`, the patch record.  One layout for the patches of the model
//   (`TSMO[is]`), their 2D boundaries handed to the domain meshers
//   (`TC2D[is]`, `BACKTC2D[is]`) and the global curve sets (`C3D`,
//   `BACKC3D`, whose curve array holds the global curves by number);
// - `tsmo_curve`, the curve record `TC` of a patch (or a global curve);
// - `ms`, the 2D mesh record `ms2d` of a patch in its parameter domain (also
//   the record of the 2D mesh file, classicmodel/meshfiles.h);
// - `tsmo_subcurve`, one portion of a composite curve;
// - `tsmo_import`, an imported curve `TI[icimp]`.
//
// Numbering: arrays of records and of per-point integers or reals are
// 1-based (one entry more than their count, entry 0 unused); coordinate
// arrays (`uv`, `xyz`, `P`, `internes_uv`, the support coordinates) are
// packed and 0-based, point j (from 1) of a uv array at 2 (j - 1).  A 0 in a
// reference field means none.  Every array is allocated zero-filled through
// the suite's allocation functions and owned by the record that holds it; a
// null pointer is an array not allocated.  The free functions set every
// freed pointer to null and every freed count to 0, so freeing twice is
// harmless.
#ifndef NORVANE_CLASSICMODEL_PATCH_RECORDS_H
#define NORVANE_CLASSICMODEL_PATCH_RECORDS_H

#include <cstdint>

struct tvw;  // the classic workspace (classicmodel/workspace.h)

// 2D mesh of a patch in its parameter domain.  Besides the arrays of the .ms
// file the record owns further arrays of the 2D meshers; clear_ms releases
// them all.
struct ms {
    char element[8];        // element type name: "p1", "p2", "q1.0", "q1.1", "q2.0", "q2.1"
    int32_t dimension;      // 2
    int32_t nsubdomain;     // the third count of the .ms header
    double *P;              // 2 reals (u, v) per point
    int32_t np;
    int32_t np_second;      // point count of the second triangle run (full quadrangles)
    void *point_arrays[2];  // further per-point arrays
    int32_t nedge;          // boundary edges expected or present
    int32_t nedge_second;   // edge count of the second triangle run
    int32_t *edges;         // the boundary edges
    int32_t *F;             // nodes-per-element vertex numbers per element
    int32_t ne;
    int32_t *FRef;          // ne + 1 references, from 1
    void *element_arrays[6];// further arrays of the 2D meshers
    int32_t *adjacency;     // same shape as F, when present
    int32_t *degelem;       // 3 integers per degenerate element
    int32_t ndegelem;
};

// One portion of a composite curve (a curve whose `iccad` is -1): the position
// of the portion's CAD edge in its face, negated when the portion runs against
// the composite curve, and the portion's parameter range on that edge.
struct tsmo_subcurve {
    int32_t iccad;
    double tmin;
    double tmax;
};

// Curve record `TC`.  A curve of a patch, or, in `C3D` and `BACKC3D`, a
// global curve.
struct tsmo_curve {
    int32_t np;         // points of the current discretization (0: none)
    int32_t nsub;       // entries of `subcurves`
    int32_t refc;       // global curve number; before renumbering the given reference
    int32_t typc;       // 1 boundary curve, 2 internal curve
    int32_t refp1;      // global point number of the first extremity
    int32_t refp2;      // global point number of the last extremity
    int32_t igloccad;   // the `refc` given by the CAD input, kept when `refc` changes
    int32_t iccad;      // position (from 1) of the CAD edge in its face; 0 none
                        // (range [0, 1]); negative: `tmin`, `tmax` kept as they are
    int32_t cycle;      // 1 when another curve with another `refc` joins the same two ends
    int32_t ref2d[2];   // 2D point numbers (1..nref2d) of the two extremities in the patch
    int32_t sens;       // along its global curve: 1 same, -1 reversed, 0 degenerate
    int32_t pairing;    // scratch value of the pairing of curves by their middles
    int32_t given;      // `C3D`: 1 when the discretization was taken as it is
    int32_t partner;    // set on the first part of a split curve: the index of its
                        // second part in the patch (0 none)
    int32_t *iglopc;    // np + 1: global point number of each point
    double tmin;        // parameter range on the CAD edge
    double tmax;
    double *t;          // np + 1: curve parameter of each point
    double *carte;      // np + 1: size at each point
    double *s2d;        // np + 1: cumulated parameter-domain length (0 at the first point)
    double *s3d;        // np + 1: cumulated 3D length (0 at the first point)
    double *uv;         // 2 np: u, v of each point
    double *xyz;        // 3 np: x, y, z of each point
    tsmo_subcurve *subcurves;  // nsub + 1: the portions of a composite curve
    uint8_t degenerated;       // 1 when the CAD edge is degenerated
};

// Size record of a patch mesh: one size per point of the mesh.
struct tsmo_size {
    double *carte;  // count + 1, from 1
    int32_t kind;   // 1 when created
    int32_t count;
};

// Support triangulation of a patch (filled by the support builders).
struct tsmo_support {
    int32_t kind;  // 1 linear (three vertices per triangle), else quadratic (six)
    double *uv;    // 2 per vertex
    double *xyz;   // 3 per vertex
    int32_t np;    // vertices
    int32_t ne;    // boundary edges of the support when it was built (the edges are not kept)
    int32_t *tt;   // vertex numbers of the triangles
    int32_t nt;    // triangles
};

// Patch record.
struct tsmo_patch {
    int32_t nc;          // curve records in `TC`
    int32_t refs;        // `TSMO`: the CAD face number, after renumbering `is`;
                         // `TC2D`: the `TSMO` patch it describes
    int32_t iglopmax;    // `C3D`: global points once the curve interiors are numbered
    int32_t nref2d;      // distinct 2D extremity points of the boundary
    int32_t npb;         // `TC2D`: boundary points
    int32_t side;        // parametric domain side given with the input (0 none)
    int32_t status;      // `TC2D`: 0 meshed, else the error code of its failure
    int32_t surforient;  // face against its surface: 1 same, -1 reversed, 0 unknown
    double uvmin[2];     // box of the points of the patch's curves in (u, v)
    double uvmax[2];
    double uvscale[2];   // 1 / extent; an extent that is not positive counts as 1
    double xyzmin[3];    // box in space
    double xyzmax[3];
    int32_t *iglops;     // `TC2D`: global point number of each 2D mesh point but the
                         // four box corners at the end of `P`
    tsmo_curve *TC;      // nc + 1: the curves in boundary order
    ms ms2d;             // `TC2D`: the 2D mesh of the patch
    tsmo_size hsiso;     // `TC2D`: one size per point of the patch mesh
    int32_t np;          // `TSMO`: interior points imposed in the patch
    int32_t *internes_refp;  // np + 1: reference of each interior point
    double *internes_uv;     // 2 np: u, v of each interior point
    tsmo_support support;
    int32_t grid_n[2];   // cells in u and v of the 2D search grid (at most 64 each)
    int32_t *grid_head;  // per cell, the start of its list in `grid_list`
    int32_t *grid_list;
    double grid_min[2];
    double grid_max[2];
    double grid_scale;   // inverse of the cell size
    double *backmap_aniso;   // ten values of the anisotropic background size per point
    double *backmap_extrem;  // `TC2D`: twenty values per curve, ten per extremity
};

// Imported curve `TI[icimp]` (filled by the import of curves and points).
struct tsmo_import {
    int32_t count;    // points
    int32_t *pcs;     // count + 1 each, from 1
    int32_t *pcsori;
    int32_t *is;
    int32_t *ic;
    int32_t *iglopi;
    double *t;        // count + 1, from 1
    double *uv;       // 2 count
    double *xyz;      // 3 count
};

// The table of imported curves given with the input (`tvs_glo.import_input`):
// curve records in the patch-curve layout.  A curve given in space has its
// points in `np` and `xyz`; in the "is_ic_t" import format a curve names
// instead a patch `is[icimp]` and a curve `ic[icimp]` of that patch, with its
// point parameters in `t` (1-based, `np` of them) and its range in `tmin`,
// `tmax`; the import then computes its `uv` and `xyz`.  The table and its
// arrays belong to whoever set it; its curves are released with
// tsmo_curve_free.
struct tsmo_import_table {
    int32_t nc;        // imported curves
    tsmo_curve *TC;    // nc + 1: the curves
    int32_t *is;       // nc + 1: "is_ic_t": the patch of each curve
    int32_t *ic;       // nc + 1: "is_ic_t": its curve in that patch
};

// Sets up `S` with `nc` zeroed curve records (no array when `nc` is 0; a
// negative `nc` counts as 0): `refs`, `side`, `surforient`, `np`, the
// support kind and counts and the size count 0, the size kind 1, every array
// pointer null (what it held before is not released), `ms2d` an empty "p1"
// mesh (dimension and counts 0).  `nref2d`, `npb`, `iglopmax`, the
// boxes and the grid sizes keep their values.  When the curve array cannot
// be allocated: status 2 "malloc failed: S->TC[nc + 1]" in the workspace's
// error record, `TC` null and `nc` as asked (the caller stops at its check).
void tsmo_patch_init(tvw *w, tsmo_patch *S, int32_t nc);

// Releases every array of `S`, its curves' arrays and subcurves included, and
// the curve array itself: counts 0, pointers null, the size kind back to 1.
// `w` is the workspace of the record (not read; null is accepted).
void tsmo_patch_free(tvw *w, tsmo_patch *S);

// Releases the point arrays of a curve (`iglopc`, `t`, `carte`, `s2d`, `s3d`,
// `uv`, `xyz`) and sets `np` to 0; `subcurves` and `nsub` stay.
void tsmo_curve_free(tsmo_curve *c);

// Releases the eight arrays of an imported curve and sets `count` to 0.
void ti_free(tsmo_import *ti);

#endif
