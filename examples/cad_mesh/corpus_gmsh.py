"""Gmsh's surface mesh of one CAD file at one absolute size, for run_corpus.sh.

    python3 corpus_gmsh.py FILE SIZE

Prints one line: triangles, open sides, non-manifold sides, the triangles'
minimum and mean shape quality (4 sqrt(3) area / sum of the squared sides, as
cad_mesh prints it) and the meshing time in seconds, on 4 threads.
"""
import math
import sys
import time

import gmsh

THREADS = 4


def summary(nodes, triangles):
    sides = {}
    q_min, q_sum = 1.0, 0.0
    for a, b, c in triangles:
        for s in ((a, b), (b, c), (c, a)):
            key = (min(s), max(s))
            sides[key] = sides.get(key, 0) + 1
        p, q, r = nodes[a], nodes[b], nodes[c]
        u = [q[i] - p[i] for i in range(3)]
        v = [r[i] - p[i] for i in range(3)]
        n = (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])
        area = 0.5 * math.sqrt(sum(x * x for x in n))
        squares = sum((q[i] - p[i]) ** 2 + (r[i] - q[i]) ** 2 + (p[i] - r[i]) ** 2 for i in range(3))
        quality = 4 * math.sqrt(3) * area / squares if squares > 0 else 0.0
        q_min = min(q_min, quality)
        q_sum += quality
    open_sides = sum(1 for k in sides.values() if k == 1)
    nonmanifold = sum(1 for k in sides.values() if k > 2)
    count = len(triangles)
    return count, open_sides, nonmanifold, q_min if count else 0.0, q_sum / count if count else 0.0


def main():
    path, size = sys.argv[1], float(sys.argv[2])
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", THREADS)
    gmsh.option.setNumber("Mesh.MaxNumThreads2D", THREADS)
    gmsh.open(path)
    # One size everywhere, as cad_mesh's global physical size.
    gmsh.option.setNumber("Mesh.MeshSizeMin", size)
    gmsh.option.setNumber("Mesh.MeshSizeMax", size)
    gmsh.option.setNumber("Mesh.MeshSizeFromPoints", 0)
    gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 0)
    gmsh.option.setNumber("Mesh.MeshSizeExtendFromBoundary", 0)
    start = time.time()
    gmsh.model.mesh.generate(2)
    seconds = time.time() - start
    tags, coordinates, _ = gmsh.model.mesh.getNodes()
    nodes = {t: tuple(coordinates[3 * i:3 * i + 3]) for i, t in enumerate(tags)}
    triangles = []
    types, _, element_nodes = gmsh.model.mesh.getElements(2)
    for kind, ids in zip(types, element_nodes):
        if kind == 2:  # 3-node triangles
            triangles += [tuple(ids[3 * k:3 * k + 3]) for k in range(len(ids) // 3)]
    count, open_sides, nonmanifold, q_min, q_mean = summary(nodes, triangles)
    print("%d %d %d %.3f %.3f %.3f" % (count, open_sides, nonmanifold, q_min, q_mean, seconds))
    gmsh.finalize()


if __name__ == "__main__":
    main()
