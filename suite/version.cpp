// Name and version of the core library.
#include "norvane/context.h"

extern "C" {

const char *norvane_core_get_version_string(void) { return "Norvane Core 1.0.0"; }

}  // extern "C"
