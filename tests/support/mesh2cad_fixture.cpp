/*
 * Prepares a mesh-to-CAD builder for each test and answers questions about the outcome. SetUp
 * makes the context and session that load needs; load builds the mesh and then the builder on it,
 * and import runs the import on that result. Messages arrive in `box` through the callback, and
 * count_said compares their whole texts.
 */
#include "support/mesh2cad_fixture.h"

#include "mesh2cad/mesh2cad_import.h"
#include "norvane/context.h"

namespace nvtest {

void mesh2cad_fixture::SetUp()
{
    leak_fixture::SetUp();
    context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(norvane_context_set_message_callback(context, message_inbox::collect, &box), 0);
    session = velkor_session_new(context);
    ASSERT_NE(session, nullptr);
    session->options.verbosity = 100;
}

void mesh2cad_fixture::TearDown()
{
    mesh2cad_free(m2c);
    m2c = nullptr;
    // The base class compares live blocks last, so whatever the builder and the context hold must
    // be released before it runs.
    norvane_context_delete(context);
    leak_fixture::TearDown();
}

bool mesh2cad_fixture::load(const surface_mesh &tables)
{
    mesh2cad_free(m2c);
    m2c = nullptr;
    // The builder made on the old mesh is already gone here, so nothing refers to that mesh when
    // it is deleted.
    if (mesh) norvane_mesh_delete(mesh);
    mesh = build_mesh(context, tables);
    if (!mesh) return false;
    m2c = mesh2cad_new(session, mesh);
    return m2c != nullptr;
}

int mesh2cad_fixture::import(const surface_mesh &tables)
{
    if (!load(tables)) return -100;
    return mesh2cad_import_mesh(m2c);
}

void mesh2cad_fixture::option(const char *name, const char *value)
{
    ASSERT_EQ(velkor_set_option(session, name, value), 0) << name << " " << value;
    // The builder has its own ridge_angle, so a change made after load has to be copied over;
    // before load there is nothing to update.
    if (m2c) m2c->ridge_angle = session->options.ridge_angle;
}

int mesh2cad_fixture::count_said(const std::string &text)
{
    int n = 0;
    for (const auto &m : box.messages) n += m.text == text ? 1 : 0;
    return n;
}

bool mesh2cad_fixture::said(const std::string &text) { return count_said(text) > 0; }

bool mesh2cad_fixture::has(const pair_hash *hash, int32_t a, int32_t b) { return mesh2cad_edge_in(hash, a, b); }

int mesh2cad_fixture::corner_count() const
{
    int n = 0;
    for (int32_t v = 1; v <= m2c->vertex_count; ++v) n += (m2c->vertices[v].flags & MESH2CAD_VERTEX_CORNER) ? 1 : 0;
    return n;
}

}  // namespace nvtest
