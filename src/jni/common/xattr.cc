#include "jni/common/xattr.h"

#include "client/tulm_client.h"
#include "namespace/options.h"
#include "namespace/paths.h"
#include "trace/trace.h"

namespace vesk::fs::jni {

int GetXAttrJNI(TulmClient* client, std::string_view path, std::string_view xname,
                GetXAttrResponse* getxResp, std::string* trailpath) {
  for (StalePathRetry retry(client);;) {
    Fid fid;
    if (int err = client->LookupFid(path, &fid, {.trailpath = trailpath})) {
      TRACE(JniCommon, Debug, "GetXAttr: File %s, LookupFid rpc error = %lld", path, err);
      return err;
    }
    const int err = client->GetXAttr(fid, xname, getxResp);
    if (!retry.AfterXAttrCall(err, path)) return err;
  }
}

}  // namespace vesk::fs::jni
