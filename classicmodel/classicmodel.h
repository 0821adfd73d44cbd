// The classic road's data model.
//
// The library meshes a CAD model along one of two roads.  The default road
// keeps its per-computation state in process/ (the process object and its
// CAD model); the classic road keeps its own here.  This folder is the
// classic counterpart of process/: it holds data and the helpers that read
// and fill it, and no mesher.  The 2D domain meshers, the classic core
// mesher and the session, which all sit above it, work on these records; no
// record here points back to the session, so everything below the session
// can be built, tested and read without it.
//
// What lives here:
// - the classic workspace `tvw` (workspace.h): the one large record of a
//   session that the classic core mesher, the domain meshers and their shared
//   utilities work in, with its error record, its settings blocks, its
//   message and interrupt hooks and the global data of the classic model;
// - the settings blocks' defaults, listings and environment file
//   (settings.h);
// - the classic tables of a computation (classic_tables.h): the numbering
//   tables of the CAD faces, edges and vertices, the periodicity classes and
//   orientations, with the host size callbacks the classic road reads;
// - the shared utilities of the domain meshers and the classic core mesher
//   (kvshare.h) and the files they read and write (meshfiles.h).
// - the patch model records (patch_records.h): patches, curves, subcurves,
//   the 2D mesh of a patch and the imported curves, with their init and free
//   functions; the workspace holds them in its block `tvs_glo`.
// The records that the domain meshers add to the model (their share of the
// workspace) belong here as well.
//
// It builds on suite/, common/, process/ (the classic road reads the default
// road's CAD model and host interface) and decimate/ (the workspace holds
// the decimation records as members), and on nothing else.
//
// Prefixes of the names in this folder and in the classic folders above it:
// - `tvw`: the classic workspace record and its functions (`tvw_new`,
//   `tvw_set_error`, `tvw_sendf`); its sub-records are `tvw_<block>`;
// - `tvs_`: the classic core mesher (its settings block `tvs_env`, its
//   global data `tvs_glo`, its life cycle `tvs_init`, `tvs_mesh`,
//   `tvs_free`);
// - `kv2d_`: the settings shared by the 2D domain meshers (the block
//   `kv2d_env` and its file "kv2d.env");
// - `kvtms_`: the triangle domain mesher, which meshes one parametric domain
//   in its (u, v) plane; `kvqms_`: the quadrilateral domain mesher, which
//   turns that triangle mesh into quadrangles;
// - `kvshare`: the utilities shared by the domain meshers and the classic
//   core mesher (element numbers, sizes along an edge, the edge stack, the
//   sampling table, searches), and the source name of their error reports;
// - `tsmo_`: the patch records of the classic model (`TSMO`, one per CAD
//   face, with its curve records `TC`) and their functions.
// - `tarnel_`: functions that came with the session's classic path and keep
//   its name; the prefix marks where they come from, not the folder they
//   live in.
#ifndef NORVANE_CLASSICMODEL_CLASSICMODEL_H
#define NORVANE_CLASSICMODEL_CLASSICMODEL_H

#include "classicmodel/classic_tables.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/workspace.h"

#endif
