// Contexts: callbacks, banner level and the objects attached to a context.
//
// Attachments are kept twice: in a chained hash table keyed by the object
// pointer, for constant-time lookups, and in a doubly linked list in attach
// order, so that deleting the context runs the delete functions most recent
// first and any attachment can be unlinked in constant time.
#include <cstdint>

#include "norvane/context.h"
#include "suite/context_internal.h"
#include "suite/nv_memory.h"
#include "suite/object.h"

namespace {

struct nv_attachment {
    void *object;
    norvane_delete_function delete_function;
    nv_attachment *bucket_next;  // next entry of the same hash bucket
    nv_attachment *older;        // attached just before this one
    nv_attachment *newer;        // attached just after this one
    int32_t *attached_flag;      // cleared when the attachment ends (may be null)
};

constexpr uint32_t NV_FIRST_BUCKET_COUNT = 16;

}  // namespace

struct norvane_context {
    nv_object_header header;  // header.context: the parent context (null for a root)
    int32_t banner;
    norvane_message_callback message_function;
    void *message_user_data;
    norvane_interrupt_callback interrupt_function;
    void *interrupt_user_data;
    int32_t attached_to_parent;  // a sub-context still attached to header.context
    nv_attachment **buckets;  // bucket_count heads, a power of two (null before the first attach)
    uint32_t bucket_count;
    uint32_t attachment_count;
    nv_attachment *newest;    // head of the attach-order list
    int deleting;             // set while norvane_context_delete runs
};

namespace {

bool context_ok(const norvane_context *context)
{
    return context && context->header.kind == NV_OBJECT_CONTEXT;
}

uint32_t bucket_of(const void *object, uint32_t bucket_count)
{
    // Fibonacci hashing of the address: the high bits of the product are well
    // mixed even though allocations are aligned.
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object));
    const uint64_t mixed = (key ^ (key >> 29)) * UINT64_C(0x9E3779B97F4A7C15);
    return static_cast<uint32_t>(mixed >> 32) & (bucket_count - 1);
}

nv_attachment *find_attachment(const norvane_context *context, const void *object,
                               nv_attachment ***link_out)
{
    if (!context->buckets) return nullptr;
    nv_attachment **link = &context->buckets[bucket_of(object, context->bucket_count)];
    while (*link) {
        if ((*link)->object == object) {
            if (link_out) *link_out = link;
            return *link;
        }
        link = &(*link)->bucket_next;
    }
    return nullptr;
}

// Doubles the bucket array when the table is full (load factor 1).  A failed
// growth keeps the old table, which still works with longer chains; only the
// very first table is required.
bool reserve_buckets(norvane_context *context)
{
    if (!context->buckets) {
        auto **buckets = static_cast<nv_attachment **>(
            norvane_calloc(NV_FIRST_BUCKET_COUNT, sizeof(nv_attachment *)));
        if (!buckets) return false;
        context->buckets = buckets;
        context->bucket_count = NV_FIRST_BUCKET_COUNT;
        return true;
    }
    if (context->attachment_count < context->bucket_count || context->bucket_count > (UINT32_MAX >> 2))
        return true;
    const uint32_t grown_count = context->bucket_count * 2;
    auto **grown = static_cast<nv_attachment **>(norvane_calloc(grown_count, sizeof(nv_attachment *)));
    if (!grown) return true;
    for (uint32_t b = 0; b < context->bucket_count; ++b) {
        nv_attachment *entry = context->buckets[b];
        while (entry) {
            nv_attachment *next = entry->bucket_next;
            const uint32_t target = bucket_of(entry->object, grown_count);
            entry->bucket_next = grown[target];
            grown[target] = entry;
            entry = next;
        }
    }
    norvane_free(context->buckets);
    context->buckets = grown;
    context->bucket_count = grown_count;
    return true;
}

void unlink_from_list(norvane_context *context, nv_attachment *entry)
{
    if (entry->newer) entry->newer->older = entry->older;
    else context->newest = entry->older;
    if (entry->older) entry->older->newer = entry->newer;
}

// Ends an attachment without calling its delete function.
void remove_attachment(norvane_context *context, void *object)
{
    nv_attachment **link = nullptr;
    nv_attachment *entry = find_attachment(context, object, &link);
    if (!entry) return;
    *link = entry->bucket_next;
    unlink_from_list(context, entry);
    --context->attachment_count;
    if (entry->attached_flag) *entry->attached_flag = 0;
    norvane_free(entry);
}

void delete_sub_context(void *object) { norvane_context_delete(static_cast<norvane_context *>(object)); }

}  // namespace

extern "C" {

norvane_context *norvane_context_new(void)
{
    auto *context = nv_new_record<norvane_context>();
    if (!context) return nullptr;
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
    if (!context_ok(context) || context->deleting) return NORVANE_STATUS_ERROR;
    // A sub-context detached from its parent by hand may outlive it.
    if (context->attached_to_parent) remove_attachment(context->header.context, context);
    context->deleting = 1;
    // Pop before calling: the delete function may detach itself or other
    // objects from this context.
    while (context->newest) {
        nv_attachment *entry = context->newest;
        void *object = entry->object;
        norvane_delete_function delete_function = entry->delete_function;
        remove_attachment(context, object);
        if (delete_function) delete_function(object);
    }
    norvane_free(context->buckets);
    context->header.kind = NV_OBJECT_NONE;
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
    if (attached) *attached = object && find_attachment(context, object, nullptr) ? 1 : 0;
    return NORVANE_STATUS_OK;
}

}  // extern "C"

int nv_context_attach_tracked(norvane_context *context, void *object, norvane_delete_function delete_function,
                              int32_t *attached_flag)
{
    if (!context_ok(context) || !object || context->deleting) return NORVANE_STATUS_ERROR;
    if (object == context || find_attachment(context, object, nullptr)) return NORVANE_STATUS_ERROR;
    if (context->attachment_count == UINT32_MAX) return NORVANE_STATUS_NOMEM;
    auto *entry = nv_new_record<nv_attachment>();
    if (!entry) return NORVANE_STATUS_NOMEM;
    if (!reserve_buckets(context)) {
        norvane_free(entry);
        return NORVANE_STATUS_NOMEM;
    }
    entry->object = object;
    entry->delete_function = delete_function;
    entry->attached_flag = attached_flag;
    nv_attachment **head = &context->buckets[bucket_of(object, context->bucket_count)];
    entry->bucket_next = *head;
    *head = entry;
    entry->older = context->newest;
    if (context->newest) context->newest->newer = entry;
    context->newest = entry;
    ++context->attachment_count;
    if (attached_flag) *attached_flag = 1;
    return NORVANE_STATUS_OK;
}
