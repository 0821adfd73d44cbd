/*
 * Core context, messages and the core library's version.
 *
 * A context carries the host's message and interrupt callbacks and its banner
 * setting, and owns the objects attached to it: deleting a context deletes
 * every object still attached, through the delete function given at attach
 * time, the most recently attached first.  Objects of the core library that are
 * created on a context (meshes, CAD models, discrete CAD models, size maps,
 * element generation maps, sub-contexts) attach themselves to it, and their own
 * delete function detaches them first, so deleting them before or with the
 * context is both safe.  An object detached by hand belongs to the caller and
 * may also be deleted after its context (only deleted: its context is gone);
 * such an object must not be attached again with
 * norvane_context_attach_object.
 *
 * Objects may be created on, attached to, detached from and deleted from one
 * context on several threads at once (several sessions of one context may
 * compute at the same time); the other functions of a context, and deleting
 * it, are called from one thread at a time.
 */
#ifndef NORVANE_CONTEXT_H
#define NORVANE_CONTEXT_H

#include "export.h"
#include "status.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message callback: receives a message that it must not keep (the sender
 * deletes it when the callback returns).  Its result is handed back to the
 * sender. */
typedef int (*norvane_message_callback)(norvane_message *message, void *user_data);

/* Interrupt callback: `*stop` is preset to 0; the callback asks for a stop by
 * setting it to a non-zero value. */
typedef int (*norvane_interrupt_callback)(int32_t *stop, void *user_data);

/* ---- Context ------------------------------------------------------------ */

/* A new context: banner level 1, no message callback, no interrupt callback.
 * Null when memory runs out. */
NORVANE_CORE_API norvane_context *norvane_context_new(void);

/* A context attached to `parent`, with a copy of its banner level and
 * callbacks.  Deleting the parent deletes it.  Null on failure. */
NORVANE_CORE_API norvane_context *norvane_context_new_sub_context(norvane_context *parent);

/* Deletes every attached object (most recent first), then the context.  Null
 * is accepted. */
NORVANE_CORE_API int norvane_context_delete(norvane_context *context);

/* Banner level: a level below 1 means no banner. */
NORVANE_CORE_API int norvane_context_get_banner(norvane_context *context, int32_t *level);
NORVANE_CORE_API int norvane_context_set_banner(norvane_context *context, int32_t level);

/* Message and interrupt callbacks with their user data; a null function
 * removes the callback.  Either output of a getter may be null. */
NORVANE_CORE_API int norvane_context_set_message_callback(norvane_context *context,
                                                          norvane_message_callback function,
                                                          void *user_data);
NORVANE_CORE_API int norvane_context_get_message_callback(norvane_context *context,
                                                          norvane_message_callback *function,
                                                          void **user_data);
NORVANE_CORE_API int norvane_context_set_interrupt_callback(norvane_context *context,
                                                            norvane_interrupt_callback function,
                                                            void *user_data);
NORVANE_CORE_API int norvane_context_get_interrupt_callback(norvane_context *context,
                                                            norvane_interrupt_callback *function,
                                                            void **user_data);

/* Attaches `object`: `delete_function` (may be null) is called with it when
 * the context is deleted.  Attaching an object twice is refused with -1.
 * Attach and detach take constant time on average. */
NORVANE_CORE_API int norvane_context_attach_object(norvane_context *context, void *object,
                                                   norvane_delete_function delete_function);

/* Both end an attachment WITHOUT calling the delete function: the caller keeps
 * the object and deletes it itself.  An object that is not attached is
 * accepted and nothing happens (status 0). */
NORVANE_CORE_API int norvane_context_delete_attached_object(norvane_context *context, void *object);
NORVANE_CORE_API int norvane_context_detach_object(norvane_context *context, void *object);

/* Whether `object` is attached to the context (1 or 0). */
NORVANE_CORE_API int norvane_context_is_object_attached(norvane_context *context, void *object,
                                                        int32_t *attached);

/* ---- Messages ----------------------------------------------------------- */

/* A message with a code, a text and the name of its source (either may be
 * null, read as an empty text); the texts are copied.  Null when memory runs
 * out or the context is null. */
NORVANE_CORE_API norvane_message *norvane_message_new(norvane_context *context, int32_t code,
                                                      const char *text, const char *source);
NORVANE_CORE_API int norvane_message_delete(norvane_message *message);

/* Replaces the message's integer or real data by a copy of `count` values
 * (count 0 clears them). */
NORVANE_CORE_API int norvane_message_set_integer_data(norvane_message *message,
                                                      const int32_t *data, int32_t count);
NORVANE_CORE_API int norvane_message_set_real_data(norvane_message *message,
                                                   const double *data, int32_t count);

NORVANE_CORE_API int norvane_message_get_context(norvane_message *message, norvane_context **context);
NORVANE_CORE_API int norvane_message_get_code(norvane_message *message, int32_t *code);
/* The texts stay valid until the message is deleted. */
NORVANE_CORE_API int norvane_message_get_text(norvane_message *message, const char **text);
NORVANE_CORE_API int norvane_message_get_source(norvane_message *message, const char **source);
NORVANE_CORE_API int norvane_message_get_integer_data_count(norvane_message *message, int32_t *count);
/* Copies the integer (real) data into `data`, which holds the count given by
 * the matching count getter. */
NORVANE_CORE_API int norvane_message_get_integer_data(norvane_message *message, int32_t *data);
NORVANE_CORE_API int norvane_message_get_real_data_count(norvane_message *message, int32_t *count);
NORVANE_CORE_API int norvane_message_get_real_data(norvane_message *message, double *data);

/* ---- Version ------------------------------------------------------------ */

/* The core library's name and version, one line, never null. */
NORVANE_CORE_API const char *norvane_core_get_version_string(void);

#ifdef __cplusplus
}
#endif

#endif
