// Files of the classic core mesher and the 2D domain meshers: the skeleton of
// curves, the background box mesh of tetrahedra, the 2D mesh file (.ms) and
// the size files.
//
// The skeleton and the box mesh are files of the mesh keyword text format
// (suite/meshfmt.h), read token by token with its reader; the .ms and size
// files are plain lists of numbers read with the same reader.  Every failure
// goes to the workspace's error record with the source "kvshare": status 2
// when memory runs out ("malloc failed: %s[%d]\n" with the array's name and
// size), 3 for a file that cannot be opened or written, 4 for inconsistent
// data.  A reader stops at the first failure and leaves in the record the
// arrays it had already filled; the caller tests the status and releases the
// record with its clear function.
//
// Damaged files are data errors: counts are checked before anything is
// allocated (negative, too large for their arrays, or more entries than the
// rest of the file can hold), a file that ends inside a section or holds a
// token that is not a number stops the reading, and vertex numbers must lie
// in 1..the vertex count.
#ifndef NORVANE_CLASSICMODEL_MESHFILES_H
#define NORVANE_CLASSICMODEL_MESHFILES_H

#include <cstdint>
#include <cstdio>

#include "classicmodel/patch_records.h"
#include "classicmodel/workspace.h"

// ---- Records -------------------------------------------------------------------

// Skeleton of the patch boundaries (see read_skeleton).  Arrays are owned by
// the record; 1-based arrays have their slot 0 unused.
struct sk {
    double *P;        // 3 reals per vertex, vertex k at 3 (k - 1)
    int32_t *PRef;    // nP + 1: PRef[k] the reference of vertex k
    int32_t nP;
    int32_t *E;       // interface edges, edge k at 2 (k - 1), 2k - 1, then the pair (0, 0)
    int32_t *ERef;    // nE + 2: ERef[k] the reference of edge k, ERef[nE + 1] = 1
    int32_t nE;
    int32_t *BE;      // boundary edges, 2 per edge
    int32_t *BERef;   // nBE + 1
    int32_t nBE;
    int32_t *AV;      // additional vertices: vertex, patch, curve
    int32_t nAV;
    int32_t *AC;      // additional curves: 5 integers each
    int32_t nAC;
    int32_t *NC;      // null curves: patch, curve
    int32_t nNC;
    int32_t *LV;      // link-vertex groups one after the other: count c, then c vertices
    int32_t nLV;
    int32_t *LC;      // link-curve groups: count c, then c (patch, curve) pairs; one pair when c is 0
    int32_t nLC;
};

// Background box mesh of tetrahedra.
struct boite {
    float *coor;        // 3 single-precision reals per vertex
    int32_t np;         // vertex count
    int32_t *simp;      // 4 vertex numbers per tetrahedron
    int32_t *ref_simp;  // nsimp + 1 references, from 1
    int32_t nsimp;      // tetrahedron count
};

// The 2D mesh record `ms` of a patch lives with the patch records
// (classicmodel/patch_records.h).

// Size map read from a size file.
struct x_h {
    double *carte;       // imax_carte 1: count + 1 values from 1; imax_carte 3: 3 per vertex from 0
    int32_t imax_carte;  // values per vertex: 1 or 3
    int32_t count;       // vertex count
};

// ---- Skeleton ------------------------------------------------------------------

// Reads a skeleton from an open file (kept open), section by section, with
// one message per section at every verbosity level.  The record starts empty
// (its previous arrays, if any, are not released).  Sections:
// "MeshVersionFormatted" n (ignored), "Dimension" 3 (another value ends the
// reading), "Vertices" (x y z ref), "Triangles" (interface edges a b a ref),
// "Edges" (a b ref), "Additional_Vertices" (3 integers), "Additional_Curves"
// (5), "Null_Curves" (2), "Link_Vertices" (groups: c, then c vertices),
// "Link_Curves" (groups: c, then c pairs; one pair when c is 0, none when c
// is negative), "End".  The end of the file or an unknown keyword ends the
// reading with a message and no error.
void read_skeleton(tvw *w, FILE *file, sk *s);

// Releases the skeleton's arrays and zeroes its counts.  Null is accepted.
void clear_sk(sk *s);

// ---- Box mesh ------------------------------------------------------------------

// Reads a box mesh from an open file (kept open): "MeshVersionFormatted",
// "Dimension", "Vertices" (x y z ref, the reference dropped), "Tetrahedra"
// (a b c d ref), "End".  The record starts empty (its previous arrays, if
// any, are not released).
void read_boite_mesh(tvw *w, FILE *file, boite *b);

// Releases the box mesh's arrays and zeroes its counts.  Null is accepted.
void clear_boite(boite *b);

// ---- 2D mesh file --------------------------------------------------------------

// Releases every array of the record, sets each pointer to null, empties the
// element name and zeroes the counts and the dimension.  Null is accepted.
void clear_ms(ms *m);

// Reads the .ms file named in the workspace's file-name buffer.  The record
// is first cleared (its arrays released) and reset to an empty "p1" mesh of
// dimension 2.  File: the element name, the point, element and third counts,
// the points (u v), the elements (nodes, then the reference); when `env`'s
// adjacency is on, a word beginning with "a" or "s" and the adjacency (same
// shape as the elements); for "q1.1", a word beginning with "d", the count of
// degenerate elements and 3 integers each.  A missing adjacency or degelem
// word ends the reading with a message and no error.  In an eight-node element
// the mid-nodes (the last four) may be 0: an edge without one.
void read_ms(tvw *w, ms *m);

// Writes the record's element name, counts, points and elements to the .ms
// file named in the workspace's file-name buffer.
void write_ms(tvw *w, const ms *m);

// ---- Size files ----------------------------------------------------------------

// Reads a size map from an open file (kept open): the vertex count n and
// imax_carte, then n values (imax_carte 1, stored from 1) or n triples
// (imax_carte 3, stored from 0).  Another imax_carte is a data error that
// leaves no array and a count of 0.  The record's previous array is
// released first.
void read_h(tvw *w, FILE *file, x_h *h);

// Releases the size map's array and zeroes its counts.  Null is accepted.
void clear_x_h(x_h *h);

// Reads the scalar size file named in the workspace's file-name buffer: the
// header ndim nbmet n typec (ndim 3 and nbmet 1 required), then n values.
// On success *carte_out receives a new array of n + 1 reals (values from 1,
// freed with norvane_free), *n_out n and *type_out typec; on failure
// *carte_out is null and *n_out 0.
void read_metricmap(tvw *w, double **carte_out, int32_t *n_out, int32_t *type_out);

// Writes values[1..n] as a scalar size file named in the workspace's
// file-name buffer: the header "3 1 n 2", then one value per line ("%g").
void write_carte(tvw *w, const double *values, int32_t n);

#endif
