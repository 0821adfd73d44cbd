// The two settings blocks of the classic workspace: `tvsenv` of the classic
// core mesher and `env` of the 2D domain meshers.  Their defaults, the copy of
// the shared settings from `tvsenv` into `env`, their listings through the
// workspace's message function and, for the file-exchange mode of the 2D
// meshers, the environment file "kv2d.env".
#ifndef NORVANE_CLASSICMODEL_SETTINGS_H
#define NORVANE_CLASSICMODEL_SETTINGS_H

#include <cstdio>

#include "classicmodel/workspace.h"

// Writes every default of the classic core mesher's block `tvsenv`, the seven
// relative size settings that have no keyword included (-1.0 each).
void tvs_set_defaults(tvw *w);

// Writes every default of the 2D meshers' block `env`.
void kv2d_set_defaults(tvw *w);

// Copies into `env` the settings that the 2D meshers share with `tvsenv`:
// coiter, communication, edgelengthmax, edgelengthmin, edgesizemax, frontal,
// gradation, LSS, optim, rigid, verb, element and prefix; `tvsenv`'s memory
// into maxc, maxs and memory, and its hinterpol_flag into metric_interpol.
void kv2d_settings_from_tvs(tvw *w);

// List a block, one information message (code 0) per line: the title, the
// integer, real and text sections, and a last empty line.
void kv2d_print_env(tvw *w);
void tvs_print_env(tvw *w);

// Reads keyword lines of an environment file into `env`.  Unknown keywords
// and values that do not scan are skipped; nothing stops the reading.  At the
// end, an element whose name starts with "q" forces rigid to 0.
void read_env(tvw *w, FILE *file);

// Reads "<prefix>kv2d.env" (the workspace's directory prefix) into `env`.  A
// missing file is not an error: a message says that the defaults stay and
// the error record is cleared.  A name that does not fit the file-name buffer
// leaves status 3 in the error record.
void kv2d_read_env_file(tvw *w);

#endif
