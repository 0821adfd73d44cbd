/*
 * Looks an element type name up in a small constant table and copies its three numbers out. A null
 * or unknown name gives three zeros as well as an error record, so a caller can stop on a zero
 * without recording anything itself.
 */
#include <cstring>

#include "classicmodel/kvshare.h"

void set_element_numbers(tvw *w, const char *element, int32_t numbers[3])
{
    struct row {
        const char *name;
        int32_t values[3];
    };
    static const row table[] = {
        {"p1", {2, 3, 1}},   {"p2", {3, 6, 4}},   {"q1.0", {2, 4, 2}},
        {"q1.1", {2, 4, 2}}, {"q2.0", {3, 8, 8}}, {"q2.1", {3, 8, 8}},
    };
    for (const row &r : table) {
        if (element && std::strcmp(element, r.name) == 0) {
            numbers[0] = r.values[0];
            numbers[1] = r.values[1];
            numbers[2] = r.values[2];
            return;
        }
    }
    numbers[0] = numbers[1] = numbers[2] = 0;
    tvw_set_error(w, "kvshare", __LINE__, TVW_ERR_DATA, "set_element_numbers: unknown element '%s'\n",
                  element ? element : "(null)");
}
