// The natives of JNISecurity for server keys, tickets and the blacklist. A null argument that is
// needed gives EINVAL.

#include <jni.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "cluster/security_helper.h"
#include "jni/security/argument_check.h"
#include "jni/security/error_holder.h"
#include "jni/support/handles.h"
#include "jni/support/strings.h"
#include "rpc/rpc_binding.h"
#include "security.pb.h"
#include "security/security.h"

namespace vesk::fs::jni {
namespace {

constexpr char kBlacklistNative[] = "BlacklistAndCloseConnections";

Security& Service() { return *Security::GetSecurityInstance(); }

// The service refuses a number that is no key type.
ServerKeyType KeyType(jint keyType) { return static_cast<ServerKeyType>(keyType); }

int ReadTicketAndKey(JNIEnv* env, jbyteArray bytes, TicketAndKey* ticketAndKey) {
  const int err = ReadMessage(env, bytes, ticketAndKey);
  return err == EPROTO ? EBADMSG : err;
}

TicketTerms ReadTerms(JNIEnv* env, jstring userName, jint uid, jintArray gids, jlong expiryTime,
                      jlong maxRenewableTimeSec, bool isExternal, bool canUserImpersonate) {
  const JavaString name(env, userName);
  return {.userName = name ? std::optional(name.str()) : std::nullopt,
          .uid = static_cast<uint32_t>(uid),
          .gids = ReadInts(env, gids),
          .expiryTime = static_cast<uint64_t>(expiryTime),
          .maxRenewalTimeSec = static_cast<uint64_t>(maxRenewableTimeSec),
          .isExternal = isExternal,
          .canUserImpersonate = canUserImpersonate};
}

std::vector<uint32_t> ReadBlacklistUids(JNIEnv* env, jintArray array) {
  std::vector<uint32_t> uids = ReadInts(env, array);
  CheckArgument(env, !uids.empty(), kBlacklistNative, "No user ids to be blacklisted.");
  return uids;
}

}  // namespace

extern "C" {

// ---- Server keys. ----

JNIEXPORT jint JNICALL Java_com_vesk_security_JNISecurity_SetKeyFileInternal(JNIEnv* env, jclass,
                                                                             jint keyType,
                                                                             jstring keyFile) {
  return Guarded(env, [&] {
    const JavaString file(env, keyFile);
    return file ? Service().SetKeyFile(KeyType(keyType), file.str()) : EINVAL;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_security_JNISecurity_SetKeyInternal(JNIEnv* env, jclass,
                                                                         jint keyType,
                                                                         jbyteArray key) {
  return Guarded(env, [&] {
    const std::optional<std::string> bytes = ReadBytes(env, key);
    if (!bytes) return EINVAL;
    Key message;
    message.set_key(*bytes);
    return Service().SetKey(KeyType(keyType), &message);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_security_JNISecurity_GetKeyInternal(JNIEnv* env, jclass,
                                                                               jint keyType,
                                                                               jobject errobj) {
  return BytesOrError<std::string>(env, errobj, [&](std::string* bytes) {
    Key key;
    const int err = Service().GetKey(KeyType(keyType), &key);
    *bytes = key.key();
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_vesk_security_JNISecurity_PopulateServerKeyAndTicket(
    JNIEnv* env, jclass, jlongArray bindings, jstring clusterName) {
  return Guarded(env, [&] {
    constexpr char kNative[] = "PopulateServerKeyAndTicket";
    CheckArgument(env, clusterName != nullptr, kNative, kNoClusterName);
    // Each binding is held until the key has come.
    std::deque<JavaHandle<RpcBinding>> held;
    std::vector<RpcBinding*> radis;
    for (const uint64_t handle : ReadLongs(env, bindings)) {
      const auto& binding = held.emplace_back(static_cast<jlong>(handle), kBindingHandle, kNative);
      CheckArgument(env, bool(binding), kNative, "a binding is not a live binding");
      radis.push_back(binding.get());
    }
    CheckArgument(env, !radis.empty(), kNative, "No Bindings passed in argument");
    return SecurityHelper::PopulateVeskServerKeyAwait(radis, JavaString(env, clusterName).str());
  });
}

// ---- Making and opening tickets. ----

JNIEXPORT jbyteArray JNICALL Java_com_vesk_security_JNISecurity_GenerateTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keyType, jstring userName, jint uid, jintArray gids, jlong expiryTime,
    jlong maxRenewableTimeSec, jboolean isExternal, jboolean canUserImpersonate, jobject errobj) {
  return BytesOrError<TicketAndKey>(env, errobj, [&](TicketAndKey* made) {
    if (gids == nullptr) return EINVAL;
    const TicketTerms terms = ReadTerms(env, userName, uid, gids, expiryTime, maxRenewableTimeSec,
                                        isExternal, canUserImpersonate);
    return Service().GenerateTicketAndKey(KeyType(keyType), terms, made);
  });
}

JNIEXPORT jbyteArray JNICALL
Java_com_vesk_security_JNISecurity_GenerateTicketAndKeyUsingServerKeyInternal(
    JNIEnv* env, jclass, jint keyType, jbyteArray key, jstring userName, jint uid, jintArray gids,
    jlong expiryTime, jlong maxRenewableTimeSec, jboolean isExternal, jobject errobj) {
  return BytesOrError<TicketAndKey>(env, errobj, [&](TicketAndKey* made) {
    const std::optional<std::string> serverKey = ReadBytes(env, key);
    if (!serverKey || gids == nullptr) return EINVAL;
    const TicketTerms terms = ReadTerms(env, userName, uid, gids, expiryTime, maxRenewableTimeSec,
                                        isExternal, /*canUserImpersonate=*/false);
    return Security::GenerateTicketAndKeyUsingServerKey(KeyType(keyType), *serverKey, terms, made);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_security_JNISecurity_RenewTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keyType, jbyteArray ticketAndKey, jlong expiryTime, jobject errobj) {
  return BytesOrError<TicketAndKey>(env, errobj, [&](TicketAndKey* renewed) {
    TicketAndKey old;
    if (int err = ReadTicketAndKey(env, ticketAndKey, &old)) return err;
    return Service().RenewTicketAndKey(KeyType(keyType), &old, expiryTime, renewed);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_security_JNISecurity_DecryptTicketInternal(
    JNIEnv* env, jclass, jbyteArray encryptedTicket, jobject errobj) {
  return BytesOrError<Ticket>(env, errobj, [&](Ticket* ticket) {
    const std::optional<std::string> sealed = ReadBytes(env, encryptedTicket);
    return sealed ? Service().DecryptTicketAwait(*sealed, ticket) : EINVAL;
  });
}

// ---- The tickets held. ----

JNIEXPORT jint JNICALL Java_com_vesk_security_JNISecurity_SetTicketAndKeyFileInternal(
    JNIEnv* env, jclass, jstring ticketFile) {
  return Guarded(env, [&] {
    const JavaString file(env, ticketFile);
    return file ? Service().SetTicketAndKeyFile(file.str()) : EINVAL;
  });
}

JNIEXPORT jint JNICALL
Java_com_vesk_security_JNISecurity_UseClusterTicketAsServerTicketInternal(JNIEnv* env, jclass) {
  Guarded(env, [] { Service().UseClusterTicketAsServerTicket(); });
  return 0;
}

JNIEXPORT jint JNICALL Java_com_vesk_security_JNISecurity_SetTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keyType, jstring clusterName, jbyteArray ticketAndKey) {
  return Guarded(env, [&] {
    TicketAndKey ticket;
    if (int err = ReadTicketAndKey(env, ticketAndKey, &ticket)) return err;
    const JavaString cluster(env, clusterName);
    return cluster ? Service().SetTicketAndKey(KeyType(keyType), cluster, &ticket) : EINVAL;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_security_JNISecurity_GetTicketAndKeyForClusterInternal(
    JNIEnv* env, jclass, jint keyType, jstring clusterName, jobject errobj) {
  return BytesOrError<TicketAndKey>(env, errobj, [&](TicketAndKey* held) {
    const JavaString cluster(env, clusterName);
    return cluster ? Service().GetTicketAndKeyForCluster(KeyType(keyType), cluster, held) : EINVAL;
  });
}

JNIEXPORT jstring JNICALL
Java_com_vesk_security_JNISecurity_GetUserTicketAndKeyFileLocation(JNIEnv* env, jclass) {
  return Guarded(env, [&] {
    const std::string location = Service().GetUserTicketAndKeyFileLocation();
    return location.size() < PATH_MAX ? NewString(env, location).release() : nullptr;
  });
}

// ---- The blacklist. These return before the RPC thread has made the change. ----

JNIEXPORT void JNICALL Java_com_vesk_security_JNISecurity_BlacklistAndCloseConnections(
    JNIEnv* env, jclass, jintArray uids, jlongArray blacklistTimes, jboolean reinitBlacklist) {
  Guarded(env, [&] {
    const std::vector<uint32_t> users = ReadBlacklistUids(env, uids);
    const std::vector<uint64_t> times = ReadLongs(env, blacklistTimes);
    CheckArgument(env, !times.empty(), kBlacklistNative, "No blacklisting times specified.");
    CheckArgument(env, times.size() == users.size(), kBlacklistNative,
                  "Number of user ids does not equal number of blacklist times passed");
    RpcBinding::BlacklistUsersAndCloseConnections(users, times, reinitBlacklist);
  });
}

JNIEXPORT void JNICALL Java_com_vesk_security_JNISecurity_RemoveFromBlacklist(JNIEnv* env, jclass,
                                                                              jintArray uids) {
  Guarded(env, [&] { RpcBinding::RemoveFromBlacklist(ReadBlacklistUids(env, uids)); });
}

}  // extern "C"
}  // namespace vesk::fs::jni
