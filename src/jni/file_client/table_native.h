// The steps that the natives share which administer a table named by its path.
#pragma once

#include <jni.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "client/inode.h"
#include "client/tulm_client.h"
#include "jni/common/client_call.h"
#include "jni/support/arrays.h"
#include "jni/support/strings.h"
#include "jni/support/trace_text.h"

namespace vesk::fs::jni {

// Returns 0; or, for input that Java has not given, traces the complaint and returns EINVAL.
inline int RequireInput(bool given, std::string_view complaint) {
  if (given) return 0;
  TraceErrorText(complaint);
  return EINVAL;
}

// Parses a message from Java's bytes; for bytes that are missing or no such message, traces the
// complaint and returns EINVAL.
inline int ParseInput(JNIEnv* env, jbyteArray bytes, MessageLite* message,
                      std::string_view complaint) {
  return RequireInput(ReadMessage(env, bytes, message) == 0, complaint);
}

// Opens the table at `path`, runs `work(inode)` on it, and closes it with its writes flushed.
// Returns what `work` returns, or the error of the open, whose trail path the call keeps.
template <typename Work>
int WithTable(ClientCall& call, const JavaString& path, Work work) {
  if (int err = call.refused()) return err;
  InodeRef table;
  if (int err = call.client()->OpenTable(path.str(), &table, call.trailpath())) return err;
  const int err = work(*table);
  call.client()->Close(std::move(table));
  return err;
}

// The same, as the user.
template <typename Work>
int OnTable(ClientCall& call, const JavaString& path, jobject userInfo, Work work) {
  if (int err = call.ActAs(userInfo)) return err;
  return WithTable(call, path, std::move(work));
}

}  // namespace vesk::fs::jni
