/*
 * Sets up and releases the records of patches, curves and imported curves. A patch starts in
 * tsmo_patch_init, which overwrites its pointers without freeing what they held, and ends in
 * tsmo_patch_free, which hands each curve to tsmo_curve_free and the 2D mesh to clear_ms. Counts
 * go to 0 along with the pointers they describe.
 */
#include "classicmodel/patch_records.h"

#include <cstring>

#include "classicmodel/meshfiles.h"
#include "classicmodel/workspace.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

// Takes the pointer by reference, so that the record's own field becomes null and not a copy of
// it.
template <typename T>
void release(T *&pointer)
{
    norvane_free(pointer);
    pointer = nullptr;
}

// `ms2d` as an empty "p1" mesh: the name, every count 0, every array null.
void empty_mesh(ms *m)
{
    *m = ms{};
    std::memcpy(m->element, "p1", 3);
}

}  // namespace

void tsmo_patch_init(tvw *w, tsmo_patch *S, int32_t nc)
{
    if (nc < 0) nc = 0;
    S->nc = nc;
    S->refs = 0;
    S->side = 0;
    S->surforient = 0;
    S->np = 0;
    S->iglops = nullptr;
    S->TC = nullptr;
    empty_mesh(&S->ms2d);
    S->hsiso = tsmo_size{nullptr, 1, 0};
    S->internes_refp = nullptr;
    S->internes_uv = nullptr;
    S->support = tsmo_support{};
    S->grid_head = nullptr;
    S->grid_list = nullptr;
    S->backmap_aniso = nullptr;
    S->backmap_extrem = nullptr;
    if (nc == 0) return;
    // Widened before the addition, because nc + 1 would overflow 32 bits at the largest nc. With
    // nc = 4 this gives 5 records, TC[1] to TC[4] in use.
    const long long count = static_cast<long long>(nc) + 1;
    S->TC = static_cast<tsmo_curve *>(norvane_calloc(static_cast<size_t>(count), sizeof(tsmo_curve)));
    if (!S->TC) tvw_set_malloc_error(w, source_file, __LINE__, "S->TC", count);
}

void tsmo_curve_free(tsmo_curve *c)
{
    if (!c) return;
    c->np = 0;
    release(c->iglopc);
    release(c->t);
    release(c->carte);
    release(c->s2d);
    release(c->s3d);
    release(c->uv);
    release(c->xyz);
}

void tsmo_patch_free(tvw *, tsmo_patch *S)
{
    if (!S) return;
    release(S->iglops);
    if (S->TC) {
        // Must run before TC is released, since the records hold the pointers. Subcurves are
        // released here because tsmo_curve_free keeps them.
        for (int32_t ic = 1; ic <= S->nc; ++ic) {
            tsmo_curve &c = S->TC[ic];
            tsmo_curve_free(&c);
            c.nsub = 0;
            release(c.subcurves);
        }
    }
    release(S->TC);
    S->nc = 0;
    clear_ms(&S->ms2d);
    release(S->hsiso.carte);
    S->hsiso.kind = 1;
    S->hsiso.count = 0;
    release(S->internes_refp);
    S->np = 0;
    release(S->internes_uv);
    release(S->backmap_aniso);
    release(S->backmap_extrem);
    release(S->support.uv);
    release(S->support.xyz);
    release(S->support.tt);
    S->support.np = 0;
    S->support.ne = 0;
    S->support.nt = 0;
    release(S->grid_head);
    release(S->grid_list);
}

void ti_free(tsmo_import *ti)
{
    if (!ti) return;
    ti->count = 0;
    release(ti->pcs);
    release(ti->pcsori);
    release(ti->is);
    release(ti->ic);
    release(ti->iglopi);
    release(ti->t);
    release(ti->uv);
    release(ti->xyz);
}
