// The export driver of the classic mesher and its patch writers: one file of
// the classic data chosen by the tavor settings `export_option` and
// `export_format`, named from the workspace's directory prefix, the tavor
// `prefix` and the option's suffix.
#ifndef NORVANE_CLASSIC_DEBUG_EXPORT_DRIVER_H
#define NORVANE_CLASSIC_DEBUG_EXPORT_DRIVER_H

#include <cstdint>
#include <cstdio>

struct tvw;
struct tsmo_patch;

// Writes the file of the current `export_option`: "surf3d" and
// "allsurf3d" (format "mesh": the whole surface mesh, export_mesh_all),
// "onesurf2d" (formats "mesh" and "ms"), "onesurf3d", "smo2d", "smo3d",
// "metricmap", "grid2d", "grid3d", and "infos" (the mesh statistics, listed
// at verbosity 100); "surf2d", "allsurf2d", "pointsfaces" and the surface
// formats "ucd" and "machin" only send an information line.  The one-patch
// options look `refs` up among the patches' CAD faces and write nothing
// (with a message) when it is absent.  Status 3 when a file cannot be
// opened, 4 for an unknown option (letter case counts), a missing metric
// map, or a failure of the surface mesh export.
void tvs_export(tvw *w);

// The mesh of patch `is` (`TC2D[is]`) in (u, v) or on its CAD face, the box
// corners left out, with the references of its points (global point
// references, or those of the imposed interior points); the domain
// elements as triangles ('p' elements) or quadrilaterals ('q'), else status
// 4 "export_mesh_one: unknown element %s\n".
void export_mesh_one(tvw *w, FILE *file, int32_t is, int32_t dimension);

// The sampled curves of every patch that hold points in space, with the
// end references through `renump` when it exists and the curves' `refc` on
// their segments.
void write_smo_3d(tvw *w, FILE *file);

// The sampled curves of `S` in (u, v) or on the CAD face `face`, with the
// end references as write_smo_3d and the curves' positions in `S` on their
// segments.
void write_smo_one(tvw *w, FILE *file, const tsmo_patch *S, int32_t face, int32_t dimension);

#endif
