/* The core library and the allocation library: everything a host needs to
 * build the objects it hands to the mesher and to read the mesh it gets back. */
#ifndef NORVANE_CORE_H
#define NORVANE_CORE_H

#include "alloc.h"
#include "cad.h"
#include "context.h"
#include "dcad.h"
#include "export.h"
#include "mesh.h"
#include "sizemap.h"
#include "status.h"
#include "tags.h"
#include "types.h"

#endif
