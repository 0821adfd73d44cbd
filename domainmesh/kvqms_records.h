// Records of the quadrilateral domain mesher `kvqms` (domainmesh/kvqms.h): its
// vertices, input triangles ("simplices"), triangle edges, edge hash entries
// and complixes, and its share of the domain meshers' record `kvtms_msh`
// (`kvtms_msh::quad`), which holds its arrays, their capacities and its run
// counters.  Every array is 1-based: entry 0 is empty or a zeroed sentinel.
#ifndef NORVANE_DOMAINMESH_KVQMS_RECORDS_H
#define NORVANE_DOMAINMESH_KVQMS_RECORDS_H

#include <cstdint>

// Stage-time slots of the quadrilateral mesher.
enum {
    KVQMS_TIME_READ_DATA = 0,
    KVQMS_TIME_EDGE_DEFINITION = 1,
    KVQMS_TIME_Q1_GENERATION = 2,
    KVQMS_TIME_Q1_OPTIMIZATION = 3,
    KVQMS_TIME_Q1_BIS_GENERATION = 4,
    KVQMS_TIME_Q1_BIS_OPTIMIZATION = 5,
    KVQMS_TIME_Q2_GENERATION = 6,
    KVQMS_TIME_Q2_BIS_GENERATION = 7,
    KVQMS_TIME_WRITE_MESH = 8,
    KVQMS_TIME_SLOTS = 9,
};

// A vertex: position, metric (m11, m12, m22), size, and where it is held.
struct kvqms_vertex {
    double u, v;
    double m11, m12, m22;
    double h;
    int32_t simplex;       // the last input triangle holding it
    int32_t complix;       // a complix holding it; -1 in no inside complix, 0 removed
    int32_t complix_last;  // the last complix, in complix order, holding it
    int32_t degree;        // inside triangles (edge definition), then inside complixes
    int32_t bg_triangle;   // background triangle holding it (interpolation)
};

// An input triangle.  Local edge i is the edge opposite v[i].
struct kvqms_simplex {
    int32_t v[3];            // counter-clockwise
    int32_t adj[3];          // triangle across edge i, 0 none
    int32_t edge[3];         // `fx` number of edge i
    int32_t constrained[3];  // 1: edge i is a boundary edge of the input
    int32_t mate;            // the triangle paired with this one, 0 none
    int32_t state;           // 0 outside or degenerate, 1 inside, 2 edges set, 3 paired
    int32_t ref;             // sub-domain reference
    int32_t degenerate;      // degenerate-element number, 0 none
    int32_t complix;         // the `cx` complix holding it
};

// An edge of the input triangulation, between its first inside triangle `s`
// and the triangle `t` across it.
struct kvqms_edge {
    int32_t s, t;
    int32_t index_s, index_t;  // local edge index in s and in t
    double quality;            // of the quadrangle s + t; -0.5: no candidate
    double priority;           // heap key; -10.0: out of the game
    int32_t heap_pos;          // position in `hp`, 0 when not in it
};

// An entry of the edge hash: bucket a + b, key min(a, b).
struct kvqms_hash {
    int32_t key;  // 0: empty slot
    int32_t next;
    int32_t simplex;
    int32_t index;
};

// A complix: a quadrangle made of two triangles, or a lone triangle.  Slot k
// of `adj` and `mid` is the edge from v[k] to the next vertex.
struct kvqms_complix {
    int32_t v[4];      // counter-clockwise; a triangle leaves v[3] empty
    int32_t adj[4];    // complix across edge k, 0 none
    int32_t nvert;     // 3 or 4
    int32_t ref;       // inside when in 1..nsd
    int32_t degenerate;
    int32_t s, t;      // the triangles that made it; from the topology optimisation
                       // on, s = 1 live and 0 deleted
    int32_t mid[4];    // -1 marks a boundary edge; later the edge's mid-node
    int32_t child[4];  // `cx` only: the `cbx` complixes of each corner
    double quality;
};

struct kvqms_stage_table;

// The quadrilateral mesher's share of `kvtms_msh`.  The arrays live from one
// run to the next (memory mode) and are replaced only when a domain needs
// more room; `kvtms_free_input` releases them.
struct kvqms_share {
    kvqms_vertex *qvx;     // 4V + S + 1
    kvqms_edge *fx;        // 3V + 1
    kvqms_hash *qtabh;     // 5V + 1
    kvqms_simplex *qsx;    // S + 1
    int32_t *hp;           // 2S + 1
    kvqms_complix *cx;     // S + 1
    kvqms_complix *cbx;    // 3S + 1
    int32_t *tabv;         // V + 1
    int32_t *tabq;         // S + 1
    int32_t *boundary_node;  // V + 1: global node number of each boundary vertex
    // entries allocated for each array
    int64_t qvx_cap, fx_cap, qtabh_cap, qsx_cap, hp_cap, cx_cap, cbx_cap, tabv_cap, tabq_cap, boundary_node_cap;
    // V and S of the last allocation (vertex and triangle counts + 100)
    int32_t alloc_vertices, alloc_triangles;

    // counters (`nv`, `nbv`, `nt`, `nsd` are the shared ones of `kvtms_msh`)
    int32_t nbe;
    int32_t nv_read;
    int32_t nedges;
    int32_t ncx, ncbx;
    int32_t nheap;
    int32_t qtabh_free;
    int32_t ndegenerate;
    int32_t aniso;
    double box_umin, box_umax, box_vmin, box_vmax;
    double time_total;
    double time_stage[KVQMS_TIME_SLOTS];
    double quality_min, quality_mean;
    int32_t topology_passes;  // passes run by the last topology optimisation

    // cyclic successors: next3[k] = (k+1) mod 3, prev3[k] = (k+2) mod 3, and
    // the same modulo 4 with opp4[k] = (k+2) mod 4
    int32_t next3[3], prev3[3];
    int32_t next4[4], prev4[4], opp4[4];

    const kvqms_stage_table *stages;  // null: the library's own (kvqms_default_stages)
};

#endif
