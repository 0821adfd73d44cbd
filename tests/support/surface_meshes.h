// Surface meshes a host would hand to the mesh-to-CAD builder, described as
// plain tables and built into core library meshes through the public mesh
// API: small cases (squares, fins, bent pairs, strips, cubes) and finely
// tessellated shapes for the benchmarks (box, capped cylinder, icosphere).
#ifndef NORVANE_TESTS_SUPPORT_SURFACE_MESHES_H
#define NORVANE_TESTS_SUPPORT_SURFACE_MESHES_H

#include <array>
#include <cstdint>
#include <vector>

#include "norvane/mesh.h"
#include "norvane/types.h"

namespace nvtest {

// The entities of a mesh, numbered from 1 in table order.  Tags and required
// flags are optional: a table shorter than its entities leaves the rest 0.
struct surface_mesh {
    std::vector<std::array<double, 3>> vertices;
    std::vector<std::array<int32_t, 3>> triangles;
    std::vector<std::array<int32_t, 4>> quadrangles;
    std::vector<std::array<int32_t, 2>> edges;
    std::vector<int32_t> vertex_tags, triangle_tags, quadrangle_tags, edge_tags;
    std::vector<int32_t> required_vertices, required_triangles, required_quadrangles, required_edges;

    int32_t vertex(double x, double y, double z);  // appends, returns its number
    void triangle(int32_t a, int32_t b, int32_t c) { triangles.push_back({a, b, c}); }
    void quadrangle(int32_t a, int32_t b, int32_t c, int32_t d) { quadrangles.push_back({a, b, c, d}); }
    void edge(int32_t a, int32_t b) { edges.push_back({a, b}); }
};

// A new in-memory mesh on the context holding the tables, or null when a
// core call fails.
norvane_mesh *build_mesh(norvane_context *context, const surface_mesh &tables);

// The unit square [0, 1]^2 at z = 0 as two triangles (1 2 3) and (1 3 4).
surface_mesh unit_square();

// Two triangles sharing the edge (0,0,0)-(1,0,0), the second folded about it
// so that their normals turn by `degrees`.
surface_mesh bent_pair(double degrees);

// Three triangles on one edge (a fin), or two when `fins` is 2.
surface_mesh fin(int fins);

// An open strip of n squares along x, two triangles each.
surface_mesh open_strip(int n);

// The cube [0, 1]^3: 12 triangles, or 6 quadrangles; outward oriented.
surface_mesh cube(bool quadrangles);

// The box [0, 1]^3 with every face an n x n grid of squares, two triangles
// each (12 n^2 triangles).
surface_mesh tessellated_box(int n);

// A cylinder of radius 1 and height 2 along z with m points per ring and h
// bands on its side; each cap is r rings around a centre vertex.
surface_mesh capped_cylinder(int m, int h, int r);

// The unit icosphere after `level` subdivisions (20 x 4^level triangles).
surface_mesh icosphere(int level);

// A flat disc of radius 1 at z = 0: a centre vertex and `boundary` vertices
// on the circle, one triangle per boundary edge.
surface_mesh planar_disc(int boundary);

// The side of a cylinder of radius 1 and height 2 along z without caps: m
// points per ring, h bands.
surface_mesh open_tube(int m, int h);

// A patch of a cylinder of radius 1 along z over `degrees` of its
// circumference (m columns) and height 1 (h rows): a developable surface.
surface_mesh cylinder_patch(double degrees, int m, int h);

// A band of a cone (apex at the origin, half-angle 30 degrees, axis z)
// between the distances 1 and 2 from the apex, over `degrees` of its
// circumference (m columns, h rows): a developable surface.
surface_mesh cone_patch(double degrees, int m, int h);

// A torus of radii 2 and 0.7 around z: m points around the axis, n around
// the tube.
surface_mesh torus(int m, int n);

// The icosphere of `level` with every vertex moved along its radius by
// amplitude x sin(3x) sin(3y) sin(3z): a closed surface with bumps.
surface_mesh bumpy_sphere(int level, double amplitude);

// The box [0, 1]^3 with rounded edges and corners of radius r: the grid of
// tessellated_box(n) pushed onto the rounded surface (flat sides, quarter
// cylinders along the edges, eighths of spheres at the corners).
surface_mesh rounded_box(int n, double r);

// Two separate unit squares, two triangles each, the second at x + 3.
surface_mesh two_squares();

}  // namespace nvtest

#endif
