/* Opaque handles of the core library.  Every object is created and deleted
 * through the core library's own functions. */
#ifndef NORVANE_TYPES_H
#define NORVANE_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct norvane_context norvane_context;
typedef struct norvane_message norvane_message;
typedef struct norvane_tag_system norvane_tag_system;
typedef struct norvane_mesh norvane_mesh;
typedef struct norvane_sizemap norvane_sizemap;
typedef struct norvane_element_generation_map norvane_element_generation_map;

typedef struct norvane_cad norvane_cad;
typedef struct norvane_cad_face norvane_cad_face;
typedef struct norvane_cad_edge norvane_cad_edge;
typedef struct norvane_cad_wire norvane_cad_wire;
typedef struct norvane_cad_vertex norvane_cad_vertex;
typedef struct norvane_cad_point norvane_cad_point;
typedef struct norvane_cad_polygonal_face norvane_cad_polygonal_face;

typedef struct norvane_dcad norvane_dcad;
typedef struct norvane_dcad_edge_discretization norvane_dcad_edge_discretization;
typedef struct norvane_dcad_wire_discretization norvane_dcad_wire_discretization;

/* A function pointer of no particular type: size maps and element generation
 * maps store their host function as one and hand it back; cast it to the
 * typedef of the map's kind before calling it. */
typedef void (*norvane_generic_function)(void);

/* Release function of an attached object or of a piece of user data. */
typedef void (*norvane_delete_function)(void *object);

/* Clone function of a piece of user data: a new copy, or null on failure. */
typedef void *(*norvane_clone_function)(void *user_data);

#ifdef __cplusplus
}
#endif

#endif
