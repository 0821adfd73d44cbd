// The topological proximity grid: which edge and wire records pass through,
// or within the topology tolerance of, a region of space.
//
// A uniform grid of cubic cells over the model box, each cell 1/51000 of the
// box's volume (no extent counting as less than 1/10000 of the largest).  A
// cell holds the set of topological ids of the records sampled inside it or
// within the tolerance (`eps_topo` times the model size) of it; each record
// holds the set of its cells.  The widening by the tolerance happens once,
// at registration, so a query reads one cell.  Records are never taken out:
// a query skips the ids whose entity is missing, of the other kind or no
// longer live.
//
// A cell's set is created at the first registration in it; a cell without a
// set is empty (a planar model has hundreds of thousands of cells, most of
// them empty).
#ifndef NORVANE_CADPREP_VELKOR_GRID_H
#define NORVANE_CADPREP_VELKOR_GRID_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"

// The driver step "Creating topological proximity information...": sizes
// the grid over the model box (a grid already there is freed first),
// registers every edge record of every face (removed ones too) and every
// wire, and fills the records' cell sets in ascending cell order.  0, or -5
// when memory runs out (what was built stays in the model and is freed with
// it).
int velkor_build_proximity_grid(velkor_model *model);

// Registers one edge record made after the grid was built: its id goes into
// every cell it is sampled in, and each such cell into its cell set.  A
// record without a valid point, or a model without a grid, registers
// nothing.  0, or -5 when memory runs out.
int velkor_proximity_grid_insert_edge(velkor_edge *edge);

// The index of the cell holding the 3D point, clamped to the grid (no
// tolerance); -1 when the model has no grid.
int32_t velkor_proximity_grid_cell(const velkor_model *model, const double point[3]);

// The set of topological ids registered in a cell, or null for a cell that
// holds none (or an index outside the grid).
const int_hash *velkor_proximity_grid_cell_ids(const velkor_model *model, int32_t cell);

// Sizing of the grid: fills cell_size, nx, ny, nz and cell_count of the
// model's grid from the model box and size, without creating cells.
void velkor_size_proximity_grid(velkor_model *model);

#endif
