// The pre-processor's model of a session's input: the import of the CAD
// model (and its discrete CAD model) into face, edge and wire records with
// their polylines and required discretizations, and the reports on the
// model: the topology analysis, the summary with its validation keys, the
// micro-curve test and the debug dumps.
#ifndef NORVANE_CADPREP_VELKOR_IMPORT_H
#define NORVANE_CADPREP_VELKOR_IMPORT_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"

// ---- Import -----------------------------------------------------------------

// The model of the session's input, imported; null on failure, with the
// import's status in *status (may be null): -5 when memory runs out, the
// status of a failing core call or discretization, -1 for a model without
// face and with fewer than two points (polygonal corners counted).  Sends progress 0 % first when the
// session reports progress.
velkor_model *velkor_model_new(velkor_session *session, int *status);

// Fills a model made by velkor_model_new_empty from its CAD (and discrete
// CAD): face records with a coarse measure, their edge records and internal
// points, exact boxes, wire records, the model box and size (from the
// corners of the polygonal faces when the faces and wires give fewer than
// two points), and the pair set of the duplicate face search.  0 or a
// failing status as above.
int velkor_import_cad(velkor_model *model);

// An edge id that one face uses more than twice (four sides given one id):
// each of those records that lies along the record of another face whose id
// no other record uses takes that id, on its own CAD edge clones, so that
// the face stays joined to its neighbours.  0 or -5.
int velkor_separate_overused_edge_ids(velkor_model *model);

// The edge ends without a CAD point id take the id of the nearest end (at
// most 1e-6 of the model's size away) of another record of the same CAD
// edge id that has one, on the records' own CAD edge clones (the host's
// model is left as it is): a face whose edge uses lack point ids stays
// joined to its neighbours.  0, -5, or -1 with an error naming the face,
// the edge and the end when an edge that several records share names no
// point at any end of any of its uses.
int velkor_complete_point_ids(velkor_model *model);

// The edge records of a face: one per CAD edge of its CAD face, with its
// polyline (support vertices, else a discretization), its flags and its
// required discretization, then one internal point per CAD point.  The
// face's `number` must be its position in the CAD model (as the import sets
// it for the call): the CAD face is read there.  0 or a failing status.
int velkor_face_import_edges(velkor_face *face);

// The polyline of a record from the support vertices of its CAD edge (wire)
// clone, with one history piece over it and its lengths; the wire is flagged
// 0x4000 when the model's discrete CAD gives `host_wire` (the CAD wire the
// record is a clone of) a required discretization of 2 vertices or more.
// 0, -5, or the core status.
int velkor_edge_import_support_vertices(velkor_edge *edge);
int velkor_wire_import_support_vertices(velkor_wire *wire, norvane_cad_wire *host_wire);

// For a model of bare surfaces: the face boxes and the model box from 9
// interior samples of each surface (u, v at 1/4, 2/4, 3/4 of its range, an
// infinite bound taken as -1000 or 1000).  Failed samples are skipped; 0, or
// the status of the last failed sample of a face none of whose samples
// evaluated; -1 without a face.
int velkor_sample_face_surfaces(velkor_model *model);

// Sample (i, j), i and j from 1 to 3, of the parameter range [urange] x
// [vrange], infinite bounds replaced as above.
void velkor_surface_sample_uv(const double urange[2], const double vrange[2], int i, int j, double uv[2]);

// ---- Reports ----------------------------------------------------------------------

// Recounts the topology counters of the model's statistics (uv-wrong,
// free, degenerated, internal, closed, high-order, micro and small curves,
// internal points, collapsed curves, uv-tight and removed faces) and prints
// them at verbosity 20.  Returns 0.
int velkor_analyse_topology(velkor_model *model);

// Prints the summary (verbosity 5 and 10) and, when `valid` is set, its
// "VALID.Velkor.*" keys; the required discretization conflicts whatever the
// verbosity when there are some.  Returns 0.
int velkor_print_summary(velkor_model *model);

// 1 when the record is a micro curve: an internal point, or a curve shorter
// than the sewing tolerance whose 3D length per unit of uv length is below
// 0.001 of its face's (xyz_size / uv_size); else 0.
int velkor_edge_is_micro(const velkor_edge *edge);

// At verbosity 100, lists the CAD data of every edge record's ends.  Returns 0.
int velkor_dump_dcad(velkor_model *model);

// Writes the model as mesh files named from `base`: per face its records in
// 3D ("%s.xyz.%05i.mesh") and in its uv plane ("%s.uv.%05i.mesh"), per wire
// ("%s.w.%05i.mesh"), and the live edges of the whole model ("%s.mesh").
// Files that cannot be written are skipped.  0, or -5 when memory runs out.
int velkor_dump_model(velkor_model *model, const char *base);

#endif
