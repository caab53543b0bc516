// The steps that the natives share which act on whatever a path leads to.
#pragma once

#include <jni.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "client/file_attr.h"
#include "client/tulm_client.h"
#include "jni/common/client_call.h"
#include "jni/common/fid_text.h"
#include "jni/support/strings.h"
#include "namespace/options.h"
#include "namespace/paths.h"
#include "trace/trace.h"

namespace vesk::fs::jni {

// Runs `work` with the path, as the user, and reports its status. Returns that; or -1, with EINVAL
// reported, when there is no path. A native that traces a missing path in words of its own tests
// for it first.
template <typename Work>
int RunPathNative(ClientCall& call, const char* native, const JavaString& path, jobject userInfo,
                  Work work) {
  if (!call.Given(path, std::string(native) + " failed, could not get path")) return -1;
  TRACE(JniCommon, Debug, " -- Enter JNI %s -- %s", native, path.str());
  int err = EINVAL;
  if (path.empty()) {
    TRACE(JniCommon, Err, "%s failed, invalid path, path name length of 0", native);
  } else if ((err = call.ActAs(userInfo)) == 0) {
    err = work(path.str());
  }
  TRACE(JniCommon, Debug, " -- Exit JNI %s -- %s", native, path.str());
  return call.Report(err);
}

enum class PathTarget {
  kEntry,      // A symbolic link at the path's end is itself the target.
  kAttribute,  // The same, for an operation whose ENOENT may mean that an attribute is missing.
  kFollowed,   // That link is followed.
  kContents,   // The same, and the path may be a fid path.
};

struct PathOutcome {
  int err = 0;
  bool lookupFailed = false;

  bool operationFailed() const { return err != 0 && !lookupFailed; }
};

// Calls `operation` with the fid of `path`, and once more if that turns out stale. `*fattr`, if
// wanted, then holds what the look-up has brought.
template <typename Operation>
PathOutcome WithFidOf(ClientCall& call, const std::string& path, PathTarget target,
                      Operation operation, TulmClntFileAttr* fattr = nullptr) {
  if (int err = call.refused()) return {err, true};
  const bool contents = target == PathTarget::kContents;
  const LookupOptions lookup = {.resolve_last = contents || target == PathTarget::kFollowed,
                                .trailpath = call.trailpath(),
                                .fattr = fattr};
  for (StalePathRetry retry(call.client());;) {
    Fid fid;
    if (fattr != nullptr) *fattr = {};
    if (!contents || !getFidFromName(path, &fid)) {
      if (int err = call.client()->LookupFid(path, &fid, lookup)) return {err, true};
    }
    const int err = operation(fid);
    const bool again = target == PathTarget::kAttribute ? retry.AfterXAttrCall(err, path)
                                                        : retry.After(err, {path});
    if (!again) return {err};
  }
}

inline void TraceLookupFailure(const char* native, std::string_view path,
                               const PathOutcome& outcome) {
  if (!outcome.lookupFailed) return;
  TRACE(JniCommon, Debug, "%s: File %s, LookupFid rpc error = %lld", native, path, outcome.err);
}

// Nothing for a link that cannot be read.
inline std::optional<std::string> LinkTarget(TulmClient* client, const Fid& link) {
  std::string target;
  if (client->Readlink(link, &target) != 0) return std::nullopt;
  return target;
}

}  // namespace vesk::fs::jni
