// The periodicity model of the process CAD model: classes of mutually
// periodic CAD points, edges and faces, the relative orientation of every
// pair of periodic edges (closed under composition), and the tables that
// the face stages and the post-processing fill later (the source face of
// each face class, the periodic id of every model node).
//
// build_periodicity reads the CAD model's id periodicities of the faces of
// the process CAD model, their points and their edge uses; wires and points
// on no face are not considered.  A partner id that is not an entity of the
// process CAD model (a face of the model, a CAD edge used by one of its
// faces, a CAD point of one of its faces) is ignored, with one warning per
// entity and partner.
//
// Class numbers start at 1 for each kind, in the order in which classes are
// opened, and are never reused; a class emptied by a merge keeps its empty
// member row.  The record belongs to the process CAD model (`periodicity`,
// released through `periodicity_free`); it is absent for a model without
// periodicity.
#ifndef NORVANE_DRIVER_PERIODICITY_H
#define NORVANE_DRIVER_PERIODICITY_H

#include <cstdint>

#include "common/hash.h"
#include "common/multimap.h"
#include "process/periodicity_model.h"

struct tarnel_process_cad;

// Detects the model's periodicity and builds its periodicity model: 0 when
// done (periodic or not; the model's PROCESS_CAD_PERIODIC bit tells), a
// failing periodicity query's status, -5 when memory runs out, -1 when the
// orientation of periodic edges cannot be established.  A model built
// before is released first.  On failure the members built so far stay with
// the model, which releases them.
int build_periodicity(tarnel_process_cad *model);

// Fills `orient_per` from the CAD model's edge periodicities, class by
// class, then closes it (periodic_orient_closure): 0, a query's status, -5
// or -1.
int periodic_orient_edges(tarnel_process_cad *model);

// Completes `orient_per` by transitivity, iteration after iteration until
// one adds nothing: 0 or -5.
int periodic_orient_closure(tarnel_process_cad *model);

// Numbers the model's nodes so that nodes that correspond under the
// periodicities share a number (from 1; 0 for a node without an image), into
// `node_periodic_id` (one per model node, rebuilt): first the generated nodes
// of the faces whose mesh is their class's shared one
// (PROCESS_FACE_PERIODIC_MESH), the k-th such node of every face of a class
// alike; then the interior line nodes of each edge class, position by
// position in the direction of each member's line mesh; then the vertex
// nodes by point class.  Boundary nodes of faces get their numbers from the
// edges and vertices only.  0, -5 when memory runs out, -1 when an edge class
// member or its use cannot be read; the array stays with the model.
int periodic_node_correspondence(tarnel_process_cad *model);

// The orientation stored for (e, p), or 0 when none is.
int32_t periodic_orientation(const periodicity_model *periodicity, int32_t e, int32_t p);

// A new empty record with the containers sized as the build sizes them for
// nF face periodicities and nE edge periodicities over `face_count` faces,
// or null when memory runs out.
periodicity_model *periodicity_model_new(int32_t nF, int32_t nE, int32_t face_count);

// Releases the record with every member; null is accepted.
void periodicity_model_free(periodicity_model *periodicity);

#endif
