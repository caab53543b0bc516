// The field and method ids of one Java class, looked up once and kept for the life of the process:
//
//   struct PointFieldsInfo : FieldsInfo<PointFieldsInfo> {
//     Field<jint> x{this, "x"};
//     Field<jobject> next{this, "next", "Lcom/example/Point;"};
//     Method<void(jint)> moveBy{this, "moveBy", "(I)V"};
//   };
//
//   jint x = PointFieldsInfo::Of(env, point).x.Get(env, point);
//
// Thread-safe. No lock is held while the VM looks an id up, which may run Java code: threads that
// come first together each look the ids up, and one set is kept.
#pragma once

#include <jni.h>

#include <atomic>
#include <memory>
#include <type_traits>

#include "jni/support/references.h"

namespace vesk::fs::jni {

// What JNI calls a C++ type, and the functions that it has for it.
template <typename T>
struct JavaType {
  static_assert(std::is_convertible_v<T, jobject>);
  static constexpr const char* kSignature = std::is_same_v<T, jstring>      ? "Ljava/lang/String;"
                                            : std::is_same_v<T, jbyteArray> ? "[B"
                                            : std::is_same_v<T, jintArray>  ? "[I"
                                            : std::is_same_v<T, jlongArray> ? "[J"
                                                                            : nullptr;
  static constexpr auto kGet = &JNIEnv::GetObjectField;
  static constexpr auto kSet = &JNIEnv::SetObjectField;
  static constexpr auto kCall = &JNIEnv::CallObjectMethod;
  static LocalRef<T> Own(JNIEnv* env, jobject value) { return {env, static_cast<T>(value)}; }
};

#define VESK_JAVA_PRIMITIVE(type, Name, signature)                 \
  template <>                                                      \
  struct JavaType<type> {                                          \
    static constexpr const char* kSignature = signature;           \
    static constexpr auto kGet = &JNIEnv::Get##Name##Field;        \
    static constexpr auto kSet = &JNIEnv::Set##Name##Field;        \
    static constexpr auto kCall = &JNIEnv::Call##Name##Method;     \
    static type Own(JNIEnv* /*env*/, type value) { return value; } \
  }
VESK_JAVA_PRIMITIVE(jboolean, Boolean, "Z");
VESK_JAVA_PRIMITIVE(jbyte, Byte, "B");
VESK_JAVA_PRIMITIVE(jint, Int, "I");
VESK_JAVA_PRIMITIVE(jlong, Long, "J");
#undef VESK_JAVA_PRIMITIVE

// The class whose ids are being looked up. After the first that is missing no more are tried, and
// its `complaint`, unless null, is traced.
class JavaIds {
 public:
  // `javaClass` is null when it was not found.
  JavaIds(JNIEnv* env, jclass javaClass, const char* complaint);

  jfieldID FindField(const char* name, const char* signature, const char* complaint);
  jmethodID FindMethod(const char* name, const char* signature, const char* complaint);

  // A global reference, which also keeps the ids valid.
  jclass javaClass() const { return class_; }
  bool initSuccess() const { return initSuccess_; }

 protected:
  void ReleaseClass() { env_->DeleteGlobalRef(class_); }

 private:
  template <typename Id>
  Id Expect(Id found, const char* complaint);

  JNIEnv* const env_;  // Of the thread that builds the object, and only for that time.
  const jclass class_;
  bool initSuccess_ = true;
};

// An object is read as a LocalRef.
template <typename T>
class Field {
 public:
  Field(JavaIds* ids, const char* name, const char* signature, const char* complaint = nullptr)
      : id_(ids->FindField(name, signature, complaint)) {}
  Field(JavaIds* ids, const char* name) : Field(ids, name, JavaType<T>::kSignature) {
    static_assert(JavaType<T>::kSignature != nullptr, "The type does not tell the signature");
  }

  auto Get(JNIEnv* env, jobject object) const {
    return JavaType<T>::Own(env, (env->*JavaType<T>::kGet)(object, id_));
  }
  void Set(JNIEnv* env, jobject object, T value) const {
    (env->*JavaType<T>::kSet)(object, id_, value);
  }

  jfieldID id() const { return id_; }

 private:
  const jfieldID id_;
};

template <typename Signature>
class Method;

template <typename Result, typename... Args>
class Method<Result(Args...)> {
 public:
  Method(JavaIds* ids, const char* name, const char* signature, const char* complaint = nullptr)
      : id_(ids->FindMethod(name, signature, complaint)) {}

  // Unwinds when the method throws.
  auto Call(JNIEnv* env, jobject object, Args... args) const {
    if constexpr (std::is_void_v<Result>) {
      env->CallVoidMethod(object, id_, args...);
      UnwindIfJavaThrew(env);
    } else {
      const auto result = (env->*JavaType<Result>::kCall)(object, id_, args...);
      UnwindIfJavaThrew(env);
      return JavaType<Result>::Own(env, result);
    }
  }

  jmethodID id() const { return id_; }

 private:
  const jmethodID id_;
};

// The base of a set of ids. `Self` may declare the two constants anew; with a `kClassName` it finds
// its class by that name and not through an object.
template <typename Self>
class FieldsInfo : public JavaIds {
 public:
  // A class that lacks a member is given up for good, and quietly but for the trace. Otherwise each
  // call tries again and leaves Java's error pending.
  static constexpr bool kRemembersFailure = false;
  static constexpr const char* kNoClassComplaint = nullptr;

  using JavaIds::JavaIds;

  // Null when an id is missing. `object` is not null.
  static const Self* GetInfo(JNIEnv* env, jobject object) {
    return Get(env, [&] { return env->GetObjectClass(object); });
  }
  static const Self* GetInfo(JNIEnv* env) {
    return Get(env, [&] { return env->FindClass(Self::kClassName); });
  }

  // Unwinds when an id is missing.
  static const Self& Of(JNIEnv* env, jobject object) {
    const Self* info = GetInfo(env, object);
    if (info == nullptr) throw PendingJavaException();
    return *info;
  }

 private:
  template <typename FindClass>
  static const Self* Get(JNIEnv* env, FindClass findClass) {
    const Self* info = instance_.load(std::memory_order_acquire);
    if (info == nullptr) info = Build(env, LocalRef(env, findClass()).get());
    return info != nullptr && info->initSuccess() ? info : nullptr;
  }

  static const Self* Build(JNIEnv* env, jclass javaClass) {
    std::unique_ptr<Self> fresh(new Self{{env, javaClass, Self::kNoClassComplaint}});
    if (!fresh->initSuccess() && Self::kRemembersFailure) env->ExceptionClear();
    const Self* earlier = nullptr;
    const bool worthKeeping = fresh->initSuccess() || Self::kRemembersFailure;
    if (worthKeeping && instance_.compare_exchange_strong(earlier, fresh.get())) {
      return fresh.release();
    }
    fresh->ReleaseClass();
    return earlier;
  }

  static inline constinit std::atomic<const Self*> instance_ = nullptr;
};

}  // namespace vesk::fs::jni
