// The size, metric and surface services that the domain meshers ask about
// the face they mesh: edge lengths in size units, the size or the metric at
// a point, the parameter-plane metric a size or a 3D metric induces, the
// quality of a triangle measured on the surface, and the vertices' points.
//
// Each comes in two forms.  With the workspace's `process_mode` set (the
// default path), `is` is the index of a face of the process CAD model
// (`faces[is]`) and the answers come from sizing/.  Otherwise (the classic
// path) `is` is a patch of the classic model; what the classic model knows
// of its patches is reached through the hook record `kvtms_classic_hooks`
// that the classic mesher installs in the workspace's mesher share.  A
// classic service whose hook is missing sets code 4 naming the hook.
#ifndef NORVANE_DOMAINMESH_KVTMS_SIZES_H
#define NORVANE_DOMAINMESH_KVTMS_SIZES_H

#include <cstdint>

#include "classicmodel/workspace.h"
#include "norvane/cad.h"

struct process_face;
struct tarnel_process_cad;

// A classic frame: two unit directions and the sizes along them.
struct kvtms_frame {
    double d1[3], d2[3];
    double h1, h2;
};

// What the classic model answers about its patches.  Every hook takes the
// workspace; the ones that can fail set its error record.
struct kvtms_classic_hooks {
    // The patch's CAD face, or null.
    norvane_cad_face *(*patch_face)(tvw *w, int32_t is);
    // The index of the patch's face among the session's CAD faces.
    int32_t (*patch_face_index)(tvw *w, int32_t is);
    // The patch's boundary points (numbered first among its vertices).
    int32_t (*boundary_point_count)(tvw *w, int32_t is);
    // The patch's uv extents (a factor in u and in v).
    void (*uv_extents)(tvw *w, int32_t is, double extent[2]);
    // The 3D point of boundary point ip from the discretised curves; 0, or
    // -1 with the error record set.
    int (*xyz_from_disc_curve)(tvw *w, int32_t is, int32_t ip, double xyz[3]);
    // The classic physical size at uv on CAD face `face`.
    void (*set_hphys)(tvw *w, int32_t face, const double uv[2], double *h);
    // The classic isotropic geometric size at uv.
    void (*set_hgeos)(tvw *w, int32_t is, int32_t ip, const double uv[2], double *h);
    // The classic anisotropic geometric frame at uv.
    void (*set_hgeos_aniso)(tvw *w, int32_t is, int32_t ip, const double uv[2], kvtms_frame *frame);
    // Regularised first derivatives at boundary point ip, for an isotropic
    // (surf1) or an anisotropic (kappa) metric.
    void (*find_regular_surf1)(tvw *w, int32_t is, int32_t ip, const double uv[2], double su[3], double sv[3]);
    void (*find_regular_kappa)(tvw *w, int32_t is, int32_t ip, const double uv[2], double su[3], double sv[3]);
    // The patch's mesh of the previous pass (the background of an adaptation
    // run in memory): its element name is `env.element_bms`, its points the
    // background vertices; null when there is none.
    const struct ms *(*background_mesh)(tvw *w, int32_t is);
};

// Installs the classic hooks (null: none) in the workspace's mesher share.
void kvtms_set_classic_hooks(tvw *w, const kvtms_classic_hooks *hooks);

// The process face `faces[is]`, or null with code 4.
process_face *kvtms_process_face(tvw *w, int32_t is);

// Edge lengths: the squared 3D length into *len2, the squared length in
// sizes (h1 at the first end, h2 at the second) returned.
double set_length2_select(tvw *w, int32_t is, int32_t ip1, int32_t ip2, const double xyz1[3], const double xyz2[3],
                          double h1, double h2, double *len2);
double set_length2_xyz_select(tvw *w, int32_t is, int32_t ip1, int32_t ip2, const double uv1[2], const double uv2[2],
                              double h1, double h2, double *len2);
double process_set_length2(const tarnel_process_cad *cad, int32_t is, int32_t ip1, int32_t ip2, const double xyz1[3],
                           const double xyz2[3], double h1, double h2, double *len2);
double process_set_length2_uv(const tarnel_process_cad *cad, int32_t is, int32_t ip1, int32_t ip2,
                              const double uv1[2], const double uv2[2], double h1, double h2, double *len2);
double set_length2(tvw *w, int32_t is, int32_t ip1, int32_t ip2, const double xyz1[3], const double xyz2[3], double h1,
                   double h2, double *len2);
double set_length2_uv(tvw *w, int32_t is, int32_t ip1, int32_t ip2, const double uv1[2], const double uv2[2],
                      double h1, double h2, double *len2);

// Sizes and metrics at a point.
void kvtms_set_hphys(tvw *w, int32_t face, const double uv[2], double *h);
void kvtms_set_hgeos(tvw *w, int32_t is, int32_t ip, const double uv[2], double *h);
void set_hgeos_select(tvw *w, int32_t is, int32_t ip, const double uv[2], double *h);
void metric_at_point_select(tvw *w, int32_t is, int32_t ip, const double uv[2], double tensor[6]);
void aniso_metric_from_frame(const kvtms_frame *frame, double tensor[6]);
void surface_metric_iso(tvw *w, int32_t is, int32_t ip, const double uv[2], double h, double m[3]);
void surface_metric_aniso(tvw *w, int32_t is, int32_t ip, const double uv[2], const double tensor[6], double m[3]);

// Triangle qualities on the surface: twice the area over the sum of the
// squared edges, negative when the triangle is folded against the surface.
void surface_triangle_quality_uv(tvw *w, int32_t is, const double uv1[2], const double uv2[2], const double uv3[2],
                                 double normal[3], double *quality);
void surface_triangle_quality_xyz(tvw *w, int32_t is, const double uv1[2], const double uv2[2], const double uv3[2],
                                  double normal[3], const double xyz1[3], const double xyz2[3], const double xyz3[3],
                                  int orientation, double *quality);
void uv_triangle_quality_3d(const tvw *w, const tarnel_process_cad *cad, int32_t face, const double uv1[2],
                            const double uv2[2], const double uv3[2], double normal[3], double *quality);
void xyz_triangle_quality_3d(const tvw *w, const tarnel_process_cad *cad, int32_t face, const double uv1[2],
                             const double uv2[2], const double uv3[2], double normal[3], const double xyz1[3],
                             const double xyz2[3], const double xyz3[3], int orientation, double *quality);

// The xyz of every mesher vertex but the box corners; sets `xyz_valid`.
void kvtms_compute_vertex_xyz(tvw *w);
// The CAD face that kvtms_compute_vertex_xyz evaluates (face `is` of the
// process model, or the classic patch's face), or null.
norvane_cad_face *kvtms_patch_surface(tvw *w);

#endif
