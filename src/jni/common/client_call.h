#pragma once

#include <jni.h>

#include <string>
#include <string_view>

#include "client/fid.h"
#include "jni/support/handles.h"
#include "jni/support/references.h"
#include "jni/support/strings.h"

namespace vesk::fs {
class TulmClient;
}

namespace vesk::fs::jni {

// What the natives that act on a cluster have in common, for the length of one call:
//
//   ClientCall call(env, clntPtr, errorValue, "touch");
//   int err = call.Begin(path, "touch failed, invalid path, path name length of 0", userInfo);
//   if (err == 0) err = call.client()->LookupFid(path, &fid, {.trailpath = call.trailpath()});
//   return call.Report(err);
//
// The client handle is looked up first, and the call counts in it until the end of the native. A
// refused handle (0, closed, of another kind) is traced as the native's; ActAs and Begin then
// return its error, as every native must before it asks for the client.
class ClientCall {
 public:
  ClientCall(JNIEnv* env, jlong clntPtr, jobject errorValue, const char* native)
      : env_(env), client_(clntPtr, kClientHandle, native), errorValue_(errorValue) {}

  JNIEnv* env() const { return env_; }
  // EINVAL (ECHILD in a forked child) for a refused handle; else 0.
  int refused() const { return client_.error(); }
  // Throws for a refused handle: a native that forgets to ask ends with a Java exception, and
  // never reads memory that is no client.
  TulmClient* client() const;
  // The client, or null for a refused handle: what a native hands out is the client's.
  const TulmClient* owner() const { return client_.get(); }
  // The client's handle, against which a file that Java hands in is checked (ClientFile).
  const JavaHandle<TulmClient>& handle() const { return client_; }
  // For the look-up whose way into another cluster Java is to follow.
  std::string* trailpath() { return &trailpath_; }

  // SetThreadUser.
  [[nodiscard]] int ActAs(jobject userInfo) const;
  // False for a path (or other text) that Java has not handed in: that is traced with the
  // complaint and reported as EINVAL, whatever the native then returns.
  [[nodiscard]] bool Given(const JavaString& text, std::string_view complaint) const;
  // RefuseEmpty, then ActAs.
  [[nodiscard]] int Begin(std::string_view path, std::string_view complaint,
                          jobject userInfo) const;

  // Fills the error object, and returns `err`.
  int Report(int err, const Fid* fid = nullptr) const;

 private:
  JNIEnv* const env_;
  const JavaHandle<TulmClient> client_;
  const jobject errorValue_;
  std::string trailpath_;
};

// Returns 0; or traces the complaint and returns EINVAL.
[[nodiscard]] int RefuseEmpty(std::string_view text, std::string_view complaint);

}  // namespace vesk::fs::jni
