// Context services for the other objects of the core library.
#ifndef NORVANE_SUITE_CONTEXT_INTERNAL_H
#define NORVANE_SUITE_CONTEXT_INTERNAL_H

#include <cstdint>

#include "norvane/context.h"

// Attaches `object` as norvane_context_attach_object does, and sets
// `*attached_flag` (when not null) to 1; the context sets it back to 0 when the
// attachment ends, whether by a detach or because the context is being
// deleted (before it calls the delete function).  An object that checks its
// flag before detaching itself can thus be deleted before, with or after its
// context.  The flag must live as long as the attachment.
int nv_context_attach_tracked(norvane_context *context, void *object, norvane_delete_function delete_function,
                              int32_t *attached_flag);

#endif
