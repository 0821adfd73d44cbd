// How far the answered vertex locations lie from the vertices
// (location_checks.h).
#include "support/location_checks.h"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "norvane/mesh.h"
#include "support/host_models.h"

namespace nvtest {

namespace {

double distance(const double a[3], const double b[3]) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

// Host faces and edges keyed by uid, borrowed from the model and not freed here. A uid keeps one
// face but a list of edges, because an edge shared by several faces has several handles under the
// same uid.
struct host_entities {
    std::map<int32_t, norvane_cad_face *> faces;
    std::map<int32_t, std::vector<norvane_cad_edge *>> edges;
};

host_entities entities_of(norvane_cad *host)
{
    host_entities h;
    int32_t n = 0;
    norvane_cad_get_face_count(host, &n);
    for (int32_t i = 1; i <= n; ++i) {
        norvane_cad_face *face = nullptr;
        int32_t uid = 0;
        // A face whose uid cannot be read is left out, so a location that names it is later
        // counted as unknown.
        if (norvane_cad_get_face(host, i, &face) == 0 && face && norvane_cad_face_get_uid(face, &uid) == 0)
            h.faces[uid] = face;
    }
    for_each_handle(host, [&](norvane_cad_face *, norvane_cad_edge *edge) {
        int32_t uid = 0;
        if (norvane_cad_edge_get_uid(edge, &uid) == 0) h.edges[uid].push_back(edge);
    });
    return h;
}

}  // namespace

location_gaps location_gaps_of(norvane_tarnel_session *session, norvane_cad *host)
{
    location_gaps g;
    norvane_mesh *mesh = nullptr;
    // Without a mesh the defaults go back, and their zero gaps look like a perfect fit; `vertices`
    // being 0 tells the two apart.
    if (norvane_tarnel_get_mesh(session, &mesh) != 0 || !mesh) return g;
    const host_entities h = entities_of(host);
    norvane_mesh_get_vertex_count(mesh, &g.vertices);
    for (int32_t v = 1; v <= g.vertices; ++v) {
        double p[3];
        norvane_mesh_get_vertex_coordinates(mesh, v, p);
        int32_t count = 0;
        norvane_tarnel_get_vertex_location_on_face_count(session, v, &count);
        for (int32_t i = 1; i <= count; ++i) {
            int32_t uid = 0, exact = 0;
            double uv[2] = {0.0, 0.0}, x[3];
            // A failed query and a uid the host lacks both become end(). The test below checks for
            // that first, so face->second is not read from an end iterator.
            const auto face = norvane_tarnel_get_vertex_location_on_face(session, v, i, &uid, uv, &exact) == 0
                                  ? h.faces.find(uid)
                                  : h.faces.end();
            if (face == h.faces.end() ||
                norvane_cad_face_surface(face->second, uv, x, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
                ++g.unknown_faces;
                continue;
            }
            ++g.face_locations;
            const double d = distance(p, x);
            // The second test lets the first location in even at distance 0: 0 > 0 is false, but
            // face_vertex is still 0, which no vertex has since they count from 1. Later ties keep
            // the earlier vertex.
            if (d > g.face || !g.face_vertex) {
                g.face = d;
                g.face_vertex = v;
                g.face_uv[0] = uv[0];
                g.face_uv[1] = uv[1];
                g.face_uid = uid;
            }
        }
        norvane_tarnel_get_vertex_location_on_edge_count(session, v, &count);
        for (int32_t i = 1; i <= count; ++i) {
            int32_t uid = 0, exact = 0;
            double t = 0.0;
            const auto edge = norvane_tarnel_get_vertex_location_on_edge(session, v, i, &uid, &t, &exact) == 0
                                  ? h.edges.find(uid)
                                  : h.edges.end();
            // Infinity stands for no answer and remains when the uid is unknown or every handle
            // fails to evaluate. Otherwise the smallest distance wins: handles at 0.2 and 0.001
            // from the vertex give 0.001.
            double nearest = std::numeric_limits<double>::infinity();
            if (edge != h.edges.end())
                for (norvane_cad_edge *handle : edge->second) {
                    double x[3];
                    if (norvane_cad_edge_curve3d(handle, t, x) == 0) nearest = std::fmin(nearest, distance(p, x));
                }
            if (!std::isfinite(nearest)) {
                ++g.unknown_edges;
                continue;
            }
            ++g.edge_locations;
            if (nearest > g.edge || !g.edge_vertex) {
                g.edge = nearest;
                g.edge_vertex = v;
                g.edge_uid = uid;
            }
        }
    }
    // The mesh goes back to the session only once the last query on it is done.
    norvane_tarnel_regain_mesh(session);
    return g;
}

}  // namespace nvtest
