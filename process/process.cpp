// The process object: creation, release, the copy of the session's
// parameters, its messages and the growth of the process CAD model's tables.
#include "process/process.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "common/parallel.h"
#include "process/process_cad.h"
#include "suite/nv_memory.h"

namespace {

// Runs under the session's message lock when the process has it.
struct process_message_guard {
    // Null while the process has no message lock; the guard then does nothing. The mutex is
    // recursive, so a thread that sends another process message while it already holds the lock,
    // from inside a callback for instance, does not block itself.
    std::recursive_mutex *lock;
    explicit process_message_guard(const tarnel_process *process) : lock(process->message_lock)
    {
        if (lock) lock->lock();
    }
    ~process_message_guard()
    {
        if (lock) lock->unlock();
    }
    // A copy would unlock the mutex a second time, so copying is ruled out.
    process_message_guard(const process_message_guard &) = delete;
    process_message_guard &operator=(const process_message_guard &) = delete;
};

// Logs a process message in the session's debug log when debugging.
void log_process_message(void *log_user, int32_t code, const char *text)
{
    // The user pointer is the process itself: send_process_message passes it along with this
    // function.
    const auto *process = static_cast<const tarnel_process *>(log_user);
    if (process->debug && process->debug_file) tarnel_write_debug_line(process->debug_file, code, text);
}

// The log that the calling thread's process messages go to, if any.
thread_local process_message_log *recording_log = nullptr;

// A copy of `count` items of `size` bytes (null for none); false when memory
// runs out.
bool copy_items(const void *items, int32_t count, size_t size, void **out)
{
    *out = nullptr;
    // Having nothing to copy counts as success with a null result, so callers must judge failure
    // by the return value and not by the pointer.
    if (!items || count <= 0) return true;
    *out = norvane_malloc(static_cast<size_t>(count) * size);
    if (!*out) return false;
    std::memcpy(*out, items, static_cast<size_t>(count) * size);
    return true;
}

void free_logged_message(process_logged_message *m)
{
    // Frees the copies only. The source is a borrowed pointer, and the record itself lies inside
    // the log's array.
    norvane_free(m->text);
    norvane_free(m->integers);
    norvane_free(m->reals);
}

// Stores a message in the log: 0 (a message that cannot be stored marks the
// log failed).
int log_message(process_message_log *log, int32_t internal_code, int32_t sent_code, const char *source,
                const tarnel_message_data *data, const char *text)
{
    // Once one message is lost nothing more is stored, so the log holds an unbroken beginning of
    // the sequence and not a sequence with holes.
    if (log->failed) return 0;
    if (log->count == log->capacity) {
        // The room goes 4, 8, 16 and so on. When the reallocation fails, the old array and its
        // messages remain valid and can still be sent.
        const int32_t capacity = log->capacity > 0 ? 2 * log->capacity : 4;
        void *grown = norvane_realloc(log->messages, static_cast<size_t>(capacity) * sizeof(process_logged_message));
        if (!grown) {
            log->failed = true;
            return 0;
        }
        log->messages = static_cast<process_logged_message *>(grown);
        log->capacity = capacity;
    }
    // Zeroed first, so that free_logged_message can be called on a record that was only partly
    // filled.
    process_logged_message m{};
    m.internal_code = internal_code;
    m.sent_code = sent_code;
    // Stored as a pointer, not copied: the string has to outlive the log, which the literals
    // passed by the senders do.
    m.source = source;
    void *block = nullptr;
    // A null text is stored as an empty string. The added 1 copies the terminator and also keeps
    // the count above 0, so a successful copy leaves m.text non-null.
    bool ok = copy_items(text ? text : "", static_cast<int32_t>(std::strlen(text ? text : "") + 1), 1, &block);
    m.text = static_cast<char *>(block);
    if (ok && data) {
        ok = copy_items(data->integers, data->integer_count, sizeof(int32_t), &block);
        m.integers = static_cast<int32_t *>(block);
        // The count is kept only when a block was made, so a null array with a stray count is
        // recorded as having no integers.
        m.integer_count = m.integers ? data->integer_count : 0;
        if (ok) {
            ok = copy_items(data->reals, data->real_count, sizeof(double), &block);
            m.reals = static_cast<double *>(block);
            m.real_count = m.reals ? data->real_count : 0;
        }
    }
    if (!ok) {
        // Releases the pieces already copied for this message; the messages stored before it stay
        // in the log.
        free_logged_message(&m);
        log->failed = true;
        return 0;
    }
    // The count 0 cannot serve as this mark, because a message may carry data without integers,
    // such as reals alone. process_message_log_send tests the sign to choose between passing data
    // and passing null.
    m.integer_count = data ? m.integer_count : -1;  // -1: a message without data
    // The log now owns the copied blocks through this bitwise copy, so m must not be freed after
    // this point.
    log->messages[log->count++] = m;
    return 0;
}

int send_process_message(tarnel_process *process, int32_t internal_code, int32_t sent_code, const char *source,
                         const tarnel_message_data *data, const char *text)
{
    // Tested before delivery, so neither the host's callback nor the debug log sees a recorded
    // message until it is sent from the log. The sender gets 0, as the callback's status is not
    // known yet.
    if (recording_log) return log_message(recording_log, internal_code, sent_code, source, data, text);
    return tarnel_deliver_message(process->context, process->message_callback, process->message_user_data,
                                  sent_code, source, text, data, log_process_message, process, internal_code);
}

// The capacity that a reserve gives a table of capacity C that needs `need`.
int32_t grown_capacity(int32_t capacity, int32_t need)
{
    // A tenth of the capacity, but at least 11. Capacity 0 with need 5 gives 11; capacity 1000
    // gives 1100 for need 1001 and 5000 for need 5000.
    const int32_t step = capacity / 10 > 11 ? capacity / 10 : 11;
    // Added in 64 bits, so that a capacity near the int32_t limit does not overflow before the
    // comparison with the need.
    const int64_t grown = static_cast<int64_t>(capacity) + step;
    return need > grown ? need : static_cast<int32_t>(grown);
}

// Reallocates `*block` from `old_count` to `new_count` items of `size`
// bytes, zero-filling the added room; false (block unchanged) when memory
// runs out.
bool resize_block(void **block, int32_t old_count, int32_t new_count, size_t size)
{
    // Kept in a separate pointer: if the reallocation fails, *block still holds the old address
    // and the caller's table is intact.
    void *grown = norvane_realloc(*block, static_cast<size_t>(new_count) * size);
    if (!grown) return false;
    // Also used to shrink a table, in which case there is no added room to clear.
    if (new_count > old_count)
        std::memset(static_cast<char *>(grown) + static_cast<size_t>(old_count) * size, 0,
                    static_cast<size_t>(new_count - old_count) * size);
    *block = grown;
    return true;
}

// The added room of the model's grown node tables is zeroed on the
// process's threads in chunks of at least this many entries (at most
// node_zero_max_chunks): those pages are touched there for the first time,
// which costs more than the zeroing itself.
constexpr int32_t node_zero_chunk_min = 8192;
constexpr int32_t node_zero_max_chunks = 64;

// Entries [first, first + n) of the model's three node tables.
struct node_zeroing {
    tarnel_process_cad *model;
    // The capacity before the growth, which is the index of the first entry not yet zeroed.
    int32_t first;
};

// The range counts from the first added entry, not from the start of the tables: with first 1000,
// the range [0, 8192) clears entries 1000 to 9191.
int zero_node_entries(void *argument, int32_t, int32_t begin, int32_t end)
{
    const node_zeroing *z = static_cast<const node_zeroing *>(argument);
    tarnel_process_cad *model = z->model;
    const size_t at = static_cast<size_t>(z->first) + static_cast<size_t>(begin);
    const size_t count = static_cast<size_t>(end - begin);
    std::memset(model->node_sizes + at, 0, count * sizeof(aniso_size));
    // Coordinates and flags hold three values per entry, so both the offset and the length are
    // tripled, unlike for the size records.
    std::memset(model->node_coordinates + 3 * at, 0, 3 * count * sizeof(double));
    std::memset(model->node_flags + 3 * at, 0, 3 * count * sizeof(int32_t));
    return 0;
}

// Gives 1 when the model has no process, the process has no parameters, or the limit is 0 or 1.
// The hardware cap of tarnel_process_thread_count is not applied here.
int32_t process_thread_count(const tarnel_process_cad *model)
{
    const tarnel_process *process = model->process;
    return process && process->params && process->params->max_number_of_threads > 1
               ? process->params->max_number_of_threads
               : 1;
}

}  // namespace

// ---- Life cycle ----------------------------------------------------------------

tarnel_process *tarnel_process_new(norvane_context *context)
{
    tarnel_process *process = nv_new_record<tarnel_process>();
    if (!process) return nullptr;
    process->context = context;
    process->params = nv_new_record<tarnel_process_params>();
    process->cad_model = nv_new_record<tarnel_process_cad>();
    if (!process->params || !process->cad_model) {
        // The record is zeroed, so the release can tell what was made, and the one release path
        // also serves a half-built process.
        tarnel_process_free(process);
        return nullptr;
    }
    // The back pointers let code that holds only one part reach the rest; process_thread_count
    // goes from the model through its process to the parameters this way.
    process->params->process = process;
    process->cad_model->process = process;
    process->pass = 1;
    return process;
}

void tarnel_process_free(tarnel_process *process)
{
    if (!process) return;
    if (tarnel_process_params *params = process->params) {
        // Has to come before the parameter block is freed, since both the grid and the function
        // that releases it are stored there.
        if (params->size_grid && params->size_grid_free) params->size_grid_free(params->size_grid);
        norvane_free(params);
    }
    tarnel_process_cad_free(process->cad_model);
    if (process->dcm) {
        // The stored function releases what the context holds, and the record itself is freed on
        // the next line, so that function must not free the record. The size grid differs: its
        // function is the only release it gets here.
        if (process->dcm_free) process->dcm_free(process->dcm);
        norvane_free(process->dcm);
    }
    norvane_free(process);
}

int32_t tarnel_process_thread_count(const tarnel_process *process)
{
    // A missing process, missing parameters and a negative limit all end up as 0 in the call
    // below.
    const int32_t requested = process && process->params ? process->params->max_number_of_threads : 0;
    return nv_at_most_hardware_threads(requested > 0 ? requested : 0);
}

// ---- Messages ------------------------------------------------------------------

int tarnel_process_message(tarnel_process *process, int32_t code, const char *text)
{
    if (!process) return NORVANE_STATUS_ERROR;
    process_message_guard hold(process);
    // The same code is passed twice because no base is added to messages sent without data.
    return send_process_message(process, code, code, "TarNel", nullptr, text);
}

int tarnel_process_message_with_data(tarnel_process *process, int32_t code, const int32_t *integers,
                                     int32_t integer_count, const double *reals, int32_t real_count, const char *text)
{
    if (!process) return NORVANE_STATUS_ERROR;
    process_message_guard hold(process);
    // With both bases at 3000, code 5 is sent as 3005 and code -5 as -3005, so the sign survives
    // the shift. The unshifted code travels beside it for the debug log.
    const int32_t sent = code >= 0 ? code + process->message_code_base : code - process->negative_message_code_base;
    // Only points at the caller's arrays. When the thread is recording, log_message copies them,
    // so the caller may release them after the return in that case too.
    const tarnel_message_data data = {integers, integer_count, reals, real_count};
    return send_process_message(process, code, sent, "Tarnel", &data, text);
}

int silent_message_callback(norvane_message *message, void *user_data)
{
    (void)message;
    (void)user_data;
    return 0;
}

int tarnel_process_messagef(tarnel_process *process, int32_t code, const char *format, ...)
{
    if (!process) return NORVANE_STATUS_ERROR;
    // This path needs no lock, because the text is on the thread's own stack and the pointer to
    // the log is per thread.
    if (recording_log) {
        // Formatted apart from the process's buffer, which other threads use.
        char text[TARNEL_PROCESS_MESSAGE_MAX];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        return log_message(recording_log, code, code, "TarNel", nullptr, text);
    }
    process_message_guard hold(process);
    va_list args;
    va_start(args, format);
    // The guard stays held until the message has been sent, since the text is read from this
    // shared buffer. No argument may point into the buffer itself, as vsnprintf does not allow
    // source and destination to overlap.
    std::vsnprintf(process->message_buffer, sizeof process->message_buffer, format, args);
    va_end(args);
    return send_process_message(process, code, code, "TarNel", nullptr, process->message_buffer);
}

// The log is borrowed and the setting is per thread: each recording thread calls this for itself,
// and passes null before the log goes out of scope. A second log replaces the first; they do not
// nest.
void process_message_log_record(process_message_log *log) { recording_log = log; }

int process_message_log_send(tarnel_process *process, process_message_log *log)
{
    // Read now, because freeing the log at the end resets this flag.
    const bool failed = log->failed;
    {
        // Held over the whole loop, so that messages from other threads using the same lock cannot
        // fall between those of this log.
        process_message_guard hold(process);
        for (int32_t i = 0; i < log->count; ++i) {
            const process_logged_message &m = log->messages[i];
            const tarnel_message_data data = {m.integers, m.integer_count, m.reals, m.real_count};
            // The calling thread must have stopped recording into this log, or each message would
            // be appended to the list being read. The returned status is not examined, so one
            // refused message does not hold back the rest.
            send_process_message(process, m.internal_code, m.sent_code, m.source,
                                 m.integer_count >= 0 ? &data : nullptr, m.text);
        }
    }
    process_message_log_free(log);
    return failed ? NORVANE_STATUS_NOMEM : 0;
}

void process_message_log_free(process_message_log *log)
{
    // After this loop the log is reset to its empty state, failure mark included, so it can record
    // again.
    for (int32_t i = 0; i < log->count; ++i) free_logged_message(&log->messages[i]);
    norvane_free(log->messages);
    *log = process_message_log{};
}

// ---- Growth --------------------------------------------------------------------

int face_mesh_resize(face_mesh_store *store, int32_t node_capacity, int32_t element_capacity)
{
    // A capacity of 0 means leave that table alone, whereas in model_entries_resize and
    // face_int_array_resize it frees the storage.
    if (!store || node_capacity < 0 || element_capacity < 0) return NORVANE_STATUS_ERROR;
    if (node_capacity != 0 && node_capacity != store->node_capacity) {
        // resize_block takes a void pointer's address, so the typed pointer goes through a local
        // variable and is written back only on success.
        void *block = store->nodes;
        if (!resize_block(&block, store->node_capacity, node_capacity, 2 * sizeof(double)))
            return NORVANE_STATUS_NOMEM;
        store->nodes = static_cast<double *>(block);
        store->node_capacity = node_capacity;
        if (store->node_count > node_capacity) store->node_count = node_capacity;
    }
    // If this second step fails, the node table keeps its new size with its capacity already
    // recorded, so the store still describes its blocks correctly.
    if (element_capacity != 0 && element_capacity != store->element_capacity) {
        void *block = store->elements;
        if (!resize_block(&block, store->element_capacity, element_capacity, 6 * sizeof(int32_t)))
            return NORVANE_STATUS_NOMEM;
        store->elements = static_cast<int32_t *>(block);
        store->element_capacity = element_capacity;
        if (store->element_count > element_capacity) store->element_count = element_capacity;
    }
    return NORVANE_STATUS_OK;
}

int face_mesh_reserve(face_mesh_store *store, int32_t extra_nodes, int32_t extra_elements)
{
    if (!store) return NORVANE_STATUS_ERROR;
    const int32_t node_need = store->node_count + extra_nodes;
    const int32_t element_need = store->element_count + extra_elements;
    // 0 tells face_mesh_resize to skip the table, so a table with enough room is not reallocated
    // because the other one must grow.
    const int32_t nodes = node_need > store->node_capacity ? grown_capacity(store->node_capacity, node_need) : 0;
    const int32_t elements =
        element_need > store->element_capacity ? grown_capacity(store->element_capacity, element_need) : 0;
    if (nodes == 0 && elements == 0) return NORVANE_STATUS_OK;
    return face_mesh_resize(store, nodes, elements);
}

int model_entries_resize(tarnel_process_cad *cad_model, int32_t capacity)
{
    if (!cad_model || capacity < 0) return NORVANE_STATUS_ERROR;
    // The count is cleared along with the capacity, so no later code counts entries in arrays that
    // no longer exist.
    if (capacity == 0) {
        norvane_free(cad_model->node_sizes);
        norvane_free(cad_model->node_coordinates);
        norvane_free(cad_model->node_flags);
        cad_model->node_sizes = nullptr;
        cad_model->node_coordinates = nullptr;
        cad_model->node_flags = nullptr;
        cad_model->node_capacity = 0;
        cad_model->node_count = 0;
        return NORVANE_STATUS_OK;
    }
    if (capacity == cad_model->node_capacity) return NORVANE_STATUS_OK;
    if (capacity > cad_model->node_capacity) {
        // Growth through the allocator, which can extend a block or remap a
        // large one instead of copying it.  A table grown before another one
        // fails is only larger than the capacity, which stays as it was.
        // The added room is zeroed once all three tables have grown, on the
        // process's threads when it is large.
        const int32_t old = cad_model->node_capacity;
        const size_t entries = static_cast<size_t>(capacity);
        void *sizes = norvane_realloc(cad_model->node_sizes, entries * sizeof(aniso_size));
        if (!sizes) return NORVANE_STATUS_NOMEM;
        // Stored at once, because the old block may already be gone. If a later table then fails,
        // the model still points at live memory.
        cad_model->node_sizes = static_cast<aniso_size *>(sizes);
        void *coordinates = norvane_realloc(cad_model->node_coordinates, 3 * entries * sizeof(double));
        if (!coordinates) return NORVANE_STATUS_NOMEM;
        cad_model->node_coordinates = static_cast<double *>(coordinates);
        void *flags = norvane_realloc(cad_model->node_flags, 3 * entries * sizeof(int32_t));
        if (!flags) return NORVANE_STATUS_NOMEM;
        cad_model->node_flags = static_cast<int32_t *>(flags);
        const int32_t added = capacity - old;
        node_zeroing z{cad_model, old};
        const int32_t chunks = nv_chunk_count(added, node_zero_chunk_min, node_zero_max_chunks);
        nv_parallel_ranges(process_thread_count(cad_model), added, chunks, zero_node_entries, &z);  // never fails
        // Raised only after the zeroing, so the recorded capacity covers initialised entries only.
        cad_model->node_capacity = capacity;
        return NORVANE_STATUS_OK;
    }
    // A smaller capacity: all three tables change together, new blocks
    // first, then the copy.
    model_node_tables tables;
    if (model_node_tables_new(static_cast<size_t>(capacity), &tables)) return NORVANE_STATUS_NOMEM;
    const size_t kept = static_cast<size_t>(capacity < cad_model->node_capacity ? capacity : cad_model->node_capacity);
    if (kept) {
        std::memcpy(tables.sizes, cad_model->node_sizes, kept * sizeof(aniso_size));
        std::memcpy(tables.coordinates, cad_model->node_coordinates, 3 * kept * sizeof(double));
        std::memcpy(tables.flags, cad_model->node_flags, 3 * kept * sizeof(int32_t));
    }
    // Must follow the copies, because it frees the arrays they read from. It leaves node_count
    // alone, hence the cut on the next line.
    model_node_tables_take(cad_model, tables, capacity);
    if (cad_model->node_count > capacity) cad_model->node_count = capacity;
    return NORVANE_STATUS_OK;
}

namespace {

// The three tables' blocks just allocated (any of them may be null): 0, or
// -5 with none kept.
int model_node_tables_check(model_node_tables *tables)
{
    // A single missing block fails the whole set; the others are freed and the pointers cleared,
    // so the caller has nothing to release.
    if (tables->sizes && tables->coordinates && tables->flags) return NORVANE_STATUS_OK;
    norvane_free(tables->sizes);
    norvane_free(tables->coordinates);
    norvane_free(tables->flags);
    *tables = {};
    return NORVANE_STATUS_NOMEM;
}

}  // namespace

int model_node_tables_new(size_t capacity, model_node_tables *tables)
{
    tables->sizes = static_cast<aniso_size *>(norvane_calloc(capacity, sizeof(aniso_size)));
    tables->coordinates = static_cast<double *>(norvane_calloc(3 * capacity, sizeof(double)));
    tables->flags = static_cast<int32_t *>(norvane_calloc(3 * capacity, sizeof(int32_t)));
    return model_node_tables_check(tables);
}

int model_node_tables_new_unset(size_t capacity, model_node_tables *tables)
{
    *tables = {};
    // Three doubles are the larger of the two tripled entries, so below this bound neither the
    // coordinates' nor the flags' byte count can wrap around.
    if (capacity > SIZE_MAX / (3 * sizeof(double))) return NORVANE_STATUS_NOMEM;
    // An allocation of zero bytes may return null, which the check would take for exhausted
    // memory, so an empty set still asks for one entry.
    const size_t entries = capacity ? capacity : 1;
    tables->sizes = static_cast<aniso_size *>(norvane_malloc(entries * sizeof(aniso_size)));
    tables->coordinates = static_cast<double *>(norvane_malloc(3 * entries * sizeof(double)));
    tables->flags = static_cast<int32_t *>(norvane_malloc(3 * entries * sizeof(int32_t)));
    return model_node_tables_check(tables);
}

// The model becomes the owner of the three blocks, and the caller must not free them. Old content
// is dropped and node_count is not changed, so the caller copies what it needs first and keeps the
// count within the new capacity.
void model_node_tables_take(tarnel_process_cad *cad_model, const model_node_tables &tables, int32_t capacity)
{
    norvane_free(cad_model->node_sizes);
    norvane_free(cad_model->node_coordinates);
    norvane_free(cad_model->node_flags);
    cad_model->node_sizes = tables.sizes;
    cad_model->node_coordinates = tables.coordinates;
    cad_model->node_flags = tables.flags;
    cad_model->node_capacity = capacity;
}

int model_entries_reserve(tarnel_process_cad *cad_model, int32_t extra)
{
    if (!cad_model) return NORVANE_STATUS_ERROR;
    const int32_t need = cad_model->node_count + extra;
    if (need <= cad_model->node_capacity) return NORVANE_STATUS_OK;
    // With 95 entries in a capacity of 100 and 10 extra, the need is 105 and the tables grow to
    // 111. The arrays may move, so pointers taken into them earlier are stale afterwards.
    return model_entries_resize(cad_model, grown_capacity(cad_model->node_capacity, need));
}

int face_int_array_resize(process_face *face, int32_t capacity)
{
    if (!face || capacity < 0) return NORVANE_STATUS_ERROR;
    // Freeing is handled apart from resizing, so resize_block is not asked for zero bytes, where a
    // null result could be mistaken for a failure.
    if (capacity == 0) {
        norvane_free(face->node_indices);
        face->node_indices = nullptr;
        face->node_index_capacity = 0;
        face->node_index_count = 0;
        return NORVANE_STATUS_OK;
    }
    if (capacity == face->node_index_capacity) return NORVANE_STATUS_OK;
    void *block = face->node_indices;
    if (!resize_block(&block, face->node_index_capacity, capacity, sizeof(int32_t))) return NORVANE_STATUS_NOMEM;
    face->node_indices = static_cast<int32_t *>(block);
    face->node_index_capacity = capacity;
    // After shrinking, the indices beyond the new capacity are gone, so the count may not reach
    // past it.
    if (face->node_index_count > capacity) face->node_index_count = capacity;
    return NORVANE_STATUS_OK;
}

int face_int_array_reserve(process_face *face, int32_t extra)
{
    if (!face) return NORVANE_STATUS_ERROR;
    const int32_t need = face->node_index_count + extra;
    if (need <= face->node_index_capacity) return NORVANE_STATUS_OK;
    // A full array of 20 grows to 31 for one extra index and to 70 for 50. Only the capacity
    // changes; the caller raises node_index_count when it writes the new indices.
    return face_int_array_resize(face, grown_capacity(face->node_index_capacity, need));
}
