// Periodicity, orientation and coorientation of the classic input: the
// periodicity declarations of the CAD model turned into the tables of the
// classic tables record (classicmodel/classic_tables.h) that the classic
// core mesher uses to mesh periodic faces, edges and points alike.
//
// Numbers are those of the core input: face index, edge number, vertex
// number, through the record's numbering maps.  Class numbers start at 1 per
// kind, in the order in which classes are opened; a class emptied by a merge
// keeps its empty member row.  Every table of this step is owned by the
// record and released by tarnel_free_periodicity (classic_tables_free also
// releases them).
//
// Each function takes the workspace first: its message function carries the
// messages (information messages, code 0) and its verbosity (`env.verb` or
// `tvsenv.verb` at 100 or more) turns the traces on.  Statuses: 0, -1 (a
// lookup that fails, missing periodicity information), -5 (memory), or the
// status of a failing CAD query.
#ifndef NORVANE_CLASSIC_INPUT_PERIODICITY_H
#define NORVANE_CLASSIC_INPUT_PERIODICITY_H

#include <cstdint>

#include "norvane/cad.h"

struct tvw;             // classicmodel/workspace.h
struct classic_tables;  // classicmodel/classic_tables.h
struct tvs_services;    // classic/tvs_services.h

// ---- The step ------------------------------------------------------------------

// The last step of the core input.  The tables of an earlier build are
// released first.  A model without any face, edge or point periodicity
// declaration gets `has_periodicity` 0 and none of the tables (not even the
// coorientation map): 0.  Otherwise the sizes, the class tables, the
// orientation map and the three tables the classic core mesher fills are
// created, the coorientations set, the classes filled face by face, the
// relative orientations of periodic edges set and closed, and the face
// classes checked.  Needs the numbering maps and the face table of the core
// input.
int tarnel_build_periodicity(tvw *w, classic_tables *tables, norvane_cad *cad);

// The coorientation (+1 / -1) of every face edge use, measured against one
// reference use of its CAD edge, into `coorientation_map` (created when
// absent).  Declared coorientations that disagree with the geometry are
// reported ("Error in the definition of coorientation between edge (%d, %d)
// and (%d, %d)\n") and the geometric value kept.
int tarnel_set_coorientations(tvw *w, classic_tables *tables);

// Fills `orient_per` for every pair of periodic edges of every edge class,
// then returns the status of tarnel_close_periodic_orientations.  Missing
// orientations give "WARNING : misses orientation between closed edges %i
// and %i\n" or "ERROR, misses some periodicity information\n" and -1.
int tarnel_orient_periodic_edges(tvw *w, classic_tables *tables, norvane_cad *cad);

// Completes `orient_per` by composition, iteration after iteration, until an
// iteration adds nothing: 0 or -5 (-1 without the map).
int tarnel_close_periodic_orientations(tvw *w, classic_tables *tables);

// Checks that every edge of the first face of each face class, and of each
// other member, has an edge periodicity between the two faces; the first
// missing one gives "Error, misses some periodicity information between face
// %d and %d\n" and -1.
int tarnel_check_face_periodicity(tvw *w, classic_tables *tables, norvane_cad *cad);

// Releases every table of this step (the class maps and lists, the
// orientation and coorientation maps, the three tables of the classic core
// mesher) and zeroes `has_periodicity` and the sizes; null is accepted.
void tarnel_free_periodicity(classic_tables *tables);

// ---- What the classic core mesher reads ------------------------------------

// Points the periodicity views of the services at the tables:
// `has_periodicity`, `periodic_faces` (the face class map, face index ->
// class) and the three class lists `face_classes`, `edge_classes` (with each
// member's orientation relative to its class's first member, 0 when
// `orient_per` holds no value for the pair) and `point_classes` (vertex
// numbers), flattened into the record's class lists (rebuilt here).  The
// callbacks of the services are not touched: the session forwards them to
// the queries below.  0, -1 without services or tables, -5.
int tarnel_periodicity_services(tvs_services *services, classic_tables *tables);

// The face class of face index `face`, 0 when it has none.
int32_t tarnel_periodic_face_class(const classic_tables *tables, int32_t face);

// The first other member of the face class of `face` (its periodic partner
// as the classic core mesher asks for it), 0 when none.
int32_t tarnel_periodic_partner_face(const classic_tables *tables, int32_t face);

// The coorientation of the edge at `position` (from 1) of face index `face`:
// +1 / -1, 0 when the map holds none.
int32_t tarnel_coorientation(const classic_tables *tables, int32_t face, int32_t position);

// The value of `orient_per` for the ordered pair of edge numbers (a, b) into
// *value: 1 when stored, 0 when not (or without the map).
int tarnel_orient_per(const classic_tables *tables, int32_t a, int32_t b, int32_t *value);

// The periodic partner, on face index `source`, of the edge at `position` of
// face index `face`: among the edge periodicities of that CAD edge (in
// declaration order) the first partner CAD edge used by `source`, at its
// first position there.  *source_position gets that position and
// *orientation +1 when the two face edges (as the faces use them) run alike,
// -1 when they run opposite ways:
//     orient_per(e, e2) x coorientation(face, position) x coorientation(source, *source_position)
// with e, e2 the two edge numbers (orient_per looked up both ways; an edge
// periodic with itself counts +1).  1 when found; 0 when the edge has no
// partner on `source`; -1 for a lookup that fails (a missing orientation or
// coorientation included) or a failing CAD query.
int tarnel_periodic_edge_partner(const classic_tables *tables, norvane_cad *cad, int32_t face, int32_t position,
                                 int32_t source, int32_t *source_position, int32_t *orientation);

#endif
