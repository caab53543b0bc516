// The texts that identify this build. The Java classes compare them with their own.
#pragma once

extern "C" {

extern const char vesk_build_version[];     // The release text.
extern const char vesk_build_version_id[];  // The source-control line.

const char* getVeskBuildVersion();
const char* getVeskBuildVersionId();

}  // extern "C"
