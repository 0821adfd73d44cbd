// Contexts: callbacks, banner level and the objects attached to a context.
//
// Attachments are kept twice: in a chained hash table keyed by the object
// pointer, for constant-time lookups, and in a doubly linked list in attach
// order, so that deleting the context runs the delete functions most recent
// first and any attachment can be unlinked in constant time.
//
// Both are guarded by the context's lock: the library attaches and detaches
// objects of its own (meshes, patch mesher sessions, models) from inside a
// computation, and several sessions of one context may compute at once on
// the host's threads.  The lock is never held while a delete function runs.
#include <cstdint>
#include <mutex>
#include <new>

#include "norvane/context.h"
#include "suite/context_internal.h"
#include "suite/nv_memory.h"
#include "suite/nv_ptr_table.h"
#include "suite/object.h"

namespace {

struct nv_attachment {
    void *key;  // the attached object
    norvane_delete_function delete_function;
    nv_attachment *bucket_next;  // next entry of the same hash bucket
    nv_attachment *older;        // attached just before this one
    nv_attachment *newer;        // attached just after this one
    int32_t *attached_flag;      // cleared when the attachment ends (may be null)
};

}  // namespace

struct norvane_context {
    nv_object_header header;  // header.context: the parent context (null for a root)
    int32_t banner;
    norvane_message_callback message_function;
    void *message_user_data;
    norvane_interrupt_callback interrupt_function;
    void *interrupt_user_data;
    int32_t attached_to_parent;  // a sub-context still attached to header.context
    // Guarded by attachment_lock:
    nv_ptr_table<nv_attachment> attachments;
    nv_attachment *newest;    // head of the attach-order list
    int deleting;             // set while norvane_context_delete runs
    std::mutex attachment_lock;
};

namespace {

bool context_ok(const norvane_context *context)
{
    return context && context->header.kind == NV_OBJECT_CONTEXT;
}

using table_guard = std::lock_guard<std::mutex>;

// The caller holds the context's lock.
void unlink_from_list(norvane_context *context, nv_attachment *entry)
{
    if (entry->newer) entry->newer->older = entry->older;
    else context->newest = entry->older;
    if (entry->older) entry->older->newer = entry->newer;
}

// Ends the attachment `entry` without calling its delete function; the
// caller holds the context's lock.
void release_attachment(norvane_context *context, nv_attachment *entry)
{
    unlink_from_list(context, entry);
    if (entry->attached_flag) *entry->attached_flag = 0;
    norvane_free(entry);
}

// Ends an attachment without calling its delete function.
void remove_attachment(norvane_context *context, void *object)
{
    const table_guard hold(context->attachment_lock);
    nv_attachment *entry = nv_ptr_table_remove(&context->attachments, object);
    if (entry) release_attachment(context, entry);
}

// Ends the newest attachment and hands out its object and delete function;
// false when none is left.
bool pop_newest(norvane_context *context, void **object, norvane_delete_function *delete_function)
{
    const table_guard hold(context->attachment_lock);
    nv_attachment *entry = context->newest;
    if (!entry) return false;
    *object = entry->key;
    *delete_function = entry->delete_function;
    nv_ptr_table_remove(&context->attachments, entry->key);
    release_attachment(context, entry);
    return true;
}

// Marks the context as being deleted; false when it already is.
bool begin_deletion(norvane_context *context)
{
    const table_guard hold(context->attachment_lock);
    if (context->deleting) return false;
    context->deleting = 1;
    return true;
}

void delete_sub_context(void *object) { norvane_context_delete(static_cast<norvane_context *>(object)); }

}  // namespace

extern "C" {

norvane_context *norvane_context_new(void)
{
    void *block = norvane_calloc(1, sizeof(norvane_context));
    if (!block) return nullptr;
    auto *context = new (block) norvane_context();
    context->header.kind = NV_OBJECT_CONTEXT;
    context->banner = 1;
    return context;
}

norvane_context *norvane_context_new_sub_context(norvane_context *parent)
{
    if (!context_ok(parent)) return nullptr;
    norvane_context *context = norvane_context_new();
    if (!context) return nullptr;
    context->header.context = parent;
    context->banner = parent->banner;
    context->message_function = parent->message_function;
    context->message_user_data = parent->message_user_data;
    context->interrupt_function = parent->interrupt_function;
    context->interrupt_user_data = parent->interrupt_user_data;
    if (nv_context_attach_tracked(parent, context, delete_sub_context, &context->attached_to_parent) !=
        NORVANE_STATUS_OK) {
        norvane_context_delete(context);
        return nullptr;
    }
    return context;
}

int norvane_context_delete(norvane_context *context)
{
    if (!context) return NORVANE_STATUS_OK;
    if (!context_ok(context) || !begin_deletion(context)) return NORVANE_STATUS_ERROR;
    // A sub-context detached from its parent by hand may outlive it.
    if (context->attached_to_parent) remove_attachment(context->header.context, context);
    // Pop before calling: the delete function may detach itself or other
    // objects from this context.
    void *object = nullptr;
    norvane_delete_function delete_function = nullptr;
    while (pop_newest(context, &object, &delete_function))
        if (delete_function) delete_function(object);
    nv_ptr_table_free(&context->attachments, [](nv_attachment *) {});
    context->header.kind = NV_OBJECT_NONE;
    context->~norvane_context();
    norvane_free(context);
    return NORVANE_STATUS_OK;
}

int norvane_context_get_banner(norvane_context *context, int32_t *level)
{
    if (!context_ok(context)) return NORVANE_STATUS_ERROR;
    if (level) *level = context->banner;
    return NORVANE_STATUS_OK;
}

int norvane_context_set_banner(norvane_context *context, int32_t level)
{
    if (!context_ok(context)) return NORVANE_STATUS_ERROR;
    context->banner = level;
    return NORVANE_STATUS_OK;
}

int norvane_context_set_message_callback(norvane_context *context, norvane_message_callback function,
                                         void *user_data)
{
    if (!context_ok(context)) return NORVANE_STATUS_ERROR;
    context->message_function = function;
    context->message_user_data = function ? user_data : nullptr;
    return NORVANE_STATUS_OK;
}

int norvane_context_get_message_callback(norvane_context *context, norvane_message_callback *function,
                                         void **user_data)
{
    if (!context_ok(context)) return NORVANE_STATUS_ERROR;
    if (function) *function = context->message_function;
    if (user_data) *user_data = context->message_user_data;
    return NORVANE_STATUS_OK;
}

int norvane_context_set_interrupt_callback(norvane_context *context, norvane_interrupt_callback function,
                                           void *user_data)
{
    if (!context_ok(context)) return NORVANE_STATUS_ERROR;
    context->interrupt_function = function;
    context->interrupt_user_data = function ? user_data : nullptr;
    return NORVANE_STATUS_OK;
}

int norvane_context_get_interrupt_callback(norvane_context *context, norvane_interrupt_callback *function,
                                           void **user_data)
{
    if (!context_ok(context)) return NORVANE_STATUS_ERROR;
    if (function) *function = context->interrupt_function;
    if (user_data) *user_data = context->interrupt_user_data;
    return NORVANE_STATUS_OK;
}

int norvane_context_attach_object(norvane_context *context, void *object,
                                  norvane_delete_function delete_function)
{
    return nv_context_attach_tracked(context, object, delete_function, nullptr);
}

int norvane_context_delete_attached_object(norvane_context *context, void *object)
{
    return norvane_context_detach_object(context, object);
}

int norvane_context_detach_object(norvane_context *context, void *object)
{
    if (!context_ok(context)) return NORVANE_STATUS_ERROR;
    if (object) remove_attachment(context, object);
    return NORVANE_STATUS_OK;
}

int norvane_context_is_object_attached(norvane_context *context, void *object, int32_t *attached)
{
    if (!context_ok(context)) return NORVANE_STATUS_ERROR;
    if (!attached) return NORVANE_STATUS_OK;
    const table_guard hold(context->attachment_lock);
    *attached = object && nv_ptr_table_find(&context->attachments, object) ? 1 : 0;
    return NORVANE_STATUS_OK;
}

}  // extern "C"

int nv_context_attach_tracked(norvane_context *context, void *object, norvane_delete_function delete_function,
                              int32_t *attached_flag)
{
    if (!context_ok(context) || !object || object == context) return NORVANE_STATUS_ERROR;
    const table_guard hold(context->attachment_lock);
    if (context->deleting || nv_ptr_table_find(&context->attachments, object)) return NORVANE_STATUS_ERROR;
    auto *entry = nv_new_record<nv_attachment>();
    if (!entry) return NORVANE_STATUS_NOMEM;
    entry->key = object;
    entry->delete_function = delete_function;
    entry->attached_flag = attached_flag;
    if (!nv_ptr_table_insert(&context->attachments, entry)) {
        norvane_free(entry);
        return NORVANE_STATUS_NOMEM;
    }
    entry->older = context->newest;
    if (context->newest) context->newest->newer = entry;
    context->newest = entry;
    if (attached_flag) *attached_flag = 1;
    return NORVANE_STATUS_OK;
}
