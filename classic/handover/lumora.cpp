// The hand-over record of the classic mesher and its conversion into the
// decimation module's mesh.
#include "classic/handover/lumora.h"

#include "norvane/alloc.h"

namespace {

constexpr int32_t VERB_COUNTS = 10;  // the classic verbosity of the conversion's lines

template <class T>
void release(T *&pointer)
{
    norvane_free(pointer);
    pointer = nullptr;
}

// `count` zeroed records; on failure the error names the field with
// `reported` (the count, or the 32-bit slots of one record).
template <class T>
T *zeroed(tvw *w, int64_t count, const char *field, int line, int64_t reported = -1)
{
    // A negative count takes the same path as exhausted memory: null is returned and the error
    // recorded. Callers ask for one record more than they need, so an empty table still gets a
    // real block.
    auto *block = count >= 0 ? static_cast<T *>(norvane_calloc(static_cast<size_t>(count), sizeof(T))) : nullptr;
    if (!block) tvw_set_malloc_error(w, __FILE__, line, field, reported >= 0 ? reported : count);
    return block;
}

// Shifts from the record's 0-based arrays to the 1-based mesh table, whose slot 0 stays unused:
// vertex 2 reads node_xyz[3] to [5]. The sizes remain 0 here until copy_sizes fills them. Sets
// m->nv, against which the later steps check their vertex numbers.
bool copy_vertices(tvw *w, const lumora *r, dravik_mesh *m)
{
    m->nv = r->number_of_nodes;
    m->vx = zeroed<dravik_vertex>(w, static_cast<int64_t>(m->nv) + 1, "pmsh->vx", __LINE__);
    if (!m->vx) return false;
    m->vx_capacity = m->nv + 1;
    if (w->env.verb >= VERB_COUNTS) tvw_sendf(w, 0, "%10d nodes\n", m->nv);
    for (int32_t i = 1; i <= m->nv; ++i) {
        dravik_vertex &v = m->vx[i];
        v.x = r->node_xyz[3 * (i - 1)];
        v.y = r->node_xyz[3 * (i - 1) + 1];
        v.z = r->node_xyz[3 * (i - 1) + 2];
        // A record without references is accepted; its vertices get reference 0.
        v.ref = r->node_references ? r->node_references[i - 1] : 0;
    }
    return true;
}

bool copy_triangles(tvw *w, const lumora *r, dravik_mesh *m)
{
    // The number comes from the mesh statistics and not from the record, so it is checked against
    // the length of the record's vertex array before anything is read. Four triangles need at
    // least 12 entries; the product is taken in 64 bits so that a large count cannot overflow the
    // test.
    m->ns = w->mesh_statistics.number_of_triangles;
    if (m->ns < 0 || static_cast<int64_t>(3) * m->ns > r->number_of_element_vertices) {
        tvw_set_error(w, __FILE__, __LINE__, TVW_ERR_DATA, "%d triangles for %d element vertices\n", m->ns,
                      r->number_of_element_vertices);
        return false;
    }
    m->sx = zeroed<dravik_triangle>(w, static_cast<int64_t>(m->ns) + 1, "pmsh->sx", __LINE__);
    if (!m->sx) return false;
    m->sx_capacity = m->ns + 1;
    if (w->env.verb >= VERB_COUNTS) tvw_sendf(w, 0, "%10d triangles\n", m->ns);
    for (int32_t t = 1; t <= m->ns; ++t) {
        dravik_triangle &tri = m->sx[t];
        for (int k = 0; k < 3; ++k) tri.v[k] = r->element_vertices[3 * (t - 1) + k];
        const int32_t a = tri.v[0], b = tri.v[1], c = tri.v[2];
        // Corners must be existing vertices, 1 to nv, and pairwise different. One bad triangle
        // ends the whole conversion with a data error; it is not skipped.
        if (a < 1 || a > m->nv || b < 1 || b > m->nv || c < 1 || c > m->nv || a == b || b == c || a == c) {
            tvw_set_error(w, __FILE__, __LINE__, TVW_ERR_DATA, "triangle %d is not valid\n", t);
            return false;
        }
        tri.ref = r->element_references ? r->element_references[t - 1] : 0;
    }
    return true;
}

// Copies the normal vectors, then the normal number of each triangle corner. Returns false only
// for memory or an invalid number; unusable corner numbering is no error, it merely switches the
// given normals off.
bool copy_normals(tvw *w, const lumora *r, dravik_mesh *m, dravik_settings *s)
{
    if (w->env.verb >= VERB_COUNTS) tvw_sendf(w, 0, "%10d normals\n", r->number_of_normals);
    m->nn = 0;
    if (r->number_of_normals > 0) {
        m->nn = r->number_of_normals;
        m->gy = zeroed<dravik_normal>(w, static_cast<int64_t>(m->nn) + 1, "pmsh->gy", __LINE__);
        if (!m->gy) return false;
        for (int32_t i = 1; i <= m->nn; ++i) {
            m->gy[i].x = r->normal_xyz[3 * (i - 1)];
            m->gy[i].y = r->normal_xyz[3 * (i - 1) + 1];
            m->gy[i].z = r->normal_xyz[3 * (i - 1) + 2];
        }
    }
    if (w->env.verb >= VERB_COUNTS) tvw_sendf(w, 0, "%10d element normals\n", r->number_of_element_normals);
    // Corner normals are used all or nothing: 10 triangles need exactly 30 numbers. A mesh without
    // triangles can also land here, but then without the message. The vectors already copied into
    // m->gy stay there.
    if (r->number_of_element_normals != 3 * m->ns || !r->element_normals) {
        if (m->ns != 0)
            tvw_sendf(w, 0, "lumora_to_dravik: %d normals for %d triangles => normals are ignored\n",
                      r->number_of_element_normals, m->ns);
        s->normals_given = 0;  // the module computes its own
        return true;
    }
    for (int32_t t = 1; t <= m->ns; ++t)
        for (int j = 1; j <= 3; ++j) {
            const int32_t l = r->element_normals[3 * (t - 1) + j - 1];
            // With no normal vectors nn is 0, so every corner number is rejected here instead of
            // pointing into a table that was never allocated.
            if (l < 1 || l > m->nn) {
                tvw_set_error(w, __FILE__, __LINE__, TVW_ERR_DATA,
                              "normal is not valid: triangle %d/%d j %d/3 l %d number_of_normals %d\n", t, m->ns, j, l,
                              m->nn);
                return false;
            }
            m->sx[t].nrm[j - 1] = l;
        }
    return true;
}

// Both tag tables are arrays of pointers with slot 0 left null, and each tag is a record allocated
// on its own. A missing source array counts as zero tags, whatever its counter says, and still
// yields a one-slot table.
bool copy_tags(tvw *w, const lumora *r, dravik_mesh *m)
{
    const int32_t nv_tags = r->VerticesTags ? r->number_of_vertex_tags : 0;
    m->ntg_v = nv_tags;
    m->tg.v = zeroed<dravik_vertex_tag *>(w, static_cast<int64_t>(nv_tags) + 1, "pmsh->tg.v", __LINE__);
    if (!m->tg.v) return false;
    if (w->env.verb >= VERB_COUNTS) tvw_sendf(w, 0, "%10d vertices tags\n", nv_tags);
    for (int32_t k = 1; k <= nv_tags; ++k) {
        dravik_vertex_tag *tag = zeroed<dravik_vertex_tag>(w, 1, "pmsh->tg.v[k]", __LINE__, 3);
        if (!tag) return false;
        tag->first = r->VerticesTags[2 * (k - 1)];
        tag->tag = r->VerticesTags[2 * (k - 1) + 1];
        // Stored as soon as it is filled, so after a later failure the finished tags can be
        // reached through the table and the remaining slots are null.
        m->tg.v[k] = tag;
    }
    const int32_t ne_tags = r->EdgesTags ? r->number_of_edge_tags : 0;
    m->ntg_e = ne_tags;
    if (w->env.verb >= VERB_COUNTS) tvw_sendf(w, 0, "%10d edges tags (<= number of edges)\n", ne_tags);
    m->tg.e = zeroed<dravik_edge_tag *>(w, static_cast<int64_t>(ne_tags) + 1, "pmsh->tg.e", __LINE__);
    if (!m->tg.e) return false;
    for (int32_t k = 1; k <= ne_tags; ++k) {
        const int32_t a = r->EdgesTags[3 * (k - 1)], b = r->EdgesTags[3 * (k - 1) + 1];
        // Checked before the tag is allocated, so a rejected edge leaves no record that the table
        // does not hold.
        if (a < 1 || a > m->nv || b < 1 || b > m->nv || a == b) {
            tvw_set_error(w, __FILE__, __LINE__, TVW_ERR_DATA, "edge tag %d is not valid\n", k);
            return false;
        }
        dravik_edge_tag *tag = zeroed<dravik_edge_tag>(w, 1, "pmsh->tg.e[k]", __LINE__, 5);
        if (!tag) return false;
        tag->a = a;
        tag->b = b;
        tag->tag = r->EdgesTags[3 * (k - 1) + 2];
        m->tg.e[k] = tag;
    }
    return true;
}

bool copy_sizes(tvw *w, const lumora *r, dravik_mesh *m)
{
    const int32_t count = r->SizeMap ? r->size_map_count : 0;
    if (w->env.verb >= VERB_COUNTS) tvw_sendf(w, 0, "%10d size map\n", count);
    // Fewer values than vertices are allowed: 3 sizes for 5 vertices leave vertices 4 and 5 at
    // size 0. More would write past the end of vx.
    if (count > m->nv) {
        tvw_set_error(w, __FILE__, __LINE__, TVW_ERR_DATA, "size map of %d values for %d vertices\n", count, m->nv);
        return false;
    }
    for (int32_t i = 1; i <= count; ++i) m->vx[i].size = r->SizeMap[i - 1];
    return true;
}

}  // namespace

// Each pointer must be null or come from the suite's allocator, so a record has to have its
// pointers nulled before it is first filled.
void lumora_free(lumora *r)
{
    release(r->node_references);
    release(r->node_xyz);
    release(r->edge_references);
    release(r->edge_indices);
    release(r->edge_vertices);
    release(r->element_references);
    release(r->element_indices);
    release(r->element_patchindices);
    release(r->element_vertices);
    release(r->element_normals);
    release(r->normal_xyz);
    release(r->unmeshed);
    release(r->VerticesTags);
    release(r->EdgesTags);
    release(r->AverageNormals);
    release(r->SizeMap);
}

// Leaves the record untouched and copies everything, so the two can be freed independently.
void lumora_to_dravik(tvw *w, const lumora *r)
{
    dravik_mesh *m = &w->pmsh;
    if (w->env.verb >= VERB_COUNTS) tvw_send(w, 0, "\nlumora_to_dravik\n");
    for (int k = 0; k < 6; ++k) m->input_box[k] = r->box[k];
    // The order matters: copy_vertices sets nv, which the triangle, edge tag and size checks use,
    // and copy_triangles creates the sx table into which copy_normals writes. The chain stops at
    // the first failure, leaving what was already copied in pmsh. The result of copy_sizes can be
    // dropped because its failure is in the error record.
    if (copy_vertices(w, r, m) && copy_triangles(w, r, m) && copy_normals(w, r, m, &w->dravik) && copy_tags(w, r, m))
        copy_sizes(w, r, m);
}
