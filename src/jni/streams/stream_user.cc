// The Java caller's identity on a stream's cluster.

#include <cerrno>

#include "jni/common/user_info.h"
#include "stream/tovrin_client.h"

namespace vesk::fs {

int TovrinClient::SetThreadUserInfo(JNIEnv* env, jobject userInfo, StringRef streamName) {
  TulmClient* client = LookupOrAddCluster(streamName);
  if (client == nullptr) return EINVAL;
  return jni::SetThreadUser(env, client, userInfo);
}

}  // namespace vesk::fs
