#pragma once

#include <jni.h>

#include <optional>
#include <string>

#include "jni/support/references.h"

namespace vesk::fs {
class TulmClient;
struct TulmClntFileAttr;
}  // namespace vesk::fs

namespace vesk::fs::jni {

// How Java wants the files of one call to be named.
struct StatusNaming {
  // Puts "/vesk/CLUSTER/" before the path, if the client has a cluster name.
  bool needSlashVesk = false;
  // When empty, the authority with which the client was opened.
  std::string auth = {};
};

// The most local references that createJNIFileStatus holds at a time, its result included.
inline constexpr int kFileStatusLocalRefs = 10;

// A JNIFileStatus; `sympath` is the target of a symbolic link. When the result is null, Java's
// error is pending and the native is to return.
LocalRef<> createJNIFileStatus(JNIEnv* env, const TulmClient& clnt, const std::string& pathname,
                               const TulmClntFileAttr& fattr,
                               const std::optional<std::string>& sympath,
                               const StatusNaming& naming);

}  // namespace vesk::fs::jni
