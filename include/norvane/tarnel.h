/*
 * Tarnel: the surface mesher's C interface.
 */
#ifndef NORVANE_TARNEL_H
#define NORVANE_TARNEL_H

#include "core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version: 2.4-5.  These work without a session. */
NORVANE_TARNEL_API int norvane_tarnel_get_version_major(void);
NORVANE_TARNEL_API int norvane_tarnel_get_version_minor(void);
NORVANE_TARNEL_API int norvane_tarnel_get_version_patch(void);
/* "TarNel 2.4-5". */
NORVANE_TARNEL_API const char *norvane_tarnel_get_version_string(void);
/* Identification text: the product with its version, the release month and
 * the date and time of the build, one item per line. */
NORVANE_TARNEL_API const char *norvane_tarnel_get_version_ident_string(void);

#ifdef __cplusplus
}
#endif

#endif
