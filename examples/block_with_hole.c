/*
 * A host in C that meshes a CAD part end to end through the public interface:
 * a block 2 x 2 x 1 with a cylindrical through-hole of radius 0.5, built face
 * by face as a CAD kernel adapter would (analytic surfaces and pcurves, CAD
 * points at the corners, support vertices sampled along every edge), meshed at
 * a constant size, written as a .mesh file and summarised on one screen (with
 * the count of triangle sides not shared by two triangles: 0 for a closed mesh).
 *
 * Given a surface mesh in a .mesh file instead, it re-meshes that surface at
 * the size: the file's vertices, edges, triangles and quadrangles (their
 * references as tags, and the required ones) go to the library through the
 * public mesh setters.
 *
 *   block_with_hole SIZE OUT.mesh [THREADS]
 *   block_with_hole IN.mesh SIZE OUT.mesh [THREADS]
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 199309L /* clock_gettime */
#endif
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <norvane/tarnel.h>

#define PI 3.14159265358979323846

/* ---- Surfaces ----------------------------------------------------------- */

/* A plane: origin o and the two directions of u and v. */
typedef struct {
    double o[3], eu[3], ev[3];
} plane_data;

static void zero3(double *v)
{
    if (v) v[0] = v[1] = v[2] = 0.0;
}

static int plane_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                         double suv[3], double svv[3], void *user_data)
{
    const plane_data *p = (const plane_data *)user_data;
    int k;
    for (k = 0; k < 3; ++k) {
        if (xyz) xyz[k] = p->o[k] + uv[0] * p->eu[k] + uv[1] * p->ev[k];
        if (su) su[k] = p->eu[k];
        if (sv) sv[k] = p->ev[k];
    }
    zero3(suu);
    zero3(suv);
    zero3(svv);
    return 0;
}

/* The hole: (cx + r cos u, cy + r sin u, v). */
typedef struct {
    double cx, cy, r;
} cylinder_data;

static int cylinder_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                            double suv[3], double svv[3], void *user_data)
{
    const cylinder_data *c = (const cylinder_data *)user_data;
    const double cu = cos(uv[0]), s = sin(uv[0]);
    if (xyz) { xyz[0] = c->cx + c->r * cu; xyz[1] = c->cy + c->r * s; xyz[2] = uv[1]; }
    if (su) { su[0] = -c->r * s; su[1] = c->r * cu; su[2] = 0.0; }
    if (sv) { sv[0] = 0.0; sv[1] = 0.0; sv[2] = 1.0; }
    if (suu) { suu[0] = -c->r * cu; suu[1] = -c->r * s; suu[2] = 0.0; }
    zero3(suv);
    zero3(svv);
    return 0;
}

/* ---- Pcurves ------------------------------------------------------------ */

/* A straight pcurve: uv = a + t (b - a) / length, t in [0, length]. */
typedef struct {
    double a[2], d[2];
} line_data;

/* A circle pcurve: uv = c + r (cos t, sin t), t in [0, 2 pi]. */
typedef struct {
    double c[2], r;
} circle_data;

static int line_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *user_data)
{
    const line_data *l = (const line_data *)user_data;
    if (uv) { uv[0] = l->a[0] + t * l->d[0]; uv[1] = l->a[1] + t * l->d[1]; }
    if (duv) { duv[0] = l->d[0]; duv[1] = l->d[1]; }
    if (d2uv) { d2uv[0] = d2uv[1] = 0.0; }
    return 0;
}

static int circle_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *user_data)
{
    const circle_data *c = (const circle_data *)user_data;
    if (uv) { uv[0] = c->c[0] + c->r * cos(t); uv[1] = c->c[1] + c->r * sin(t); }
    if (duv) { duv[0] = -c->r * sin(t); duv[1] = c->r * cos(t); }
    if (d2uv) { d2uv[0] = -c->r * cos(t); d2uv[1] = -c->r * sin(t); }
    return 0;
}

static void free_data(void *data) { free(data); }

/* ---- The model ------------------------------------------------------------ */

static const double corner[10][3] = {
    {0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0},      /* points 1-4 */
    {0, 0, 1}, {2, 0, 1}, {2, 2, 1}, {0, 2, 1},      /* points 5-8 */
    {1.5, 1, 0}, {1.5, 1, 1}};                       /* points 9, 10: where the circles start */

/* CAD edges: their end points; 13 and 14 are the circles, 15 the seam. */
static const int edge_points[15][2] = {{1, 2}, {2, 3}, {3, 4}, {4, 1}, {5, 6}, {6, 7}, {7, 8}, {8, 5},
                                       {1, 5}, {2, 6}, {3, 7}, {4, 8}, {9, 9}, {10, 10}, {9, 10}};

/* The points of CAD edge `id` (1-based) at parameter t, along its whole
 * range: [0, length] for a line, [0, 2 pi] for a circle. */
static void edge_point(int id, double t, double xyz[3])
{
    int k;
    if (id == 13 || id == 14) {
        xyz[0] = 1.0 + 0.5 * cos(t);
        xyz[1] = 1.0 + 0.5 * sin(t);
        xyz[2] = id == 13 ? 0.0 : 1.0;
        return;
    }
    {
        const double *a = corner[edge_points[id - 1][0] - 1], *b = corner[edge_points[id - 1][1] - 1];
        double length = 0.0;
        for (k = 0; k < 3; ++k) length += (b[k] - a[k]) * (b[k] - a[k]);
        length = sqrt(length);
        for (k = 0; k < 3; ++k) xyz[k] = a[k] + t * (b[k] - a[k]) / length;
    }
}

static double edge_length(int id)
{
    const double *p, *q;
    if (id == 13 || id == 14) return 2.0 * PI;
    p = corner[edge_points[id - 1][0] - 1];
    q = corner[edge_points[id - 1][1] - 1];
    return sqrt((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) + (q[2] - p[2]) * (q[2] - p[2]));
}

/* Samples the support vertices of one handle: `count` parameters evenly over
 * the edge's range, the handle's pcurve for uv and the CAD edge's own 3D
 * curve for xyz (so that both handles of an edge give the same points). */
static int sample_support(norvane_cad_edge *edge, int id, int count)
{
    double tmin = 0.0, tmax = 0.0;
    int i, status = norvane_cad_edge_get_range(edge, &tmin, &tmax);
    if (status == 0) status = norvane_cad_edge_set_support_vertex_count(edge, count);
    for (i = 0; i < count && status == 0; ++i) {
        const double t = i == count - 1 ? tmax : tmin + (tmax - tmin) * i / (count - 1);
        double uv[2], xyz[3];
        status = norvane_cad_edge_curve(edge, t, uv, NULL, NULL);
        edge_point(id, t, xyz);
        if (status == 0) status = norvane_cad_edge_set_support_vertex(edge, i + 1, t, uv, xyz);
    }
    return status;
}

/* One handle: a straight pcurve from uv_a (at the edge's first point) to uv_b,
 * or a circle, walked along t (orientation 1) or against it (-1). */
static int add_handle(norvane_cad_face *face, int id, const double *uv_a, const double *uv_b,
                      const circle_data *circle, int orientation, double spacing)
{
    const double length = edge_length(id);
    norvane_cad_edge *edge;
    int count, status;
    if (circle) {
        circle_data *data = (circle_data *)malloc(sizeof *data);
        if (!data) return NORVANE_STATUS_NOMEM;
        *data = *circle;
        edge = norvane_cad_edge_new(face, id, 0.0, 2.0 * PI, circle_pcurve, data);
        if (!edge) { free(data); return NORVANE_STATUS_NOMEM; }
        norvane_cad_edge_set_delete_function(edge, free_data);
        /* Arc length r dt: the sampling follows the chosen spacing. */
        count = (int)ceil(0.5 * 2.0 * PI / spacing) + 1;
        if (count < 33) count = 33;
    } else {
        line_data *data = (line_data *)malloc(sizeof *data);
        if (!data) return NORVANE_STATUS_NOMEM;
        data->a[0] = uv_a[0];
        data->a[1] = uv_a[1];
        data->d[0] = (uv_b[0] - uv_a[0]) / length;
        data->d[1] = (uv_b[1] - uv_a[1]) / length;
        edge = norvane_cad_edge_new(face, id, 0.0, length, line_pcurve, data);
        if (!edge) { free(data); return NORVANE_STATUS_NOMEM; }
        norvane_cad_edge_set_delete_function(edge, free_data);
        count = id == 15 ? 2 : (int)ceil(length / spacing) + 1;
        if (count < 2) count = 2;
    }
    status = norvane_cad_edge_set_orientation(edge, orientation);
    if (status == 0) status = norvane_cad_edge_set_coorientation(edge, 1);
    if (status == 0) status = norvane_cad_edge_set_extremities(edge, edge_points[id - 1][0], edge_points[id - 1][1]);
    if (status == 0) status = sample_support(edge, id, count);
    return status;
}

static norvane_cad_face *add_plane(norvane_cad *cad, int id, const double o[3], const double eu[3],
                                   const double ev[3], int orientation)
{
    plane_data *data = (plane_data *)malloc(sizeof *data);
    norvane_cad_face *face;
    int k;
    if (!data) return NULL;
    for (k = 0; k < 3; ++k) {
        data->o[k] = o[k];
        data->eu[k] = eu[k];
        data->ev[k] = ev[k];
    }
    face = norvane_cad_face_new(cad, id, plane_surface, data);
    if (!face) { free(data); return NULL; }
    norvane_cad_face_set_delete_function(face, free_data);
    norvane_cad_face_set_orientation(face, orientation);
    norvane_cad_face_set_tag(face, id);
    return face;
}

/* A side face over [0, 2] x [0, 1]: loop (e0, +1), (e1, +1), (e2, -1), (e3, -1). */
static int add_side(norvane_cad *cad, int id, const double o[3], const double eu[3], const int e[4],
                    double spacing)
{
    static const double ez[3] = {0, 0, 1};
    static const double c[4][2] = {{0, 0}, {2, 0}, {2, 1}, {0, 1}};
    norvane_cad_face *face = add_plane(cad, id, o, eu, ez, 1);
    int status;
    if (!face) return NORVANE_STATUS_NOMEM;
    status = add_handle(face, e[0], c[0], c[1], NULL, 1, spacing);
    if (status == 0) status = add_handle(face, e[1], c[1], c[2], NULL, 1, spacing);
    if (status == 0) status = add_handle(face, e[2], c[3], c[2], NULL, -1, spacing);
    if (status == 0) status = add_handle(face, e[3], c[0], c[3], NULL, -1, spacing);
    return status;
}

/* A cap (z = 0 or z = 1) over the square [0, 2]^2 with the hole. */
static int add_cap(norvane_cad *cad, int id, double z, int first_edge, int circle_edge, double spacing)
{
    static const double c[4][2] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    static const double ex[3] = {1, 0, 0}, ey[3] = {0, 1, 0};
    const double o[3] = {0, 0, z};
    const circle_data hole = {{1.0, 1.0}, 0.5};
    norvane_cad_face *face = add_plane(cad, id, o, ex, ey, z == 0.0 ? -1 : 1);
    int k, status = 0;
    if (!face) return NORVANE_STATUS_NOMEM;
    for (k = 0; k < 4 && status == 0; ++k) status = add_handle(face, first_edge + k, c[k], c[(k + 1) % 4], NULL, 1, spacing);
    if (status == 0) status = add_handle(face, circle_edge, NULL, NULL, &hole, -1, spacing);
    return status;
}

static norvane_cad *build_block(norvane_context *context, double spacing)
{
    static const int sides[4][4] = {{1, 10, 5, 9}, {2, 11, 6, 10}, {3, 12, 7, 11}, {4, 9, 8, 12}};
    static const double origins[4][3] = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
    static const double directions[4][3] = {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}};
    norvane_cad *cad = norvane_cad_new(context);
    norvane_cad_face *hole;
    cylinder_data *data;
    int k, status = 0;
    if (!cad) return NULL;
    norvane_cad_set_thread_safety(cad, 1);
    for (k = 0; k < 10; ++k)
        if (!norvane_cad_vertex_new(cad, k + 1, corner[k])) return NULL;
    status = add_cap(cad, 1, 0.0, 1, 13, spacing);
    if (status == 0) status = add_cap(cad, 2, 1.0, 5, 14, spacing);
    for (k = 0; k < 4 && status == 0; ++k) status = add_side(cad, 3 + k, origins[k], directions[k], sides[k], spacing);
    if (status != 0) return NULL;

    /* The hole's wall, its normal towards the axis (out of the solid). */
    data = (cylinder_data *)malloc(sizeof *data);
    if (!data) return NULL;
    data->cx = 1.0;
    data->cy = 1.0;
    data->r = 0.5;
    hole = norvane_cad_face_new(cad, 7, cylinder_surface, data);
    if (!hole) { free(data); return NULL; }
    norvane_cad_face_set_delete_function(hole, free_data);
    norvane_cad_face_set_orientation(hole, -1);
    norvane_cad_face_set_tag(hole, 7);
    {
        const double r0[2] = {0.0, 1.0}, r1[2] = {2.0 * PI, 1.0};
        const double s0[2] = {2.0 * PI, 0.0}, s1[2] = {2.0 * PI, 1.0};
        const double t0[2] = {0.0, 0.0}, t1[2] = {0.0, 1.0};
        const double range_u[2] = {0.0, 2.0 * PI}, range_v[2] = {0.0, 1.0};
        const double b0[2] = {0.0, 0.0}, b1[2] = {2.0 * PI, 0.0};
        norvane_cad_face_set_surface_parametric_range(hole, range_u, range_v);
        norvane_cad_face_set_surface_periodicity(hole, 1, 0, 2.0 * PI, 0.0);
        status = add_handle(hole, 13, b0, b1, NULL, 1, spacing);
        if (status == 0) status = add_handle(hole, 15, s0, s1, NULL, 1, spacing);
        if (status == 0) status = add_handle(hole, 14, r0, r1, NULL, -1, spacing);
        if (status == 0) status = add_handle(hole, 15, t0, t1, NULL, -1, spacing);
    }
    return status == 0 ? cad : NULL;
}

/* ---- A surface mesh from a .mesh file ---------------------------------------- */

/* The next word of the file (a keyword or a number) into `word`; 0 at the
 * end of the file.  Comments run from '#' to the end of the line. */
static int next_word(FILE *file, char *word, size_t size)
{
    int c;
    size_t n = 0;
    for (;;) {
        c = fgetc(file);
        if (c == EOF) return 0;
        if (c == '#') {
            while (c != EOF && c != '\n') c = fgetc(file);
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    while (c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r' && n + 1 < size) {
        word[n++] = (char)c;
        c = fgetc(file);
    }
    word[n] = '\0';
    return 1;
}

static int next_int(FILE *file, int32_t *value)
{
    char word[64];
    char *end = NULL;
    long v;
    if (!next_word(file, word, sizeof word)) return 0;
    v = strtol(word, &end, 10);
    if (*end != '\0' || v < -2147483647L || v > 2147483647L) return 0;
    *value = (int32_t)v;
    return 1;
}

static int next_real(FILE *file, double *value)
{
    char word[64];
    char *end = NULL;
    if (!next_word(file, word, sizeof word)) return 0;
    *value = strtod(word, &end);
    return *end == '\0';
}

/* A count of entities that the file may give, at most `limit`. */
static int read_count(FILE *file, int32_t *count, int32_t limit)
{
    return next_int(file, count) && *count >= 0 && *count <= limit;
}

/* The elements of one section: `width` vertex numbers and a reference per
 * element, through the mesh's setters. */
static int read_elements(FILE *file, norvane_mesh *mesh, int width, int32_t vertex_count,
                         int (*set_count)(norvane_mesh *, int32_t),
                         int (*set_vertices)(norvane_mesh *, int32_t, const int32_t *),
                         int (*set_tag)(norvane_mesh *, int32_t, int32_t), int32_t *count_out)
{
    int32_t count = 0, i;
    int k;
    if (!read_count(file, &count, 100000000) || set_count(mesh, count) != 0) return -1;
    for (i = 1; i <= count; ++i) {
        int32_t v[4], tag = 0;
        for (k = 0; k < width; ++k)
            if (!next_int(file, &v[k]) || v[k] < 1 || v[k] > vertex_count) return -1;
        if (!next_int(file, &tag) || set_vertices(mesh, i, v) != 0 || set_tag(mesh, i, tag) != 0) return -1;
    }
    *count_out = count;
    return 0;
}

/* A list of required entities: their numbers, each at most `limit`. */
static int read_required(FILE *file, norvane_mesh *mesh, int32_t limit,
                         int (*set_required)(norvane_mesh *, int32_t, int32_t))
{
    int32_t count = 0, i, id = 0;
    if (!read_count(file, &count, limit)) return -1;
    for (i = 0; i < count; ++i)
        if (!next_int(file, &id) || id < 1 || id > limit || set_required(mesh, id, 1) != 0) return -1;
    return 0;
}

/* The surface mesh of a .mesh file (sections Vertices, Edges, Triangles,
 * Quadrilaterals and their Required lists, in any order after the
 * vertices), or null with a message.  *triangles_out: its triangles. */
static norvane_mesh *read_mesh_file(norvane_context *context, const char *path, int32_t *triangles_out)
{
    FILE *file = fopen(path, "r");
    norvane_mesh *mesh;
    char word[64];
    int32_t vertices = 0, edges = 0, triangles = 0, quadrangles = 0, version = 0, dimension = 0;
    int status = 0;
    if (!file) {
        fprintf(stderr, "cannot open %s\n", path);
        return NULL;
    }
    mesh = norvane_mesh_new_in_memory(context);
    if (!mesh) {
        fclose(file);
        return NULL;
    }
    while (status == 0 && next_word(file, word, sizeof word) && strcmp(word, "End") != 0) {
        if (strcmp(word, "MeshVersionFormatted") == 0) {
            status = next_int(file, &version) ? 0 : -1;
        } else if (strcmp(word, "Dimension") == 0) {
            status = next_int(file, &dimension) && dimension == 3 ? 0 : -1;
        } else if (strcmp(word, "Vertices") == 0) {
            int32_t i;
            status = read_count(file, &vertices, 100000000) && norvane_mesh_set_vertex_count(mesh, vertices) == 0 ? 0 : -1;
            for (i = 1; i <= vertices && status == 0; ++i) {
                double xyz[3];
                int32_t tag = 0;
                if (!next_real(file, &xyz[0]) || !next_real(file, &xyz[1]) || !next_real(file, &xyz[2]) ||
                    !next_int(file, &tag) || norvane_mesh_set_vertex_coordinates(mesh, i, xyz) != 0 ||
                    norvane_mesh_set_vertex_tag(mesh, i, tag) != 0)
                    status = -1;
            }
        } else if (strcmp(word, "Edges") == 0) {
            status = read_elements(file, mesh, 2, vertices, norvane_mesh_set_edge_count, norvane_mesh_set_edge_vertices,
                                   norvane_mesh_set_edge_tag, &edges);
        } else if (strcmp(word, "Triangles") == 0) {
            status = read_elements(file, mesh, 3, vertices, norvane_mesh_set_triangle_count,
                                   norvane_mesh_set_triangle_vertices, norvane_mesh_set_triangle_tag, &triangles);
        } else if (strcmp(word, "Quadrilaterals") == 0) {
            status = read_elements(file, mesh, 4, vertices, norvane_mesh_set_quadrangle_count,
                                   norvane_mesh_set_quadrangle_vertices, norvane_mesh_set_quadrangle_tag, &quadrangles);
        } else if (strcmp(word, "RequiredVertices") == 0) {
            status = read_required(file, mesh, vertices, norvane_mesh_set_vertex_required_property);
        } else if (strcmp(word, "RequiredEdges") == 0) {
            status = read_required(file, mesh, edges, norvane_mesh_set_edge_required_property);
        } else if (strcmp(word, "RequiredTriangles") == 0) {
            status = read_required(file, mesh, triangles, norvane_mesh_set_triangle_required_property);
        } else if (strcmp(word, "RequiredQuadrilaterals") == 0) {
            status = read_required(file, mesh, quadrangles, norvane_mesh_set_quadrangle_required_property);
        } else {
            fprintf(stderr, "%s: section %s is not read\n", path, word);
            status = -1;
        }
    }
    fclose(file);
    if (status != 0 || vertices == 0) {
        fprintf(stderr, "%s: not a surface mesh this host reads\n", path);
        norvane_mesh_delete(mesh);
        return NULL;
    }
    *triangles_out = triangles;
    return mesh;
}

/* ---- Summary of the output mesh --------------------------------------------- */

static double dist2(const double *a, const double *b)
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

/* Sides (smaller vertex, larger vertex) in increasing order. */
static int compare_sides(const void *a, const void *b)
{
    const int32_t *x = (const int32_t *)a, *y = (const int32_t *)b;
    if (x[0] != y[0]) return x[0] < y[0] ? -1 : 1;
    return x[1] < y[1] ? -1 : x[1] > y[1];
}

/* Triangle sides that are not shared by exactly two triangles: 0 on a closed
 * surface; -1 when memory runs out. */
static int32_t unshared_sides(norvane_mesh *mesh, int32_t triangles)
{
    int32_t *sides = (int32_t *)malloc(sizeof(int32_t) * 6 * (size_t)(triangles > 0 ? triangles : 1));
    int32_t i, count = 0, unshared = 0;
    if (!sides) return -1;
    for (i = 1; i <= triangles; ++i) {
        int32_t v[3], k;
        norvane_mesh_get_triangle_vertices(mesh, i, v);
        for (k = 0; k < 3; ++k) {
            const int32_t a = v[k], b = v[(k + 1) % 3];
            sides[2 * count] = a < b ? a : b;
            sides[2 * count + 1] = a < b ? b : a;
            ++count;
        }
    }
    qsort(sides, (size_t)count, 2 * sizeof(int32_t), compare_sides);
    for (i = 0; i < count;) {
        int32_t j = i;
        while (j < count && compare_sides(sides + 2 * i, sides + 2 * j) == 0) ++j;
        if (j - i != 2) ++unshared;
        i = j;
    }
    free(sides);
    return unshared;
}

/* Shape quality of a triangle: 4 sqrt(3) area / sum of the squared sides. */
static double triangle_quality(const double *a, const double *b, const double *c)
{
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double area = 0.5 * sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const double sum = dist2(a, b) + dist2(b, c) + dist2(c, a);
    return sum > 0.0 ? 4.0 * sqrt(3.0) * area / sum : 0.0;
}

static int print_message(norvane_message *message, void *user_data)
{
    const char *text = "";
    int32_t code = 0;
    (void)user_data;
    norvane_message_get_code(message, &code);
    norvane_message_get_text(message, &text);
    if (code % 1000000 != 9001) fputs(text, stdout); /* progress lines left out */
    return 0;
}

/* Wall-clock seconds (the meshing may run on several threads). */
static double seconds_now(void)
{
#if defined(_WIN32)
    return (double)clock() / CLOCKS_PER_SEC;
#else
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
#endif
}

/* Whether a command-line word names a .mesh file. */
static int is_mesh_file(const char *word)
{
    const size_t n = strlen(word);
    return n > 5 && strcmp(word + n - 5, ".mesh") == 0;
}

int main(int argc, char **argv)
{
    norvane_context *context;
    norvane_tarnel_session *session;
    norvane_cad *cad = NULL;
    norvane_mesh *input = NULL, *mesh = NULL;
    double size, start, elapsed, qmin = 1.0, qsum = 0.0;
    int32_t vertices = 0, triangles = 0, quadrangles = 0, input_triangles = 0, i;
    int status;
    char threads[32] = "4";
    /* With a .mesh file first, the size and the output follow it. */
    const int from_mesh = argc >= 4 && is_mesh_file(argv[1]);
    const int first = from_mesh ? 2 : 1;
    const char *out_path;

    if (argc < first + 2) {
        fprintf(stderr, "usage: %s SIZE OUT.mesh [THREADS]\n       %s IN.mesh SIZE OUT.mesh [THREADS]\n", argv[0],
                argv[0]);
        return 2;
    }
    size = atof(argv[first]);
    out_path = argv[first + 1];
    if (!(size > 0.0)) {
        fprintf(stderr, "the size must be a positive number\n");
        return 2;
    }
    if (argc > first + 2) snprintf(threads, sizeof threads, "%s", argv[first + 2]);

    context = norvane_context_new();
    if (!context) return 1;
    norvane_context_set_message_callback(context, print_message, NULL);
    norvane_context_set_banner(context, 0);
    if (from_mesh)
        input = read_mesh_file(context, argv[1], &input_triangles);
    else
        cad = build_block(context, 0.25 * size);
    session = cad || input ? norvane_tarnel_session_new(context) : NULL;
    if (!session) {
        fprintf(stderr, "cannot build the model\n");
        norvane_context_delete(context);
        return 1;
    }
    {
        char text[64];
        snprintf(text, sizeof text, "%.17g", size);
        norvane_tarnel_set_param(session, "physical_size_mode", "global");
        norvane_tarnel_set_param(session, "geometric_size_mode", "none");
        norvane_tarnel_set_param(session, "global_physical_size", text);
        norvane_tarnel_set_param(session, "max_number_of_threads", threads);
        /* The other options keep their defaults: the CAD pre-processor runs
         * its topology processing, and the faces share the edges and
         * vertices that the model gives them by id. */
    }
    if (from_mesh)
        norvane_tarnel_set_mesh(session, input);
    else
        norvane_tarnel_set_cad(session, cad);

    start = seconds_now();
    status = norvane_tarnel_compute_mesh(session);
    elapsed = seconds_now() - start;
    printf("status %d\n", status);
    if ((status == 0 || status == 1) && norvane_tarnel_get_mesh(session, &mesh) == 0 && mesh) {
        norvane_mesh_get_vertex_count(mesh, &vertices);
        norvane_mesh_get_triangle_count(mesh, &triangles);
        norvane_mesh_get_quadrangle_count(mesh, &quadrangles);
        for (i = 1; i <= triangles; ++i) {
            int32_t v[3];
            double p[3][3];
            int k;
            norvane_mesh_get_triangle_vertices(mesh, i, v);
            for (k = 0; k < 3; ++k) norvane_mesh_get_vertex_coordinates(mesh, v[k], p[k]);
            {
                const double q = triangle_quality(p[0], p[1], p[2]);
                if (q < qmin) qmin = q;
                qsum += q;
            }
        }
        if (norvane_mesh_write_mesh(mesh, out_path) != 0) fprintf(stderr, "cannot write %s\n", out_path);
        if (from_mesh)
            printf("input triangles %d\n", (int)input_triangles);
        else
            printf("faces 7\n");
        printf("vertices %d\ntriangles %d\nquadrangles %d\n", (int)vertices, (int)triangles, (int)quadrangles);
        printf("unshared sides %d\n", (int)unshared_sides(mesh, triangles));
        printf("time %.3f s\n", elapsed);
        printf("quality min %.3f mean %.3f\n", triangles > 0 ? qmin : 0.0, triangles > 0 ? qsum / triangles : 0.0);
        printf("wrote %s\n", out_path);
        norvane_tarnel_regain_mesh(session);
    }
    norvane_tarnel_session_delete(session);
    if (input) norvane_mesh_delete(input);
    norvane_context_delete(context);
    return status == 0 || status == 1 ? 0 : 1;
}
