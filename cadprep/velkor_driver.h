// The steps of the pre-processing driver that repair and simplify the
// model, as a table of functions.  The driver (velkor_run) calls them in its
// fixed order, each behind its option bit and announced by its step line;
// an entry left null stands for a step that is not available yet: its line
// is still sent and it counts as done (status 0).  A step whose status the
// driver ignores still stops it when it runs out of memory (-5).
//
// The stages of the topology processing fill their entries in
// `velkor_default_steps`; tests run the driver on tables of their own.
#ifndef NORVANE_CADPREP_VELKOR_DRIVER_H
#define NORVANE_CADPREP_VELKOR_DRIVER_H

#include "cadprep/velkor.h"
#include "cadprep/model/velkor_model.h"

struct velkor_steps {
    // "Creating topological proximity information...".
    int (*build_proximity_grid)(velkor_model *model);
    // "Processing UV domain topology...": per face that is not removed with
    // `process_2d_topology` on (statuses ignored), else the input's 2D
    // topology for the whole model.
    int (*process_uv_topology)(velkor_face *face);
    int (*import_2d_topology)(velkor_model *model);
    // "Removing bad internal points...".
    int (*remove_bad_internal_points)(velkor_model *model);
    // "Processing UV/XYZ geometry...".
    int (*process_uv_xyz_geometry)(velkor_model *model);
    // "Reporting UV topology to XYZ..." and "Cleaning faces - step 2...".
    int (*report_uv_topology_to_xyz)(velkor_model *model);
    // "Smoothing cad edge support...": per live edge record that is not an
    // internal point, of every face that is not removed.
    int (*smooth_edge_support)(velkor_edge *edge);
    // "Analysing surfaces...".
    int (*analyse_surfaces)(velkor_model *model);
    // "Importing input topology..." and "Ajusting import topology...".
    int (*import_input_topology)(velkor_model *model);
    int (*adjust_import_topology)(velkor_model *model);
    // The XYZ topology passes (`process_3d_topology` on): the passes, the
    // topology processing with `manifold_geometry` and `closed_geometry`
    // (`fix_topology` on) or the sewing of curves (off), and the wire passes.
    int (*process_xyz_topology)(velkor_model *model);
    int (*process_topology)(velkor_model *model, int manifold, int closed);
    int (*sew_curves)(velkor_model *model);
    int (*wire_xyz_topology_by_proximity)(velkor_model *model);
    int (*wire_xyz_topology_by_projection)(velkor_model *model);
    // Micro curves made degenerated (`process_3d_topology` off).
    int (*degenerate_micro_curves)(velkor_model *model);
    // "Processing XYZ topology - step 4..." and "Removing duplicate faces...".
    int (*remove_duplicate_faces)(velkor_model *model);
    // "Cleaning faces - step 1..." (statuses ignored); the null faces again
    // after the nano edges and faces.
    int (*collapse_null_edges)(velkor_model *model);
    int (*remove_null_faces)(velkor_model *model);
    // "Cleaning faces - step 3...".
    int (*collapse_false_closed_curves)(velkor_model *model);
    // "Verifying topology coherence..." (debug mode, status ignored).
    int (*verify_topology)(velkor_model *model);
    // "Optimizing CAD edges...".
    int (*merge_cad_edges)(velkor_model *model);
    // "Ensuring strong CAD coherency...".
    int (*merge_degenerated_curves)(velkor_model *model);
    // "Optimizing nano CAD edges..." and "Optimizing nano CAD faces...".
    int (*collapse_nano_edges)(velkor_model *model);
    int (*collapse_nano_faces)(velkor_model *model);
    // After "Ensuring strong CAD coherency..." (no line of its own): the
    // curves too short for the gap between their ends and their points'
    // other curves collapsed, whatever `remove_nano_edges` says.
    int (*mend_folding_points)(velkor_model *model);
};

// The steps of the pre-processor as far as they are available.
extern const velkor_steps velkor_default_steps;

// Joins of the input's own topology that stand in for the UV stage while it
// is not available, so that every face comes out with closed loops (the
// report of the uv topology to 3D then makes their ends one point).  Per
// face only: curves and vertices shared by faces stay apart.
//
// The uv-point classes of the face's loop ends that the input gives one
// (u, v) vertex (its uv extremity ids, or the coincidence of the pcurve ends
// where it gives none) are merged; velkor_join_input_uv_ends does it for
// every face that is not removed.  0, -5, or the core status.
int velkor_face_join_input_uv_ends(velkor_face *face);
int velkor_join_input_uv_ends(velkor_model *model);

// velkor_run with `steps` in place of the default ones (null: -1).
int velkor_run_steps(velkor_session *session, const velkor_steps *steps);

#endif
