// The natives of DuveDadent that split, compact, merge and measure one tablet, named by the text of
// its fid. They act as the thread's last user.

#include <jni.h>

#include "client/tulm_client.h"
#include "dbserver_tablets.pb.h"
#include "jni/common/client_call.h"
#include "jni/common/fid_text.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/strings.h"
#include "jni/support/trace_text.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// What a tablet native says of a fid text that is missing, and of one that is empty.
struct FidComplaints {
  const char* missing;
  const char* empty;
};

// Runs `work` with the tablet's fid between the entry and exit traces, and reports its result.
// The error object gets no trail path: no path is looked up.
template <typename Work>
int OnTablet(JNIEnv* env, jlong clntPtr, jstring fidname, jobject errorValue, const char* native,
             const FidComplaints& complaints, Work work) {
  const ClientCall call(env, clntPtr, errorValue, native);
  const JavaString fidText(env, fidname);
  TRACE(JniCommon, Debug, " -- Enter JNI %s -- fid = %s", native, fidText.str());
  int err = EINVAL;
  Fid fid;
  if (call.refused()) {
    err = call.refused();
  } else if (!fidText) {
    TraceErrorText(complaints.missing);
  } else if (fidText.empty()) {
    TraceErrorText(complaints.empty);
  } else if ((err = createFidFromStr(fidText.str(), &fid)) == 0) {
    err = work(call.client(), fid);
  }
  TRACE(JniCommon, Debug, "-- Exit JNI %s-- %s, err %lld", native, fidText.str(), err);
  return call.Report(err);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_splittableregion(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jboolean ignoreRegionTooSmallError,
    jobject errorValue) {
  Guarded(env, [&] {
    OnTablet(env, clntPtr, fidname, errorValue, "splittableregion",
             {"splittableregion failed, could not get fid", "splittableregion failed, invalid fid"},
             [&](TulmClient* client, const Fid& tablet) {
               return client->SplitTableRegion(tablet, ignoreRegionTooSmallError != JNI_FALSE);
             });
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_packtableregion(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jint comtype, jobject errorValue) {
  Guarded(env, [&] {
    OnTablet(env, clntPtr, fidname, errorValue, "packtableregion",
             {"packtableregion failed, could not get fid", "packtableregion failed, invalid fid"},
             [&](TulmClient* client, const Fid& tablet) {
               return client->PackTableRegion(tablet, comtype);
             });
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_mergetableregion(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring fidname,
                                                                        jobject errorValue) {
  Guarded(env, [&] {
    OnTablet(
        env, clntPtr, fidname, errorValue, "mergetableregion",
        {"mergetableregion failed, could not get fid", "mergetableregion failed, invalid fid"},
        [](TulmClient* client, const Fid& tablet) { return client->MergeTableRegion(tablet); });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_tabletstat(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring fidname,
                                                                        jobject errorValue) {
  return Guarded(env, [&]() -> jbyteArray {
    TabletStatResponse resp;
    const int err = OnTablet(
        env, clntPtr, fidname, errorValue, "tabletstat",
        {"tabletstat failed, could not extract fid",
         "tabletstat failed, invalid fid, FID name length of 0"},
        [&](TulmClient* client, const Fid& tablet) { return client->TabletStat(tablet, &resp); });
    return err == 0 ? NewByteArray(env, resp).release() : nullptr;
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni
