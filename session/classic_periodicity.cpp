/*
 * Adapts the classic core mesher's untyped periodicity hooks to the session's classic tables, with
 * the three hooks installed or cleared together.
 */
#include "session/classic_periodicity.h"

#include "classic/input/periodicity.h"
#include "classic/tvs_services.h"
#include "classicmodel/classic_tables.h"

namespace {

const classic_tables *tables_of(void *user)
{
    // The cast is unchecked: `user` must be the session itself. The tables are fetched anew on
    // each call.
    return tarnel_classic_tables(static_cast<const norvane_tarnel_session *>(user));
}

int32_t periodic_partner(void *user, int32_t face) { return tarnel_periodic_partner_face(tables_of(user), face); }

int32_t edge_orientation(void *user, int32_t face, int32_t position)
{
    return tarnel_coorientation(tables_of(user), face, position);
}

int edge_pair_orientation(void *user, int32_t a, int32_t b, int32_t *value)
{
    return tarnel_orient_per(tables_of(user), a, b, value);
}

}  // namespace

void tarnel_attach_periodicity_services(norvane_tarnel_session *session)
{
    if (!session || !session->services) return;
    tvs_services &s = *session->services;
    const classic_tables *T = s.tables;
    // Read once, here: tables filled later need another call. Missing tables count as not
    // periodic, which also clears hooks set earlier.
    const bool periodic = T && T->has_periodicity;
    s.periodic_partner = periodic ? periodic_partner : nullptr;
    s.edge_orientation = periodic ? edge_orientation : nullptr;
    s.edge_pair_orientation = periodic ? edge_pair_orientation : nullptr;
}
