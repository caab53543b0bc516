// The natives of DuveDadent that manage the replicas and upstream sources of a table named by its
// path. A change that gives the table a new schema version is announced to each of its tablets
// before the native returns.

#include <jni.h>

#include <cstdint>
#include <string_view>

#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbserver_replication.pb.h"
#include "jni/common/client_call.h"
#include "jni/file_client/table_native.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/strings.h"

namespace vesk::fs::jni {
namespace {

// What a native says of a path or a description that it is not given, or that does not parse.
struct DescComplaints {
  // Traced when Java's path is missing. All three cases return the same EINVAL, so the text is
  // what tells them apart.
  std::string_view noPath;
  std::string_view noDesc;
  std::string_view unparsable;
};

// Checks the path, parses the description and returns what `change(client, table, desc)` returns
// on the open table.
template <typename Desc, typename Change>
int ChangeLinks(ClientCall& call, jstring jtpath, jbyteArray jdesc, jobject userInfo,
                const DescComplaints& texts, Change change) {
  const JavaString path(call.env(), jtpath);
  Desc desc;
  int err = RequireInput(bool(path), texts.noPath);
  // ParseInput refuses a null array as well, but with the text for unparsable bytes; checking for
  // null first gives each case its own message.
  if (err == 0) err = RequireInput(jdesc != nullptr, texts.noDesc);
  if (err == 0) err = ParseInput(call.env(), jdesc, &desc, texts.unparsable);
  if (err != 0) return err;
  // OnTable acts as the user, opens the table, runs the lambda and closes the table before it
  // returns, so the references captured here need to last no longer than that.
  return OnTable(call, path, userInfo,
                 [&](Inode& table) { return change(call.client(), table, desc); });
}

// Every tablet learns of the new version before the native returns. Whether they all do is not the
// caller's concern: a tablet that has missed it learns it with the next request on a newer one.
int Announce(TulmClient* client, Inode& table, int err, uint64_t vn) {
  // A failed change skips the refresh, and its error goes back as it came. After a successful
  // change the outcome of the refresh is dropped, so it cannot turn the native's result into a
  // failure.
  if (err == 0) client->RefreshSchemaOnAllTablets(table, vn);
  return err;
}

// The whole of a native that changes one replica or upstream source.
template <typename Desc, typename Change>
void ChangeNative(JNIEnv* env, const char* native, jlong clntPtr, jstring jtpath, jbyteArray jdesc,
                  jobject errorValue, jobject userInfo, const DescComplaints& texts,
                  Change change) {
  Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, native);
    // Desc cannot be deduced from the arguments, so it is named here; it decides which message the
    // bytes are parsed as.
    call.Report(ChangeLinks<Desc>(call, jtpath, jdesc, userInfo, texts, change));
  });
}

// An addition, which gives the table a new schema version.
template <typename Desc>
auto Announced(int (TulmClient::*add)(const Fid&, const Desc&, uint64_t*)) {
  // Desc is deduced from the member function's signature, which ties the message type to the
  // request. The lambda copies the member pointer and so can outlive this function, and it takes
  // the three arguments with which ChangeLinks calls its change.
  return [add](TulmClient* client, Inode& table, const Desc& desc) {
    uint64_t vn = 0;
    return Announce(client, table, (client->*add)(table.primaryFid(), desc, &vn), vn);
  };
}

// A removal.
template <typename Desc>
auto Unannounced(int (TulmClient::*remove)(const Fid&, const Desc&)) {
  return [remove](TulmClient* client, Inode& table, const Desc& desc) {
    // The request has no parameter for a schema version, so there is nothing to announce and its
    // error is returned directly.
    return (client->*remove)(table.primaryFid(), desc);
  };
}

// Runs one listing request on the open table and returns the reply as serialized bytes, or null on
// error. The caller must name Reply, as no parameter mentions it. There is no Guarded in here;
// both natives that call this supply one, and a further one would have to do the same.
template <typename Reply, typename List>
jbyteArray ListLinks(JNIEnv* env, const char* native, jlong clntPtr, jstring jtpath,
                     jobject errorValue, jobject userInfo, std::string_view noPath, List list) {
  ClientCall call(env, clntPtr, errorValue, native);
  const JavaString path(env, jtpath);
  Reply reply;
  int err = RequireInput(bool(path), noPath);
  if (err == 0) {
    err = OnTable(call, path, userInfo,
                  [&](Inode& table) { return list(call.client(), table.primaryFid(), &reply); });
  }
  // The error is reported in either case, and the array is built for a 0 alone. release() gives up
  // the wrapper's hold on the local reference, which must stay valid for Java to receive it.
  return call.Report(err) == 0 ? NewByteArray(env, reply).release() : nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_listtablereplicas(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jboolean wantStats, jboolean refreshNow,
    jobject errorValue, jobject userInfo) {
  return Guarded(env, [&] {
    return ListLinks<TableReplicaListResponse>(
        env, "listtablereplicas", clntPtr, jtpath, errorValue, userInfo,
        "ListtableReplicas failed, could not get path name ",
        [&](TulmClient* client, const Fid& table, TableReplicaListResponse* reply) {
          return client->ListTableReplicas(table, wantStats, refreshNow, reply);
        });
  });
}

// Sends the request and, if it succeeded, the schema refresh, both while the table is still open:
// WithTable closes it after the change has returned.
JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_addtablereplica(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jreplicadesc,
    jobject errorValue, jobject userInfo) {
  ChangeNative<TableReplicaDesc>(env, "addtablereplica", clntPtr, jtpath, jreplicadesc, errorValue,
                                 userInfo,
                                 {"AddTableReplica failed, could not get path name ",
                                  "AddTableReplica failed, could not get TableReplicaDesc",
                                  "AddTableReplica failed, TableReplicaDesc could not be parsed."},
                                 Announced(&TulmClient::AddTableReplica));
}

// Takes two strings more than ChangeNative can carry, the cluster name and the replica path, so it
// makes its own call and checks, and joins the other natives at ChangeLinks.
JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_edittablereplica(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcname, jstring jrpath,
    jboolean jallowallcfs, jbyteArray jreplicadesc, jobject errorValue, jobject userInfo) {
  Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "edittablereplica");
    const JavaString path(env, jtpath);
    const JavaString cname(env, jcname);
    const JavaString rpath(env, jrpath);
    int err = RequireInput(bool(path), "EditTableReplica failed, could not get path name ");
    if (err == 0) {
      err = RequireInput(jreplicadesc != nullptr,
                         "EditTableReplica failed, could not get TableReplicaDesc");
    }
    if (err == 0) {
      // Both strings are required and share one complaint. With a null cluster name and a
      // description that does not parse, this text is traced and the description is not read.
      err =
          RequireInput(cname && rpath,
                       "EditTableReplica failed, either clustername or replica-path not provided");
    }
    if (err == 0) {
      // ChangeLinks converts the path again and repeats the checks for missing input, which have
      // passed above under this native's own texts. That leaves the parse complaint for it to
      // supply.
      err = ChangeLinks<TableReplicaDesc>(
          call, jtpath, jreplicadesc, userInfo,
          {"", "", "EditTableReplica failed, TableReplicaDesc could not be parsed."},
          [&](TulmClient* client, Inode& table, const TableReplicaDesc& desc) {
            uint64_t vn = 0;
            return Announce(client, table,
                            client->EditTableReplica(table.primaryFid(), cname, rpath,
                                                     jallowallcfs != JNI_FALSE, desc, &vn),
                            vn);
          });
    }
    call.Report(err);
  });
}

// Ends with the request itself: Unannounced sends no schema refresh to the tablets.
JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_removetablereplica(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jreplicadesc,
    jobject errorValue, jobject userInfo) {
  ChangeNative<TableReplicaDesc>(
      env, "removetablereplica", clntPtr, jtpath, jreplicadesc, errorValue, userInfo,
      {"RemoveTableReplica failed, could not get path name ",
       "RemoveTableReplica failed, could not get TableReplicaDesc",
       "RemoveTableReplica failed: TableReplicaDesc could not be parsed."},
      Unannounced(&TulmClient::RemoveTableReplica));
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_listtableupstreams(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jobject errorValue, jobject userInfo) {
  return Guarded(env, [&] {
    return ListLinks<TableUpstreamListResponse>(
        env, "listtableupstreams", clntPtr, jtpath, errorValue, userInfo,
        "ListtableUpstreams failed, could not get path name ",
        [](TulmClient* client, const Fid& table, TableUpstreamListResponse* reply) {
          return client->ListTableUpstreams(table, reply);
        });
  });
}

// The member function given to Announced must take the same message type as the one named for
// ChangeNative; a mismatch does not compile.
JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_addtableupstream(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jupstreamdesc,
    jobject errorValue, jobject userInfo) {
  ChangeNative<TableUpstreamDesc>(
      env, "addtableupstream", clntPtr, jtpath, jupstreamdesc, errorValue, userInfo,
      {"AddTableUpstream failed, could not get path name ",
       "AddTableUpstream failed, could not get TableUpstreamDesc",
       "AddTableUpstream failed, TableUpstreamDesc could not be parsed."},
      Announced(&TulmClient::AddTableUpstream));
}

// Path, missing description and parse are checked in that order, so a call with several bad inputs
// traces the first alone.
JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_removetableupstream(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jupstreamdesc,
    jobject errorValue, jobject userInfo) {
  ChangeNative<TableUpstreamDesc>(
      env, "removetableupstream", clntPtr, jtpath, jupstreamdesc, errorValue, userInfo,
      {"RemoveTableUpstream failed, could not get path name ",
       "RemoveTableUpstream failed, could not get TableUpstreamDesc",
       "RemoveTableUpstream failed: TableUpstreamDesc could not be parsed."},
      Unannounced(&TulmClient::RemoveTableUpstream));
}

}  // extern "C"
}  // namespace vesk::fs::jni
