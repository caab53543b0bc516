#pragma once

#include <jni.h>

#include <string>
#include <string_view>

#include "client/fid.h"
#include "jni/support/references.h"

namespace vesk::fs {
class TulmClient;
}

namespace vesk::fs::jni {

// What the natives that act on a cluster have in common, for the length of one call:
//
//   ClientCall call(env, clntPtr, errorValue);
//   int err = call.Begin(path, "touch failed, invalid path, path name length of 0", userInfo);
//   if (err == 0) err = call.client()->LookupFid(path, &fid, {.trailpath = call.trailpath()});
//   return call.Report(err);
class ClientCall {
 public:
  ClientCall(JNIEnv* env, jlong clntPtr, jobject errorValue = nullptr)
      : env_(env), client_(FromHandle<TulmClient>(clntPtr)), errorValue_(errorValue) {}

  JNIEnv* env() const { return env_; }
  TulmClient* client() const { return client_; }
  // For the look-up whose way into another cluster Java is to follow.
  std::string* trailpath() { return &trailpath_; }

  // SetThreadUser.
  [[nodiscard]] int ActAs(jobject userInfo) const;
  // RefuseEmpty, then ActAs.
  [[nodiscard]] int Begin(std::string_view path, std::string_view complaint,
                          jobject userInfo) const;

  // Fills the error object, and returns `err`.
  int Report(int err, const Fid* fid = nullptr) const;

 private:
  JNIEnv* const env_;
  TulmClient* const client_;
  const jobject errorValue_;
  std::string trailpath_;
};

// Returns 0; or traces the complaint and returns EINVAL.
[[nodiscard]] int RefuseEmpty(std::string_view text, std::string_view complaint);

}  // namespace vesk::fs::jni
