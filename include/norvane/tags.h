/*
 * Tag systems: the base tags of a model and the composite tags that stand for
 * sets of them.
 *
 * A composite tag names an unordered set of base tags: the same set always
 * gives the same composite tag, whatever the order or repetitions in the list
 * it is asked with.  A composite tag given in a list stands for its base tags.
 * A set of one base tag is that tag; the empty set is tag 0.  New composite
 * tags are numbered above every tag the system knows.
 *
 * A tag system may be used from several threads at once.
 */
#ifndef NORVANE_TAGS_H
#define NORVANE_TAGS_H

#include "export.h"
#include "status.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new empty tag system; `capacity` is a hint of the number of tags (0 or
 * less: a default).  Null when memory runs out. */
NORVANE_CORE_API norvane_tag_system *norvane_tag_system_new(int32_t capacity);

/* A copy with the same base and composite tags.  Null on failure. */
NORVANE_CORE_API norvane_tag_system *norvane_tag_system_clone(norvane_tag_system *tag_system);

/* Null is accepted. */
NORVANE_CORE_API int norvane_tag_system_delete(norvane_tag_system *tag_system);

/* Declares a base tag.  Adding a known base tag again is accepted; a tag that
 * is already a composite tag, or tag 0, is refused with -1. */
NORVANE_CORE_API int norvane_tag_system_add_base_tag(norvane_tag_system *tag_system, int32_t tag);

/* The composite tag of the set of `count` tags (count 0 allowed; `tags` may be
 * null then).  A tag that is neither a base nor a composite tag is declared as
 * a base tag. */
NORVANE_CORE_API int norvane_tag_system_get_composite_tag(norvane_tag_system *tag_system,
                                                          const int32_t *tags, int32_t count,
                                                          int32_t *composite_tag);

/* Whether `tag` is a composite tag (1) or not (0). */
NORVANE_CORE_API int norvane_tag_system_is_composite_tag(norvane_tag_system *tag_system,
                                                         int32_t tag, int32_t *composite);

/* The base tags that `tag` stands for, in increasing order: itself for a base
 * tag, none for tag 0.  -1 for an unknown tag. */
NORVANE_CORE_API int norvane_tag_system_get_base_tag_count(norvane_tag_system *tag_system,
                                                           int32_t tag, int32_t *count);
NORVANE_CORE_API int norvane_tag_system_get_base_tags(norvane_tag_system *tag_system, int32_t tag,
                                                      int32_t *tags);

#ifdef __cplusplus
}
#endif

#endif
