// The natives of DuveDadent that open, make and administer tables by path. Messages cross the
// border as their serialized bytes; each native opens the table for the length of the call.

#include <jni.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbserver.pb.h"
#include "dbserver_schema.pb.h"
#include "dbserver_tablets.pb.h"
#include "jni/common/block_location.h"
#include "jni/common/client_call.h"
#include "jni/common/open_files.h"
#include "jni/file_client/table_native.h"
#include "jni/support/arrays.h"
#include "jni/support/guarded.h"
#include "jni/support/strings.h"
#include "location/cid_cache.h"
#include "table/api_tables.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// How many tablets one listing asks for, whatever the table's size.
constexpr int kTabletsPerListing = 50;

// An optional message: none for a null array.
template <typename Message>
int ParseOptional(JNIEnv* env, jbyteArray bytes, std::optional<Message>* message,
                  std::string_view complaint) {
  // Null means that Java leaves the message out, which is no error: the optional stays empty, and
  // OrNull later turns it into a null pointer.
  if (bytes == nullptr) return 0;
  // The message is made before it is parsed, so after a failed parse the optional is not empty.
  // Callers must stop on the error and not judge by the optional.
  return ParseInput(env, bytes, &message->emplace(), complaint);
}

// The pointer leads into the optional itself, which has to stay alive and unchanged for as long as
// the pointer is used.
template <typename Message>
const Message* OrNull(const std::optional<Message>& message) {
  return message ? &*message : nullptr;
}

// Copies each key of Java's array. A null array is no key at all.
int ReadSplitKeys(JNIEnv* env, jobjectArray jsplitKeys, std::vector<std::string>* keys) {
  const jsize count = LengthOf(env, jsplitKeys);
  keys->reserve(count);
  for (jsize i = 0; i < count; ++i) {
    // Each element's local reference is dropped at the end of its round; otherwise an array of
    // many thousand keys would pile up references until the native returned.
    const LocalRef<> element = ElementOf(env, jsplitKeys, i);
    std::optional<std::string> key = ReadBytes(env, static_cast<jbyteArray>(element.get()));
    // A missing element is refused, not skipped. Keys read before it stay in the vector, so the
    // vector is complete only after a 0.
    if (!key) return RequireInput(false, "CreateTable failed, could not get split key");
    keys->push_back(std::move(*key));
  }
  return 0;
}

// "host:port" of the new table's master, or nothing when that is not known.
std::optional<std::string> MasterOf(TulmClient* client, uint32_t cid) {
  HostPort master;
  if (client->cidCache().GetHostsPortsForCid(cid, nullptr, &master) == 0 &&
      !master.hostname.empty()) {
    return HostAndPort(master);
  }
  TRACE(JniCommon, Err, "CreateTable, Could not get server info for cid %lld", cid);
  return std::nullopt;
}

// What each family native says of an input that it is not given, or that does not parse.
struct FamilyComplaints {
  const char* noPath;
  const char* noName;
  // Null for a native that takes no family: ChangeFamily then neither demands nor parses the
  // bytes, and the next text is not used.
  const char* noFamily;
  const char* unparsable;
};

// Common body of the three family natives: checks the inputs, opens the table as the user and
// calls change with the client, the table's primary FID, the family's name and the parsed
// attributes. It has no Guarded of its own; each of the natives wraps the call in one.
template <typename Change>
void ChangeFamily(JNIEnv* env, const char* native, jlong clntPtr, jstring jtpath, jstring jcfname,
                  jbyteArray jschfamily, jobject errorValue, jobject userInfo,
                  const FamilyComplaints& texts, Change change) {
  ClientCall call(env, clntPtr, errorValue, native);
  const JavaString path(env, jtpath);
  const JavaString name(env, jcfname);
  ColumnFamilyAttr family;
  int err = RequireInput(bool(path), texts.noPath);
  if (err == 0) err = RequireInput(bool(name), texts.noName);
  // For a deletion, family keeps its default state and is still passed on, so that change has the
  // same signature for all three natives.
  if (err == 0 && texts.noFamily != nullptr) {
    err = RequireInput(jschfamily != nullptr, texts.noFamily);
    if (err == 0) err = ParseInput(env, jschfamily, &family, texts.unparsable);
  }
  if (err == 0) {
    err = OnTable(call, path, userInfo, [&](Inode& table) {
      return change(call.client(), table.primaryFid(), name.str(), family);
    });
  }
  call.Report(err);
}

}  // namespace

extern "C" {

// Opens a table that outlasts the call, unlike the other natives here: the reference moves to
// HandOutFile along with the call's owner, and what that returns is Java's handle.
JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_DuveDadent_opentable(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring jpath,
                                                                  jobject errorValue,
                                                                  jobject userInfo) {
  return Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "opentable");
    const JavaString path(env, jpath);
    TRACE(JniCommon, Debug, " -- Enter JNI OpenTable -- %s", path.str());
    InodeRef table;
    int err = RequireInput(bool(path), "OpenTable failed, could not get path name ");
    if (err == 0) err = call.ActAs(userInfo);
    if (err == 0) {
      err = call.client()->OpenTable(path.str(), &table, call.trailpath());
      // OpenTable leaves a table that is not there to the front's line. A path into another
      // cluster is no failure: the caller follows its trail.
      if (err != 0 && err != kErrCrossClusterSymlink) {
        TRACE(JniCommon, Err, "opentable of %s failed, error %s(%lld)", path.str(), STRERROR(err),
              err);
      }
    }
    TRACE(JniCommon, Debug, "-- Exit JNI OpenTable -- %s, inode %p, err %lld", path.str(),
          table.get(), err);
    // The error is reported apart from the return value. HandOutFile runs after a failure too, and
    // after a refused path it is given an empty reference.
    call.Report(err);
    return HandOutFile(call.owner(), std::move(table));
  });
}

// Creates a table and, if asked, returns "host:port" of its master. Null does not by itself mean
// failure: it also comes back when needServerInfo is false or the master is not known, so Java has
// to look at the reported error.
JNIEXPORT jstring JNICALL Java_com_vesk_fs_jni_DuveDadent_createtable(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jstring juser, jbyteArray jattr,
    jbyteArray jaces, jint mode, jobjectArray jsplitKeys, jboolean needServerInfo, jint auditValue,
    jobject errorValue, jobject userInfo) {
  return Guarded(env, [&]() -> jstring {
    ClientCall call(env, clntPtr, errorValue, "createtable");
    const JavaString path(env, jpath);
    const JavaString user(env, juser);
    TRACE(JniCommon, Debug, " -- Enter JNI CreateTable -- %s", path.str());
    std::vector<std::string> splitKeys;
    TableAttr attr;
    std::optional<TableAces> aces;
    int err = RequireInput(bool(path), "CreateTable failed, could not get path name ");
    if (err == 0) err = ReadSplitKeys(env, jsplitKeys, &splitKeys);
    if (err == 0) err = call.ActAs(userInfo);
    if (err == 0) {
      err = ParseInput(env, jattr, &attr, "CreateTable failed, TableAttr could not be parsed.");
    }
    if (err == 0) {
      err = ParseOptional(env, jaces, &aces, "CreateTable failed, TableAces could not be parsed.");
    }
    Fid fid;
    if (err == 0) {
      const std::vector<StringRef> keys(splitKeys.begin(), splitKeys.end());
      err = apiCommonCreateTable(call.client(), path, &fid, user.c_str(), mode, &attr, OrNull(aces),
                                 keys, auditValue);
    }
    std::optional<std::string> master;
    // The creation fills in fid, so the master can be looked up no earlier. A lookup that fails
    // leaves err at 0, because the table exists by then.
    if (err == 0 && needServerInfo) master = MasterOf(call.client(), fid.cid);
    TRACE(JniCommon, Debug, "-- Exit JNI CreateTable -- %s, err %lld", path.str(), err);
    call.Report(err);
    return master ? NewString(env, *master).release() : nullptr;
  });
}

// One call asks for 50 tablets, so for a table of 120 a single request does not cover them all. A
// missing start key is refused with EINVAL and not taken for the start of the table.
JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_gettablets(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jstkey, jobject errorValue,
    jobject userInfo) {
  return Guarded(env, [&]() -> jbyteArray {
    ClientCall call(env, clntPtr, errorValue, "gettablets");
    const JavaString path(env, jtpath);
    const std::optional<std::string> startKey = ReadBytes(env, jstkey);
    TabletLookupResponse resp;
    int err = RequireInput(bool(path), "GetTablets failed, could not get path name");
    if (err == 0)
      err = RequireInput(startKey.has_value(), "GetTablets failed, could not get start key");
    if (err == 0) {
      err = OnTable(call, path, userInfo, [&](Inode& table) {
        // The request can fail in two ways: in the call itself, or by a status inside a reply that
        // did arrive. With rpcErr 0 and a status of 5 the native reports 5; with any other rpcErr
        // the reply's status is not looked at.
        const int rpcErr =
            call.client()->GetTabletsRPC(table, *startKey, kTabletsPerListing, &resp);
        return rpcErr != 0 ? rpcErr : resp.status();
      });
    }
    return call.Report(err) == 0 ? NewByteArray(env, resp).release() : nullptr;
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_createcolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jschfamily,
    jobject errorValue, jobject userInfo) {
  Guarded(env, [&] {
    ChangeFamily(env, "createcolumnfamily", clntPtr, jtpath, jcfname, jschfamily, errorValue,
                 userInfo,
                 {"CreateColumnFamily failed, could not get path name ",
                  "CreateColumnFamily failed, could not get column name ",
                  "CreateColumnFamily failed, could not get SchemaFamily",
                  "CreateColumnFamily failed, schemaFamily could not be parsed."},
                 apiCommonCreateColumnFamily);
  });
}

// Passes all four texts, as creation does, so a missing family is refused before the table is
// opened and no change is sent.
JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_modifycolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jschfamily,
    jobject errorValue, jobject userInfo) {
  Guarded(env, [&] {
    ChangeFamily(env, "modifycolumnfamily", clntPtr, jtpath, jcfname, jschfamily, errorValue,
                 userInfo,
                 {"ModifyColumnFamily failed, could not get path name ",
                  "ModifyColumnFamily failed, could not get column name ",
                  "ModifyColumnFamily failed, could not get SchemaFamily",
                  "ModifyColumnFamily failed, schemaFamily could not be parsed."},
                 apiCommonModifyColumnFamily);
  });
}

// Gives null for the family's bytes and for both of its texts. The null noFamily is what turns the
// check off; with a text there, each deletion would be refused with EINVAL for its missing bytes.
JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_deletecolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jobject errorValue,
    jobject userInfo) {
  Guarded(env, [&] {
    ChangeFamily(
        env, "deletecolumnfamily", clntPtr, jtpath, jcfname, nullptr, errorValue, userInfo,
        {"DeleteColumnFamily failed, could not get path name ",
         "DeleteColumnFamily failed, could not get column name ", nullptr, nullptr},
        [](TulmClient* client, const Fid& fid, std::string_view name, const ColumnFamilyAttr&) {
          return apiCommonDeleteColumnFamily(client, fid, name);
        });
  });
}

// Takes the families from one of two sources: schema bytes from the opened inode or, with
// wantAces, a ColumnFamilyScanResponse fetched by a request of its own.
JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_listcolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jboolean wantAces, jobject errorValue,
    jobject userInfo) {
  return Guarded(env, [&]() -> jbyteArray {
    ClientCall call(env, clntPtr, errorValue, "listcolumnfamily");
    const JavaString path(env, jtpath);
    std::string bytes;
    int err = RequireInput(bool(path), "ListColumnFamily failed, could not get path name ");
    if (err == 0) {
      err = OnTable(call, path, userInfo, [&](Inode& table) {
        // No error is taken from the inode on this branch; should it supply no bytes, the native
        // reports 0 and returns null.
        if (!wantAces) {
          table.GetSerializedSchemaBytes(*call.client(), &bytes);
          return 0;
        }
        ColumnFamilyScanResponse resp;
        const int listErr = call.client()->ListColumnFamily(table.primaryFid(), true, &resp);
        if (listErr == 0) resp.SerializeToString(&bytes);
        return listErr;
      });
    }
    // Null stands for an error and for a success without bytes alike, so the reported error has to
    // tell them apart.
    if (call.Report(err) != 0 || bytes.empty()) return nullptr;
    return NewByteArray(env, std::string_view(bytes)).release();
  });
}

// The attributes are required and the ACEs optional: a null jaces passes the checks and reaches
// the request as a null pointer, not as an empty message.
JNIEXPORT void JNICALL Java_com_vesk_fs_jni_DuveDadent_modifytableattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jattr, jbyteArray jaces,
    jboolean genUuid, jobject errorValue, jobject userInfo) {
  Guarded(env, [&] {
    ClientCall call(env, clntPtr, errorValue, "modifytableattr");
    const JavaString path(env, jtpath);
    TableAttr attr;
    std::optional<TableAces> aces;
    int err = RequireInput(bool(path), "ModifyTableAttr failed, could not get path name ");
    if (err == 0)
      err = RequireInput(jattr != nullptr, "ModifyTableAttr failed, could not get AttrNameValue");
    if (err == 0)
      err = ParseInput(env, jattr, &attr, "ModifyTableAttr failed, Attr could not be parsed.");
    if (err == 0)
      err = ParseOptional(env, jaces, &aces, "ModifyTableAttr failed, Aces could not be parsed.");
    if (err == 0) {
      err = OnTable(call, path, userInfo, [&](Inode& table) {
        uint64_t vn = 0;
        const int modErr =
            call.client()->ModifyTableAttr(table.primaryFid(), &attr, OrNull(aces), genUuid, &vn);
        // Comes after the request, which fills in vn; after a failure vn may still be 0, and no
        // tablet is told of it. The refresh's outcome is dropped, so the native reports success
        // once the attributes are changed.
        if (modErr == 0) call.client()->RefreshSchemaOnAllTablets(table, vn);
        return modErr;
      });
    }
    call.Report(err);
  });
}

// Sends its request even when the inode already knows its attributes, and returns the whole
// response to Java whether or not the inode takes them over.
JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_DuveDadent_gettableattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jobject errorValue, jobject userInfo) {
  return Guarded(env, [&]() -> jbyteArray {
    ClientCall call(env, clntPtr, errorValue, "gettableattr");
    const JavaString path(env, jtpath);
    GetTableSchemaResponse resp;
    int err = RequireInput(bool(path), "ListTableAttr failed, could not get path name ");
    if (err == 0) {
      err = OnTable(call, path, userInfo, [&](Inode& table) {
        const int getErr = call.client()->GetTableAttr(table.primaryFid(), false, &resp);
        // An inode that has yet to learn its attributes keeps those that came anyway.
        if (getErr == 0 && table.tableAttr() == nullptr) table.setTableAttr(resp.attr());
        return getErr;
      });
    }
    return call.Report(err) == 0 ? NewByteArray(env, resp).release() : nullptr;
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni
