// The handles of the Java streams classes: every native looks its handle up in the registry of
// handles before it touches the object (with jni/support/handles.h's JavaHandle, or the consumer's
// own below), so that a zero, closed or made-up handle is refused, and a close from one of the
// object's own callbacks is carried out once the callback has returned.
#pragma once

#include <jni.h>

#include <optional>

#include "base/handle_registry.h"
#include "jni/support/handles.h"
#include "jni/support/references.h"

namespace vesk::fs {
class ListenerImpl;
}

namespace vesk::fs::jni {

// A refusal of a Java producer or consumer starts with the natives' own words for it, such as
// "Listener pointer is invalid".
const char* StreamRefusalWords(const HandleKind& kind, const char* native, RefusalReason why);
inline constexpr HandleKind kJavaProducerKind{"Java producer", StreamRefusalWords};
inline constexpr HandleKind kJavaConsumerKind{"Java consumer", StreamRefusalWords};
inline constexpr HandleKind kTopicAdminKind{"topic admin"};

inline const void* AddressOf(jlong handle) {
  return reinterpret_cast<const void*>(handle);  // NOLINT(performance-no-int-to-ptr)
}

// One native's call on a Java consumer. The consumer counts it too, and only after the registry
// has let it go, so that the consumer, which waits for its calls before it is deleted, is never
// freed while the registry still knows its address.
class JavaConsumerHandle {
 public:
  JavaConsumerHandle(jlong handle, const char* native);
  ~JavaConsumerHandle();
  JavaConsumerHandle(const JavaConsumerHandle&) = delete;
  JavaConsumerHandle& operator=(const JavaConsumerHandle&) = delete;

  explicit operator bool() const { return listener_ != nullptr; }
  int error() const { return call_->error(); }
  ListenerImpl* get() const { return listener_; }
  ListenerImpl* operator->() const { return listener_; }

 private:
  ListenerImpl* listener_ = nullptr;
  std::optional<HandleCall> call_;
};

// Closes a Java consumer or producer. From one of the object's own callbacks, which the close
// would wait for, it is carried out on a thread of its own once the callback has returned; later
// calls on the handle are refused.
void CloseJavaConsumer(JNIEnv* env, jlong handle);
void CloseJavaProducer(JNIEnv* env, jlong handle);

}  // namespace vesk::fs::jni
