// The size maps of the classic road.
//
// Sizes live in three places: at the CAD points (`tvs_glo.carte_extrem`),
// along the global curves (their `carte`) and, on every pass after the
// first, at the vertices of the background mesh built from the previous
// pass's patch meshes (`tvs_glo.backmap`, with `backflags` marking the sizes
// that gradation keeps).  1e38 is the absence of a size; the host's size
// functions answer -1e38 when they have none.  Every function reports its
// failures through the workspace's error record (source "tavor_m"): 2 memory,
// 3 file, 4 data, 1 a failing routine or a missing service (named in the
// text), 97 the curve-size transfer of the surface gradation.
#ifndef NORVANE_CLASSIC_SIZES_SIZE_MAPS_H
#define NORVANE_CLASSIC_SIZES_SIZE_MAPS_H

#include <cstdint>

#include "classicmodel/workspace.h"
#include "norvane/types.h"

// Absence of a size, and the host's answer when it has none.
constexpr double tvs_no_size = 1e38;
constexpr double tvs_host_no_size = -1e38;

// ---- Settings ------------------------------------------------------------------

// Turns the relative and unset size settings into absolute ones once the
// model's box (`tvs_glo.diagonal`, `bb_min`, `bb_max`) is known, and derives
// `lambdac`, `lambdas`, `kappamin` and the angle terms (`w->sizes`).  Values
// already set win.  Never fails.
void compute_env(tvw *w);

// ---- Anisotropic records (ten doubles, classic/sizes/classic_geometry.h) ----------

// Squared length of v in record M, and the size along the unit vector v.
double tvs_aniso_length2(const double *M, const double v[3]);
double tvs_aniso_size_along(const double *M, const double v[3]);
// The size along v: h1 for an isotropic record, else tvs_aniso_size_along.
double tvs_aniso_size_on(const double *M, const double v[3]);
// Scales M so that its size along v goes from h_old to h_new (only when
// h_new < h_old), h1 not below h_min.
void tvs_aniso_scale_along(double *M, const double v[3], double h_old, double h_new, double h_min);
// The size in [lo, hi] (ten bisection steps) honouring the log-gradation g
// over an edge of length L whose other end has size h0.
double tvs_aniso_gradation_size(double lo, double hi, double h0, double L, double g);
// The curve-end scaling of patch is: the node records of `TSMO[is]` scaled
// along the first and last segments of its curves to the end sizes of the
// global curves of `BACKC3D` (not below the isotropic size `backmap` at the
// end point), then the end sizes lowered to the records.
void aniso_curve_end_scaling(tvw *w, int32_t is);

// ---- Sizes on curves -------------------------------------------------------------

// Physical, geometric and combined size at parameter t of global curve igloc
// (a parameter of its reference patch curve).  `node` is the patch node of a
// curve end, else one more than the patch's node count.
void set_hphyc(tvw *w, int32_t igloc, double t, double *h);
void set_hgeoc(tvw *w, int32_t igloc, double t, double *h, int32_t node);
void set_hc_min(tvw *w, int32_t igloc, double t, double *h, int32_t node);
// The parameter on (is2, ic2) of the point at parameter t on (is, ic).
void curve_param_transfer(tvw *w, int32_t is, int32_t ic, double t, int32_t is2, int32_t ic2, double *t2);
// Curvature radius in space of patch curve (is, ic) at t (1 / kappamin by default).
void curve_curvature_radius(tvw *w, int32_t is, int32_t ic, double t, double *r, int32_t node);
// Lowers the sizes at curve ends (carte by CAD point) to the curves' lengths
// (with `enforce_cad_edge_sizes` on and `patch_independent` off).
void limit_end_sizes_by_curve_length(tvw *w, double *carte);

// ---- Sizes at CAD points and in patches ---------------------------------------------

// Fills `tvs_glo.carte_extrem` (allocated here when missing, npglo + 1).
void set_point_sizes(tvw *w);
void set_hphyp(tvw *w, double *carte);
void set_hgeop(tvw *w, double *carte);
// Overrides `carte_extrem` at the CAD points the imported curves pass through.
void set_hp_import(tvw *w);
// Fills `C3D.TC[igloc].carte` of the imported global curves (`given` set).
void set_carte_imported_curves(tvw *w);
// The anisotropic records of every patch node (`TSMO[is].backmap_aniso`), the
// end sizes of the global curves (`BACKC3D`, rebuilt) and the curve-end
// scaling of every patch.
void set_backmaps(tvw *w);
// The size at CAD point `point` inside patch is, at uv.
void set_hs_min(tvw *w, int32_t is, int32_t point, const double uv[2], double *h);

// ---- Background map of the later passes ---------------------------------------------

// Builds the background map `tvs_glo.backmap` (and `backflags`, count in
// `sizes.backmap_count`) from the patch meshes of the previous pass: the
// physical and geometric maps, one-segment and imported curves, the line
// mesher's wires, volume proximity, gradation and the equalisation across
// periodic faces, curves and points.  `hgeo_flag` is restored at every exit.
void init_mesh_disc(tvw *w);
// The physical and the geometric size at every background vertex (carte
// has maxps + 1 entries).
void creer_cartephy(tvw *w, double *carte);
void creer_cartegeo(tvw *w, double *carte);
// Replaces a per-triangle backmap by a per-vertex one (each vertex the
// smallest value of its triangles, hphymax without any).
void triangles_to_vertices_metricmap(tvw *w);
// Copies the sizes of the imported global curves of `BACKC3D` into the
// backmap and marks them fixed in `backflags`.
void set_backmap_imported_curves(tvw *w);

// Grades the backmap along the edges of the background patches.
void gradate_surf(tvw *w);
// Grades the anisotropic records of the background patches and the curve
// sizes.
void gradate_surf_aniso(tvw *w);
// The gradation driver: surface gradation, and, with a positive
// `sizes.volume_gradation`, gradation through the volume mesh of the
// background vertices, until the sizes settle.  0, -1 (code 1) or -5 (code 2).
int gradate_sizes(tvw *w);
// The file-based volume gradation along the tetrahedra of the box mesh
// "<dir><prefix>.back.noboiteb.mesh".
void gradate_vol(tvw *w);
// Lowers the backmap to the volume proximity sizes of the background mesh
// (a failing computation leaves it as it is, with a message).
void tvs_volume_proximity(tvw *w);
// The background patch meshes as a core surface mesh: the NP vertices (an
// unset coordinate as 0, the CAD point tags) and one triangle per real
// triangle, two per quadrangle ("p2" through its vertices), reversed on a
// patch against its face, tagged with the face's tag.  0, -1 with code 4
// for another element type, or a core status.
int tvs_mesh_to_core_mesh(tvw *w, norvane_mesh *mesh);

// Helpers of the gradations: the distance between background vertices, the
// lengths of the edges of the edge stack (a new array, null with code 2),
// and the imposition of the line mesher's curve sizes (0, or the failing
// status; a missing service sets code 1).
double tvs_vertex_distance(const tvw *w, int32_t a, int32_t b);
double *tvs_edge_lengths(tvw *w, const char *field);
int tvs_impose_line_sizes(tvw *w, bool aniso);

#endif
