// Size sources: the host's kind-15 size map gives, for a CAD edge, a size
// along the edge and layers around it whose sizes grow geometrically with
// the distance from the edge.  The sources become a spatial search object:
// the support polylines of the source edges are cut into segments, each
// registered in a multi-level bucket grid over its box enlarged by the
// source's total thickness.  A query at a point takes the nearest candidate
// segment; when its source's layers cover the point, the answer is a record
// oriented along that segment (and intersected with every other candidate
// whose layers cover the point).
//
// The grid is built once per computation, on the calling thread, before any
// face is meshed (size_grid_prepare); a model whose sources are all empty
// keeps an empty grid, so that nothing is built again.  Queries only read it
// and run concurrently on the face stage's workers.
#ifndef NORVANE_SIZING_SIZE_SOURCES_H
#define NORVANE_SIZING_SIZE_SOURCES_H

#include <cstdint>

#include "common/grid.h"
#include "process/process.h"
#include "process/process_cad.h"

struct size_source {
    int32_t edge_id;
    int32_t layer_count;  // layers after the first, as the host gave it
    double along_size;
    double first_size;    // size of the first layer, also its thickness
    double growth;        // from one layer's size to the next
    norvane_cad_edge *edge;
    double thickness;     // of all the layers together
};

struct size_grid {
    int32_t source_count;
    int32_t source_capacity;  // the model's edge class count
    size_source *sources;     // owned
    int32_t segment_count;    // segments numbered from 1
    int32_t segment_capacity;
    int32_t *segment_source;  // owned, segment_capacity + 1: source index per segment
    double *segments;         // owned, 6 per segment: its two end points
    bgrid *grid;              // owned; its user pointer is this record
};

// Builds the grid into the parameter block's size_grid (and its release into
// size_grid_free).  0; the host's or the core library's status; -1 for a
// source edge without support vertices; -5 when memory runs out.  A failure
// leaves no grid.
int size_grid_build(tarnel_process_cad *model);

// Builds the grid when the host gave a kind-15 size map and none is built
// yet; the meshing driver calls it on its own thread before the face stage.
int size_grid_prepare(tarnel_process_cad *model);

// Releases the grid and everything it owns; null is accepted.
void size_grid_free(size_grid *grid);

// True when the grid exists and holds at least one source.
bool size_grid_has_sources(const size_grid *grid);

// The sources' record at p: *found becomes 1 when `out` holds it, 0 when the
// nearest candidate's layers do not reach p; it is left as it was when no
// candidate exists (or there is no grid).  0, or -5 when the walk's stack
// cannot be allocated.
int size_grid_query(const tarnel_process_cad *model, const double p[3], int *found, aniso_size *out);

// 1 when the layers of the source of segment s reach distance d, with the
// record (along_size along the segment, the layer's size across) in out;
// else 0.
int size_source_metric(const size_grid *grid, int32_t s, double d, aniso_size *out);

// ---- Multi-level grid operations ------------------------------------------------

// Adds `value` to every cell of level `level` that the box [low, high]
// touches, descending into sub-levels; a cell list that grows beyond the
// grid's refine count at a depth below its maximum is split into a
// sub-level (unless the level's countdown says to wait).  0 or -1.
int bgrid_insert_box(bgrid *grid, uint32_t level, uint32_t value, const double low[3], const double high[3],
                     uint32_t depth);

// Moves the items of cell (i, j, k) of level `parent` into a new sub-level
// over the cell, unless the items' boxes would cover half of its cells on
// average (the level then waits max(count, 71) overflows before trying
// again).  The items' boxes come from the size_grid of the grid's user
// pointer.  0 or -1.
int bgrid_split_cell(bgrid *grid, uint32_t parent, const uint32_t cell[3]);

struct bgrid_iter_frame {
    uint32_t level;
    uint32_t low[3], high[3];
    uint32_t current[3];  // the next cell to look at
    uint32_t item;        // current item, 0 none
    int32_t done;         // every cell of the range was looked at
};

struct bgrid_box_iter {
    const bgrid *grid;
    double low[3], high[3];
    int32_t depth;     // frames in use
    int32_t capacity;  // frames available
    bgrid_iter_frame *frames;  // not owned
};

// Starts a walk over the items of the cells that the box touches, on level 0
// and down every sub-level reached; `frames` has room for `capacity` frames
// (the grid's maximum depth + 1).
void bgrid_box_iter_begin(bgrid_box_iter *iter, const bgrid *grid, bgrid_iter_frame *frames, int32_t capacity,
                          const double low[3], const double high[3]);
// The next item's value, 0 at the end.
uint32_t bgrid_box_iter_next(bgrid_box_iter *iter);
// Pushes a frame for `level` (its cell range is the box's, clamped).
void bgrid_iter_push_level(bgrid_box_iter *iter, bgrid_iter_frame *frame, uint32_t level);

#endif
