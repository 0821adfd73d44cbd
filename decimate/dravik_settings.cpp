// Settings defaults, the record's preparation and release, error and log.
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "decimate/dravik.h"
#include "norvane/alloc.h"

namespace {

constexpr double DEFAULT_GAP_ANGLE = 33.0;
constexpr double DEFAULT_RIDGE_ANGLE = 45.0;
// Tolerance and distances are given in percent; dravik_init() divides them by 100, so 0.01 becomes
// 0.0001.
constexpr double DEFAULT_TOLERANCE = 0.01;
constexpr double DEFAULT_MAX_DISTANCE = 5.0;
constexpr double MAX_DISTANCE_WITH_TAGS = 100.0;
constexpr double DEFAULT_LEVEL_LENGTH = 0.1;
constexpr double DEFAULT_WEIGHT = 0.599;
constexpr double DEFAULT_FLAT_ANGLE = 180.0;
constexpr double FLAT_ANGLE_LOWEST = 160.0;
constexpr double DEFAULT_CFM = 0.33;
constexpr double DEFAULT_CFN = -0.34;
constexpr int32_t DEFAULT_SMOOTHING_ITERATIONS = 150;
constexpr int32_t DEFAULT_LEVELS = 5;
constexpr double DEFAULT_CORNER_ANGLE = 135.0;
constexpr double PERCENT = 100.0;
constexpr double LEVEL_LENGTH_STEPS = 50.0;    // a level length is split this many times
constexpr double SINE_OF_ONE_DEGREE = 0.017452406;
constexpr double TANGENT_TOLERANCE_WITH_NORMALS = 0.2;
constexpr int32_t LINE_GRID1 = 313;
constexpr int32_t LINE_GRID2 = 328;

double radians(double degrees) { return degrees * DRAVIK_PI / 180.0; }

void copy_name(char *to, const char *text, size_t size)
{
    // strncpy() adds no terminator when the text fills the room, so the last byte is set by hand.
    // Longer text is cut, and `size` must be at least 1.
    std::strncpy(to, text, size - 1);
    to[size - 1] = '\0';
}

uint32_t *grid_alloc(dravik_mesh *mesh, dravik_settings *settings, const char *name, int32_t line)
{
    const size_t bytes = sizeof(uint32_t) * static_cast<size_t>(DRAVIK_GRID_ENTRIES);
    auto *grid = static_cast<uint32_t *>(norvane_calloc(DRAVIK_GRID_ENTRIES, sizeof(uint32_t)));
    if (!grid) {
        dravik_set_error(settings, DRAVIK_ERROR_MEMORY, line, "   error --> not enough memory for %s (%ld bytes)\n",
                         name, static_cast<long>(bytes));
        return nullptr;
    }
    // Only a successful allocation is added to the byte count. On failure the error is already
    // set, and the caller just has to stop.
    mesh->memory += static_cast<uint32_t>(bytes);
    return grid;
}

}  // namespace

void dravik_set_defaults(dravik_settings *s)
{
    // Everything not set below stays 0, including mode, error and the log stream, so nothing is
    // logged until the caller sets one.
    std::memset(s, 0, sizeof(*s));
    s->gap_angle = DEFAULT_GAP_ANGLE;
    s->ridge_angle = DEFAULT_RIDGE_ANGLE;
    s->tolerance = DEFAULT_TOLERANCE;
    s->tolerance_abs = -1.0;
    s->max_distance = DEFAULT_MAX_DISTANCE;
    s->max_distance_abs = -1.0;
    copy_name(s->element, "p1", sizeof(s->element));
    copy_name(s->input_name, "x", sizeof(s->input_name));
    copy_name(s->geometry_name, "x", sizeof(s->geometry_name));
    s->collapse = 1;
    s->relocation = 1;
    s->verbosity = 1.0;
    s->keep_references = 1;
    s->level_length = DEFAULT_LEVEL_LENGTH;
    s->level_length_abs = -1.0;
    s->weight = DEFAULT_WEIGHT;
    s->flat_angle_max = DEFAULT_FLAT_ANGLE;
    s->flat_angle = DEFAULT_FLAT_ANGLE;
    s->cfm = DEFAULT_CFM;
    s->cfn = DEFAULT_CFN;
    s->smoothing_iterations = DEFAULT_SMOOTHING_ITERATIONS;
    s->levels = DEFAULT_LEVELS;
    // Despite its name this is an angle in degrees until dravik_init() replaces it by its cosine,
    // which happens only from mode 2 on.
    s->normal_cos = 1.0;
    s->corner_angle = DEFAULT_CORNER_ANGLE;
    copy_name(s->source, "dravik_m", sizeof(s->source));
    s->standalone = 1;
    s->max_length = DRAVIK_NO_MAX_LENGTH;
}

// Pointers are dropped without being released, so a mesh that owns arrays has to go through
// dravik_free() first.
void dravik_mesh_clear(dravik_mesh *mesh) { std::memset(mesh, 0, sizeof(*mesh)); }

// Call it once for each filling of the settings: they are converted in place, and a second call
// would divide the percentages again and take cosines of cosines.
void dravik_init(dravik_mesh *mesh, dravik_settings *s)
{
    // 1. An empty record.
    dravik_mesh_clear(mesh);
    // Five entries are enough for mod3[k + 2] with k up to 2.
    static constexpr int32_t MOD3[5] = {0, 1, 2, 0, 1};
    std::memcpy(mesh->mod3, MOD3, sizeof(MOD3));
    // 2. The tangent tolerance.
    mesh->tangent_tolerance = s->mode == 0 ? SINE_OF_ONE_DEGREE : TANGENT_TOLERANCE_WITH_NORMALS;
    // 3. The encoding grids.
    mesh->grid1 = grid_alloc(mesh, s, "grid1", LINE_GRID1);
    // An early return leaves the settings unconverted, with the error set by grid_alloc(). A first
    // grid already obtained stays in the mesh for dravik_free().
    if (!mesh->grid1) return;
    mesh->grid2 = grid_alloc(mesh, s, "grid2", LINE_GRID2);
    if (!mesh->grid2) return;
    // 4.-9. The derived settings.
    if (s->mode >= 2) {
        // Replaces whatever distance the caller chose; after the division below it is 1.0.
        s->max_distance = MAX_DISTANCE_WITH_TAGS;
        s->normal_cos = std::cos(radians(s->normal_cos));
    }
    s->max_distance /= PERCENT;
    s->tolerance /= PERCENT;
    const int32_t levels = s->levels >= 1 ? s->levels : 1;  // no level: nothing is divided by 0
    // With the defaults, 0.1 / (5 * 50) = 0.0004.
    s->level_length /= levels * LEVEL_LENGTH_STEPS;
    s->ridge_cos = std::cos(radians(s->ridge_angle));
    s->corner_cos = std::cos(radians(s->corner_angle));
    if (s->flat_angle > DEFAULT_FLAT_ANGLE) s->flat_angle = DEFAULT_FLAT_ANGLE;
    if (s->flat_angle < FLAT_ANGLE_LOWEST) s->flat_angle = FLAT_ANGLE_LOWEST;
    // The gap is shared out evenly in 1 - cos, not in degrees. For 33 degrees and 5 levels, 0.1613
    // / 5 = 0.0323 gives about 0.9677.
    s->level_gap_cos = s->levels >= 1 ? 1.0 - (1.0 - std::cos(radians(s->gap_angle))) / s->levels : 1.0;
    if (s->mode != 0) s->keep_references = 0;
}

void dravik_free(dravik_mesh *mesh)
{
    // Taking the pointer by reference lets it be nulled in the caller's record, so a second
    // dravik_free() does nothing.
    auto release = [](auto *&pointer) {
        if (pointer) norvane_free(pointer);
        pointer = nullptr;
    };
    release(mesh->grid1);
    release(mesh->grid2);
    release(mesh->vx);
    release(mesh->sx);
    release(mesh->hcodes);
    release(mesh->gy);
    if (mesh->tg.v) {
        // The tags are separate allocations and go before the array that holds them. The loop
        // includes entry 0 as well as entry ntg_v.
        for (int32_t k = 0; k <= mesh->ntg_v; ++k) release(mesh->tg.v[k]);
        release(mesh->tg.v);
    }
    if (mesh->tg.e) {
        for (int32_t k = 0; k <= mesh->ntg_e; ++k) release(mesh->tg.e[k]);
        release(mesh->tg.e);
    }
    release(mesh->fixed_v);
    release(mesh->fixed_e);
    release(mesh->fixed_t);
    release(mesh->swap_stack);
    mesh->swap_stack_capacity = 0;
    // Zeroed together with the arrays, so that no capacity claims room that is gone.
    mesh->vx_capacity = mesh->sx_capacity = mesh->hcodes_capacity = 0;
}

// Records the failure without stopping anything; callers have to test `error` themselves. A later
// call replaces the earlier message, and text too long for the buffer is cut.
void dravik_set_error(dravik_settings *s, int32_t code, int32_t line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(s->message, sizeof(s->message), format, args);
    va_end(args);
    s->error = code;
    s->line = line;
    copy_name(s->source, "dravik_m", sizeof(s->source));
}

void dravik_log(const dravik_settings *s, double threshold, const char *format, ...)
{
    // The comparison is strict: the default verbosity of 1.0 shows messages with threshold 0.5,
    // but not those with 1.1 or 1.2.
    if (!s->log || !(s->verbosity > threshold)) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(s->log, format, args);
    va_end(args);
}

bool dravik_file_name(dravik_settings *s, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(s->file_name, sizeof(s->file_name), format, args);
    va_end(args);
    // vsnprintf() returns the length the full text needs, so a value equal to the buffer size
    // already means a cut name. It is emptied below so that no shortened path gets opened.
    if (written >= 0 && static_cast<size_t>(written) < sizeof(s->file_name)) return true;
    s->file_name[0] = '\0';
    dravik_set_error(s, DRAVIK_ERROR_FILE, __LINE__, "   error --> file name too long\n");
    return false;
}
