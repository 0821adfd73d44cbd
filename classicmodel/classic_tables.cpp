/*
 * Creates and releases the record of numbering tables and looks up size callbacks in it.
 * Allocation zeroes the record, so pointers not yet filled are null and counts are 0. The partial
 * releases bring the fields they cover back to that state, which lets classic_tables_free run them
 * again before it frees the maps and, last, the record itself.
 */
#include "classicmodel/classic_tables.h"

#include <initializer_list>

#include "common/hash.h"
#include "common/multimap.h"
#include "norvane/alloc.h"

classic_tables *classic_tables_new(void)
{
    return static_cast<classic_tables *>(norvane_calloc(1, sizeof(classic_tables)));
}

void classic_tables_free_input(classic_tables *tables)
{
    if (!tables) return;
    // Only the arrays of handles go; the CAD faces and edges they refer to are not freed here.
    // Each pointer is nulled because classic_tables_free calls this function again on the same
    // record.
    norvane_free(tables->face_table);
    tables->face_table = nullptr;
    norvane_free(tables->face_element_types);
    tables->face_element_types = nullptr;
    norvane_free(tables->edge_table);
    tables->edge_table = nullptr;
    norvane_free(tables->vertex_point_ids);
    tables->vertex_point_ids = nullptr;
    norvane_free(tables->vertex_tags);
    tables->vertex_tags = nullptr;
    tables->face_count = 0;
    tables->edge_capacity = 0;
    tables->vertex_capacity = 0;
}

void classic_class_list_free(classic_class_list *list)
{
    if (!list) return;
    norvane_free(list->start);
    norvane_free(list->members);
    norvane_free(list->orientation);
    *list = classic_class_list{};
}

void classic_tables_free(classic_tables *tables)
{
    if (!tables) return;
    classic_tables_free_input(tables);
    for (classic_class_list *list : {&tables->face_class_list, &tables->edge_class_list, &tables->point_class_list})
        classic_class_list_free(list);
    for (int_map *map : {tables->core_vertex_map, tables->point_vertex_map, tables->vertex_point_map,
                         tables->edge_number_map, tables->edge_id_map, tables->face_index_map,
                         tables->face_id_map, tables->point_class_map, tables->edge_class_map,
                         tables->face_class_map, tables->classic_edge_periodicity_map,
                         tables->classic_face_periodicity_map})
        int_map_free(map);
    for (multimap *map : {tables->edge_use_map, tables->edge_first_use_map, tables->point_uv_vertex_map,
                          tables->point_classes, tables->edge_classes, tables->face_classes,
                          tables->classic_edge_periodicities})
        multimap_free(map);
    pair_map_free(tables->coorientation_map);
    pair_map_free(tables->orient_per);
    norvane_free(tables);
}

tarnel_sizemap_callback *classic_tables_sizemap_callback(classic_tables *tables, int32_t kind)
{
    // A negative index marks a kind without a slot. The result points into the record, so it is
    // valid only until classic_tables_free.
    const int index = tarnel_sizemap_callback_index(kind);
    return tables && index >= 0 ? &tables->sizemap_callbacks[index] : nullptr;
}
