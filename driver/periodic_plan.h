// The periodic classes of one run of a face stage, shared by the patch
// mesher stages and the stage through the 2D domain meshers: the first marked
// face of a class is its source and is meshed; a later marked face of the
// class becomes a copy of the source's mesh (periodic_link_face), or fails
// when the source failed.
#ifndef NORVANE_DRIVER_PERIODIC_PLAN_H
#define NORVANE_DRIVER_PERIODIC_PLAN_H

#include <algorithm>
#include <cstdint>

#include "common/hash.h"
#include "common/multimap.h"
#include "driver/periodic_link.h"
#include "driver/periodicity.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "suite/nv_memory.h"

// What a marked face is in this run of a stage.
enum class face_role { own, source, copy };

// The periodic classes of one run of a stage: the position of each class's
// source (its first marked face) in this run, or -1.
struct periodic_plan {
    tarnel_process_cad *model = nullptr;
    periodicity_model *pm = nullptr;  // null for a model without periodic faces
    nv_scratch<int32_t> first;

    // 0 or -5.  Empties face_class_source.
    int start(tarnel_process_cad *m)
    {
        model = m;
        periodicity_model *p = (m->flags & PROCESS_CAD_PERIODIC) ? m->periodicity : nullptr;
        if (!p || !p->face_class || !p->face_class_source || p->face_class_count < 1) return 0;
        pm = p;
        int_hash_clear(pm->face_class_source);
        if (!first.allocate(static_cast<size_t>(pm->face_class_count) + 1)) return -5;
        std::fill(first.data(), first.data() + first.size(), -1);
        return 0;
    }

    int32_t class_of(const process_face *face) const
    {
        int32_t c = 0;
        if (!pm || !int_map_find(pm->face_class, face->id, &c) || c < 1 || c > pm->face_class_count) return 0;
        return c;
    }

    // The faces of class c not marked in this run hold a mesh that is no
    // longer the class's.
    void forget_unmarked(int32_t c)
    {
        multimap_iter it{pm->face_class_members, 0, 0, 0};
        multimap_iter_begin(&it, &c);
        for (int32_t entry = multimap_iter_next(&it); entry; entry = multimap_iter_next(&it)) {
            const int32_t *index = int_value_index_find(pm->face_index, &pm->face_class_members->values[entry]);
            if (!index || *index < 0 || *index >= model->face_count) continue;
            process_face *member = model->faces[*index];
            if (!(member->flags & PROCESS_FACE_TO_MESH)) member->flags &= ~uint32_t(PROCESS_FACE_PERIODIC_MESH);
        }
    }

    // The face's role, decided once its boundary is prepared: the first marked
    // face of a class is its source, a later one a copy of it unless the copy
    // is refused (the face is then meshed on its own, with a warning).
    face_role role(process_face *face)
    {
        face->flags &= ~uint32_t(PROCESS_FACE_PERIODIC_MESH);
        const int32_t c = class_of(face);
        if (!c) return face_role::own;
        if (first[c] < 0) {
            first[c] = face->index;
            forget_unmarked(c);
            return face_role::source;
        }
        const process_face *source = model->faces[first[c]];
        if (periodic_copy_refused(face, source)) {
            tarnel_process_messagef(model->process, 0, "Warning : face %d is not meshed as a periodic copy of face %d\n",
                                    face->id, source->id);
            return face_role::own;
        }
        return face_role::copy;
    }

    // Records the outcome of a source's meshing in face_class_source: 0 or -5.
    int record(const process_face *face, bool meshed)
    {
        const int32_t c = class_of(face);
        if (!c || first[c] != face->index) return 0;
        return int_map_set(pm->face_class_source, c, meshed ? face->index : -1) ? 0 : -5;
    }

    // Makes the face a copy of its class's source: 0 (the face may have
    // failed; it is then reported), -5, or a face map's status.
    int copy(process_face *face);
};

#endif
