#pragma once

#include <string>
#include <string_view>

namespace vesk::fs {
class GetXAttrResponse;
class TulmClient;
}  // namespace vesk::fs

namespace vesk::fs::jni {

// An extended attribute of the file at `path`, with one more try if the path was stale. Returns 0
// or the error, which is ENOENT for a missing attribute as for a missing file.
[[nodiscard]] int GetXAttrJNI(TulmClient* client, std::string_view path, std::string_view xname,
                              GetXAttrResponse* getxResp, std::string* trailpath);

}  // namespace vesk::fs::jni
