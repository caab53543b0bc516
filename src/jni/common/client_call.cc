/*
 * Carries out the steps that natives share: checking the handle and the path, taking on the user's
 * identity, and filling Java's error object.
 */
#include "jni/common/client_call.h"

#include <cerrno>
#include <stdexcept>

#include "jni/common/error_value.h"
#include "jni/common/user_info.h"
#include "jni/support/trace_text.h"

namespace vesk::fs::jni {

TulmClient* ClientCall::client() const {
  if (!client_) throw std::invalid_argument("The client handle is not a live client");
  return client_.get();
}

int ClientCall::ActAs(jobject userInfo) const {
  if (!client_) return client_.error();
  return SetThreadUser(env_, client_.get(), userInfo);
}

bool ClientCall::Given(const JavaString& text, std::string_view complaint) const {
  if (text) return true;
  TraceErrorText(complaint);
  Report(EINVAL);
  return false;
}

int ClientCall::Begin(std::string_view path, std::string_view complaint, jobject userInfo) const {
  if (!client_) return client_.error();
  // An empty path is refused before the thread's user is changed.
  if (int err = RefuseEmpty(path, complaint)) return err;
  return ActAs(userInfo);
}

int ClientCall::Report(int err, const Fid* fid) const {
  // The trail path is always handed over, but it reaches Java only with the error for a symlink
  // into another cluster.
  FillErrorAndTrailPath(env_, err, errorValue_, trailpath_, fid);
  return err;
}

int RefuseEmpty(std::string_view text, std::string_view complaint) {
  if (!text.empty()) return 0;
  TraceErrorText(complaint);
  return EINVAL;
}

}  // namespace vesk::fs::jni
