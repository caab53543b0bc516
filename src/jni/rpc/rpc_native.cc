// The natives of RpcNative: the RPC transport for Java programs that call and that serve.

#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "base/byte_reader.h"
#include "base/errors.h"
#include "base/mutex.h"
#include "base/no_destructor.h"
#include "base/server_address.h"
#include "jni/support/arrays.h"
#include "jni/support/fields_info.h"
#include "jni/support/guarded.h"
#include "jni/support/handles.h"
#include "jni/support/strings.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_program.h"
#include "rpc/rpc_thr.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

constexpr int kExitWithoutJvm = 1;
constexpr int kExitUnattached = 2;

using BindingHandle = JavaHandle<RpcBinding>;

// The call that Java is serving: one handed out by waitForRequest, until its reply or refusal.
inline constexpr HandleKind kCallHandle{"call context"};

// The binding that each call Java serves came in on, which its reply must name.
class ServedCalls {
 public:
  // The binding, too, becomes Java's to ask about, once for all the calls that come in on it.
  void Add(const RpcCallContext* context, const RpcBinding* binding) {
    if (!HandleCall(binding, kBindingHandle)) EnterHandle(binding, kBindingHandle);
    MutexLock lock(mutex_);
    bindings_[context] = binding;
    EnterHandle(context, kCallHandle);
  }

  // Takes the call back for its answer: the context, or null, traced with the native's name.
  RpcCallContext* Take(jlong binding, jlong context, const char* native) {
    const auto* const address = FromHandle<const RpcCallContext>(context);
    {
      const JavaHandle<RpcCallContext> call(context, kCallHandle, native);
      if (!call) return nullptr;
      MutexLock lock(mutex_);
      const auto found = bindings_.find(address);
      if (found == bindings_.end() || found->second != FromHandle<const RpcBinding>(binding)) {
        TRACE(JniCommon, Err, "%s: the binding handle is not the one the call came in on", native);
        return nullptr;
      }
    }
    if (CloseHandle(address, kCallHandle) != 0) {
      TRACE(JniCommon, Err, "%s: the call context handle is being answered", native);
      return nullptr;
    }
    MutexLock lock(mutex_);
    bindings_.erase(address);
    return FromHandle<RpcCallContext>(context);
  }

 private:
  Mutex mutex_;
  std::unordered_map<const RpcCallContext*, const RpcBinding*> bindings_ GUARDED_BY(mutex_);
};

ServedCalls& servedCalls() {
  static NoDestructor<ServedCalls> calls;
  return *calls;
}

// ---- Calling. ----

jlong CreateBinding(JNIEnv* env, std::span<const uint32_t> ips, jint port,
                    std::optional<uint16_t> listenPort, jstring clusterName, jint keyType) {
  if (CreateRefused("CreateBinding") != 0 || ips.empty()) return 0;
  // A binding to the same peer is the same object: each create is one more open of it.
  return HandOut(RpcBinding::GetBindingTo(ips, port,
                                          {.clusterName = JavaString(env, clusterName).c_str(),
                                           .keyType = static_cast<ServerKeyType>(keyType),
                                           .listenPort = listenPort}),
                 kBindingHandle);
}

JavaVM* JavaVmOf(JNIEnv* env) {
  JavaVM* jvm = nullptr;
  if (const jint err = env->GetJavaVM(&jvm)) {
    fprintf(stderr, "****Cannot retrieve JVM, error %d\n", err);
    exit(kExitWithoutJvm);
  }
  return jvm;
}

// The RPC thread joins the VM with the first reply, and stays.
JNIEnv* RpcThreadEnv(JavaVM* jvm) {
  thread_local void* rpcEnv = nullptr;
  if (const jint err = rpcEnv == nullptr ? jvm->AttachCurrentThread(&rpcEnv, nullptr) : JNI_OK) {
    fprintf(stderr, "****Cannot attach thread to JVM, error %d\n", err);
    exit(kExitUnattached);
  }
  return static_cast<JNIEnv*>(rpcEnv);
}

// Runs on the RPC thread. A global reference to a copy of the reply; null if that is empty or Java
// has no room for it.
jobject AllocateAndSetJByteArray(JavaVM* jvm, ByteSpan reply) {
  if (reply.empty()) return nullptr;
  JNIEnv* env = RpcThreadEnv(jvm);
  jobject array =
      Guarded(env, [&] { return env->NewGlobalRef(NewByteArray(env, AsStringView(reply)).get()); });
  env->ExceptionClear();  // This thread never returns to Java.
  return array;
}

void ThrowIfTicketError(JNIEnv* env, int err, const RpcBinding& binding) {
  if (err != kErrInvalidTicket && err != kErrNoTicket) return;
  std::string text = err == kErrNoTicket ? "You do not have a ticket to communicate with "
                                         : "Unable to communicate with ";
  text += FormatServerAddress(binding.GetPeer());
  text += ". Retry after obtaining a new ticket using vesklogin";
  ThrowInJava(env, "com/vesk/security/VeskSecurityException", text.c_str());
}

LocalRef<jbyteArray> SendRequest(JNIEnv* env, RpcBinding* binding, uint16_t progId, uint16_t procId,
                                 std::string_view request) {
  JavaVM* const jvm = JavaVmOf(env);
  jobject shared = nullptr;
  const int err = RpcThr::SendJavaRequest(
      binding, progId, procId, AsBytes(request),
      [&](ByteSpan reply) { shared = AllocateAndSetJByteArray(jvm, reply); });
  LocalRef reply(env, static_cast<jbyteArray>(env->NewLocalRef(shared)));
  env->DeleteGlobalRef(shared);
  if (err == 0) return reply;
  ThrowIfTicketError(env, err, *binding);
  return {};
}

// ---- Serving. ----

struct CallContextFieldsInfo : FieldsInfo<CallContextFieldsInfo> {
  Field<jlong> binding{this, "binding"};
  Field<jlong> context{this, "context"};
  Field<jlong> peerIpPort{this, "peerIpPort"};
  Field<jint> programId{this, "programId"};
  Field<jint> procedureId{this, "procedureId"};
  Field<jint> bindingEpoch{this, "bindingEpoch"};
  Field<jboolean> allowsImpersonation{this, "allowsImpersonation"};
  Field<jboolean> isCrossClusterCall{this, "isCrossClusterCall"};
  Field<jbyteArray> credsArray{this, "credsArray"};
  Field<jboolean> isLocal{this, "isLocal"};
};

void Describe(JNIEnv* env, const IncomingCall& call, const CallContextFieldsInfo& ids,
              jobject context) {
  const RpcCallContext& ctx = *call.context;
  ids.binding.Set(env, context, ToHandle(call.binding));
  servedCalls().Add(call.context, call.binding);
  ids.context.Set(env, context, ToHandle(call.context));
  ids.peerIpPort.Set(env, context, static_cast<jlong>(call.binding->GetPeer()));
  ids.programId.Set(env, context, call.programId);
  ids.procedureId.Set(env, context, call.procedureId);
  ids.bindingEpoch.Set(env, context, static_cast<jint>(ctx.bindingEpoch));
  ids.allowsImpersonation.Set(env, context, ctx.allowImpersonation);
  ids.isCrossClusterCall.Set(env, context, ctx.keyType == ClusterKey);
  ids.isLocal.Set(env, context, call.binding->IsInProcess());
  ids.credsArray.Set(env, context, ctx.validCreds ? NewByteArray(env, ctx.creds).get() : nullptr);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_RpcNative_init(JNIEnv* env, jclass, jint port,
                                                           jstring clusterName) {
  return Guarded(env,
                 [&] { return RpcThr::Initialize(port, JavaString(env, clusterName).c_str()); });
}

JNIEXPORT jint JNICALL Java_com_vesk_fs_jni_RpcNative_initAndExport(JNIEnv* env, jclass, jint port,
                                                                    jstring clusterName,
                                                                    jintArray programIds) {
  return Guarded(env, [&] {
    const std::vector<uint32_t> ids = ReadInts(env, programIds);
    return RpcThr::Initialize(port, JavaString(env, clusterName).c_str(), /*numThreads=*/0,
                              std::vector<int>(ids.begin(), ids.end()));
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_RpcNative_registerProgramId(JNIEnv* env, jclass,
                                                                        jint programId) {
  Guarded(env, [&] {
    auto program = std::make_unique<RpcProgram>(programId);
    if (RpcThr::ExportProgram(program.get())) std::ignore = program.release();
  });
}

JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_RpcNative_createBindingFor(JNIEnv* env, jclass,
                                                                        jint ipaddr, jint port,
                                                                        jstring clusterName,
                                                                        jint keyType) {
  return Guarded(env, [&] {
    const uint32_t ips[] = {static_cast<uint32_t>(ipaddr)};
    return CreateBinding(env, ips, port, std::nullopt, clusterName, keyType);
  });
}

JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_RpcNative_createBindingForIps(
    JNIEnv* env, jclass, jintArray ipaddrs, jint port, jstring clusterName, jint keyType) {
  return Guarded(env, [&] {
    return CreateBinding(env, ReadInts(env, ipaddrs), port, std::nullopt, clusterName, keyType);
  });
}

JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_RpcNative_createBindingForIpsWithSrcPort(
    JNIEnv* env, jclass, jintArray ipaddrs, jint port, jint srcPort, jstring clusterName,
    jint keyType) {
  return Guarded(env, [&] {
    return CreateBinding(env, ReadInts(env, ipaddrs), port, srcPort, clusterName, keyType);
  });
}

JNIEXPORT jlong JNICALL Java_com_vesk_fs_jni_RpcNative_getIpPortFromBinding(JNIEnv* env, jclass,
                                                                            jlong binding) {
  return Guarded(env, [&]() -> jlong {
    const BindingHandle held(binding, kBindingHandle, "getIpPortFromBinding");
    return held ? static_cast<jlong>(held->GetPeer()) : 0;
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_RpcNative_doNotTimeout(JNIEnv* env, jclass,
                                                                   jlong binding) {
  Guarded(env, [&] {
    const BindingHandle held(binding, kBindingHandle, "doNotTimeout");
    if (held) held->doNotTimeout_ = true;
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_RpcNative_setAllowImpersonation(JNIEnv* env, jclass,
                                                                            jlong binding) {
  Guarded(env, [&] {
    const BindingHandle held(binding, kBindingHandle, "setAllowImpersonation");
    if (held) held->allowImpersonation_ = true;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_RpcNative_sendRequest(JNIEnv* env, jclass,
                                                                        jlong binding, jint progId,
                                                                        jint procId,
                                                                        jbyteArray req) {
  return Guarded(env, [&]() -> jbyteArray {
    const BindingHandle held(binding, kBindingHandle, "sendRequest");
    const std::optional<std::string> request = ReadBytes(env, req);
    if (!held || !request) return nullptr;
    return SendRequest(env, held.get(), progId, procId, *request).release();
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_fs_jni_RpcNative_waitForRequest(JNIEnv* env, jclass,
                                                                           jobject context) {
  return Guarded(env, [&]() -> jbyteArray {
    if (context == nullptr) return nullptr;
    const auto& ids = CallContextFieldsInfo::Of(env, context);
    const IncomingCall call = RpcThr::JavaFetchNewCall();
    Describe(env, call, ids, context);
    return NewByteArray(env, AsStringView(call.message)).release();
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_RpcNative_sendReply(JNIEnv* env, jclass, jlong binding,
                                                                jlong context, jbyteArray reply) {
  Guarded(env, [&] {
    std::optional<std::string> bytes = ReadBytes(env, reply);
    if (!bytes) return;
    RpcCallContext* const call = servedCalls().Take(binding, context, "sendReply");
    if (call == nullptr) return;
    const iovec message[] = {{bytes->data(), bytes->size()}};
    RpcThr::SendReply(FromHandle<RpcBinding>(binding), call, nullptr, message);
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_RpcNative_rejectCall(JNIEnv* env, jclass, jlong binding,
                                                                 jlong context) {
  Guarded(env, [&] {
    if (RpcCallContext* const call = servedCalls().Take(binding, context, "rejectCall")) {
      RpcThr::RejectCall(FromHandle<RpcBinding>(binding), call);
    }
  });
}

JNIEXPORT void JNICALL Java_com_vesk_fs_jni_RpcNative_closeBinding(JNIEnv* env, jclass,
                                                                   jlong binding) {
  Guarded(env, [&] {
    // The binding is closed with its last open; the calls in it end first.
    bool last = false;
    const int err = CloseHandle(FromHandle<const void>(binding), kBindingHandle, [&] {
      last = true;
      return 0;
    });
    if (err != 0) {
      const BindingHandle refused(binding, kBindingHandle, "closeBinding");
      return;
    }
    if (last) RpcThr::CloseBinding(FromHandle<RpcBinding>(binding));
  });
}

}  // extern "C"
}  // namespace vesk::fs::jni
