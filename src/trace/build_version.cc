/*
 * Turns two macros of the build into C-linkage arrays and returns their addresses.
 */
#include "trace/build_version.h"

const char vesk_build_version[] = VESK_BUILD_VERSION;
const char vesk_build_version_id[] = VESK_BUILD_VERSION_ID;

const char* getVeskBuildVersion() { return vesk_build_version; }
const char* getVeskBuildVersionId() { return vesk_build_version_id; }
