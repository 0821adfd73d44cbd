// Common head of the core objects that live on a context.
//
// Every record that can be attached to a context, or be the model of a size
// map, starts with this head, so that a `void *` model can be told apart and
// its context found.
#ifndef NORVANE_SUITE_OBJECT_H
#define NORVANE_SUITE_OBJECT_H

#include <cstdint>

#include "norvane/types.h"

enum nv_object_kind : uint32_t {
    NV_OBJECT_NONE = 0,
    NV_OBJECT_CONTEXT = 0x4e560001u,
    NV_OBJECT_MESH = 0x4e560002u,
    NV_OBJECT_CAD = 0x4e560003u,
    NV_OBJECT_DCAD = 0x4e560004u,
    NV_OBJECT_SIZEMAP = 0x4e560005u,
    NV_OBJECT_ELEMENT_GENERATION_MAP = 0x4e560006u,
};

struct nv_object_header {
    uint32_t kind;             // an nv_object_kind; NV_OBJECT_NONE once deleted
    norvane_context *context;  // the context the object lives on
};

// The kind of a model pointer handed to the C interface (NV_OBJECT_NONE for
// null).
inline uint32_t nv_object_kind_of(const void *object)
{
    return object ? static_cast<const nv_object_header *>(object)->kind : NV_OBJECT_NONE;
}

inline norvane_context *nv_object_context_of(const void *object)
{
    return object ? static_cast<const nv_object_header *>(object)->context : nullptr;
}

#endif
