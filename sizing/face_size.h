// The size and the anisotropic metric at a point of a face of the process
// CAD model, and at a surface point of the patch mesher, from the geometric
// size (the principal curvatures of the surface and the approximation
// settings, globally or per face) and the physical size (the global physical
// size or the host's size functions on faces, at 3D points, the host's
// tensors at 3D points and the size sources), bounded by the block's sizes
// and anisotropic ratio.
//
// The two patch-mesher size callbacks run on the face stage's worker
// threads: they read the parameter block, the process CAD model and the size
// sources' grid (which size_grid_prepare builds before any face is meshed),
// and write only to the surface point they are given and to their outputs.
// The host's size functions are called from the workers too.
//
// Every function returns 0 or the status of the failing evaluation, host
// function or conversion; the output then holds what was written before.
#ifndef NORVANE_SIZING_FACE_SIZE_H
#define NORVANE_SIZING_FACE_SIZE_H

#include "process/process.h"
#include "process/process_cad.h"
#include "sizing/surface_point.h"

// xyz (may be null) is not used by the geometric forms.
int face_geometric_size(const process_face *face, const double uv[2], const double xyz[3], double *h);
int face_physical_size(const process_face *face, const double uv[2], const double xyz[3], double *h);
int face_size_at(const process_face *face, const double uv[2], const double xyz[3], double *h);

// The raw curvature record: the principal directions in 3D with the chords
// the approximation settings allow along them, max_size across the surface.
int face_curvature_metric(const process_face *face, const double uv[2], aniso_size *record);
int face_geometric_metric(const process_face *face, const double uv[2], const double xyz[3], aniso_size *record);
// *from_sources is 1 when the record came from the size sources.
int face_physical_metric(const process_face *face, const double uv[2], const double xyz[3], int *from_sources,
                         aniso_size *record);
int face_metric_at(const process_face *face, const double uv[2], const double xyz[3], int *from_sources,
                   aniso_size *record);

// The same on a surface point (-1 for a null point).  The patch-mesher forms
// of the physical size do not bound a host answer from below.
int surface_point_geometric_size(surface_point *point, const process_face *face, double *h);
int surface_point_physical_size(surface_point *point, const process_face *face, double *h);
int surface_point_curvature_metric(const process_face *face, surface_point *point, aniso_size *record);
int surface_point_geometric_metric(const process_face *face, surface_point *point, aniso_size *record);
int surface_point_physical_metric(const process_face *face, surface_point *point, int *from_sources,
                                  aniso_size *record);
// Sets SURFACE_POINT_FROM_SOURCES on the point when, with both size modes
// on, the size sources replaced the geometric metric.
int surface_point_metric(surface_point *point, const process_face *face, aniso_size *record);

// The size callbacks of the patch mesher, `face` (a process_face) as user
// data: one double (isotropic) or nine doubles, the dir1, dir2 and sizes of
// an aniso_size (anisotropic; not written on failure).  When the face has a
// size mesh (a later pass) they answer from it at the point, which they
// locate from its hint and whose hint they update: max_size (the isotropic
// record of max_size) outside its triangles.  -1 for a null point.
int patch_size_callback_iso(surface_point *point, double *size, void *face);
int patch_size_callback_aniso(surface_point *point, double *record, void *face);

#endif
