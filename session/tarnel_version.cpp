// Version functions of the library; they need no session.
#include "norvane/tarnel.h"

extern "C" {

int norvane_tarnel_get_version_major(void) { return 2; }

int norvane_tarnel_get_version_minor(void) { return 4; }

int norvane_tarnel_get_version_patch(void) { return 5; }

const char *norvane_tarnel_get_version_string(void) { return "TarNel 2.4-5"; }

const char *norvane_tarnel_get_version_ident_string(void)
{
    return "TarNel surface mesher\n"
           "Version 2.4-5 (February, 2017)\n"
           "Built " __DATE__ " " __TIME__ "\n";
}

}  // extern "C"
