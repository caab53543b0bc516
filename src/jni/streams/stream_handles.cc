/*
 * Checks Java producer and consumer handles for the natives, chooses the words of their refusals
 * and closes the objects behind them. A close has two steps: a short call on the handle finds out
 * whether this thread is inside one of the object's callbacks, then the close runs here or on a
 * thread of its own. The second step looks the handle up afresh, since another close may come
 * between, and stops if the handle cannot be ended.
 */
#include "jni/streams/stream_handles.h"

#include <cerrno>
#include <string_view>

#include "base/thread.h"
#include "client/settings.h"
#include "jni/streams/listener_java.h"
#include "stream/listener.h"
#include "stream/producer.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// Runs `close` on a thread of its own, attached to the Java VM while it runs.
template <typename Close>
void CloseLater(jlong handle, const char* what, Close close) {
  const int err = StartDetachedThread("vesk-jclose", [handle, close] {
    JavaVM* const jvm = Settings().jvm;
    JNIEnv* env = nullptr;
    if (jvm != nullptr &&
        jvm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
      env = nullptr;
    }
    // Reached even with no VM or after a failed attach, then with a null env, which also skips the
    // detach.
    close(env, handle);
    if (env != nullptr) jvm->DetachCurrentThread();
  });
  if (err != 0)
    TRACE(StreamsClient, Err, "Close of a %s from its callback: no thread, error %d", what, err);
}

void CloseConsumerNow(JNIEnv* env, jlong handle) {
  const JavaConsumerHandle listener(handle, "CloseListener");
  if (!listener) return;
  // Close runs only once the handle is ended; an error here leaves the listener open.
  if (listener->EndHandle(AddressOf(handle), kJavaConsumerKind) != 0) return;
  const OnJavaCallersThread callersThread;
  (void)listener->Close(env);
}

void CloseProducerNow(JNIEnv* env, jlong handle) {
  TovrinProducer* producer = nullptr;
  TovrinProducer::HandleClose close;
  {
    // This call keeps the producer in place while Begin runs and ends with the block: Finish must
    // come after it, as a close waits for natives still under way.
    const JavaHandle<TovrinProducer> checked(handle, kJavaProducerKind, "CloseProducer");
    if (!checked) return;
    producer = checked.get();
    if (const int err = close.Begin(AddressOf(handle), kJavaProducerKind)) {
      TRACE(StreamsClient, Err, "CloseProducer: the Java producer handle is being closed (%d)",
            err);
      return;
    }
  }
  (void)close.Finish(producer, env);
}

}  // namespace

const char* StreamRefusalWords(const HandleKind& kind, const char* native, RefusalReason why) {
  const std::string_view name(native);
  // Kinds are told apart by address, which works across source files because an inline constexpr
  // variable is one object in the whole program.
  if (&kind == &kJavaProducerKind) {
    // A zero producer only: the natives never told a closed one from a live one.
    if (why != RefusalReason::kNull) return nullptr;
    if (name == "Send") return "----- jni Send failed: null clntPtr -----";
    if (name == "Flush") return "---- jni Flush: null clntPtr -----";
    if (name == "GetTopicInfo") return "----- jni GetTopicInfo: null clntPtr -----";
    if (name == "GetDefaultClusterPath")
      return "----- jni GetDefaultClusterPath: null clntPtr -----";
    return nullptr;
  }
  for (const char* passed : {"Poll", "Wakeup"}) {
    if (name == passed) return "Listener passed is invalid";
  }
  for (const char* client : {"GetTopicInfo", "GetTopicsFromStream", "Pause", "Resume"}) {
    if (name == client) return "Client cannot be null";
  }
  return name == "CloseListener" ? nullptr : "Listener pointer is invalid";
}

JavaConsumerHandle::JavaConsumerHandle(jlong handle, const char* native) {
  call_.emplace(AddressOf(handle), kJavaConsumerKind);
  if (!*call_) {
    (void)Refused(*call_, native);
    return;
  }
  // Set only past the refusal, so a null listener_ marks a refused handle, while call_ stays to
  // answer error().
  listener_ = FromHandle<ListenerImpl>(handle);
  listener_->EnterCall();
}

// The reset is written out because members are destroyed after this body: without it, the
// registry's call would end after LeaveCall.
JavaConsumerHandle::~JavaConsumerHandle() {
  call_.reset();
  if (listener_ != nullptr) listener_->LeaveCall();
}

void CloseJavaConsumer(JNIEnv* env, jlong handle) {
  bool fromCallback = false;
  {
    const JavaConsumerHandle listener(handle, "CloseListener");
    if (!listener) return;
    fromCallback = ListenerImpl::RebalanceCallbackScope::OnThisThread(listener.get());
  }
  if (fromCallback) return CloseLater(handle, "consumer", CloseConsumerNow);
  CloseConsumerNow(env, handle);
}

void CloseJavaProducer(JNIEnv* env, jlong handle) {
  // A close from inside another of its natives, such as Send, would wait for that one too. Asked
  // before this native's own call on the handle begins, which would answer yes.
  const bool insideANative = HandleCall::OnThisThread(AddressOf(handle));
  bool fromCallback = false;
  {
    const JavaHandle<TovrinProducer> producer(handle, kJavaProducerKind, "CloseProducer");
    if (!producer) return;
    fromCallback = insideANative || TovrinProducer::CallingBack::OnThisThread(producer.get());
  }
  // The block above has ended this native's own call, so the close does not wait for itself.
  if (fromCallback) return CloseLater(handle, "producer", CloseProducerNow);
  CloseProducerNow(env, handle);
}

}  // namespace vesk::fs::jni
