#include <jni.h>

#include <array>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <variant>

#include "client/startup.h"
#include "cluster/init_params.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

using Params = TulmClientInitParams;

// A field of the Java class, and the member of the same name.
struct JavaField {
  const char* name;
  std::variant<bool Params::*, int Params::*, uint32_t Params::*, std::string Params::*,
               std::optional<std::string> Params::*>
      member;
};

constexpr JavaField kJavaFields[] = {
    {"allTrace", &Params::allTrace},
    {"aggregateWrites", &Params::aggregateWrites},
    {"dbPutBufSize", &Params::dbPutBufSize},
    {"dbPutThresholdMB", &Params::dbPutThresholdMB},
    {"dbPutThresholdSec", &Params::dbPutThresholdSec},
    {"disableLocalIO", &Params::disableLocalIO},
    {"memPoolSize", &Params::memPoolSize},
    {"numWriters", &Params::numWriters},
    {"tabletLruLimitKB", &Params::tabletLruLimitKB},
    {"readBuffering", &Params::readBuffering},
    {"hardMount", &Params::hardMount},
    {"setSeperateAuditPath", &Params::setSeperateAuditPath},
    {"rpcTimeout", &Params::rpcTimeout},
    {"connectTimeout", &Params::connectTimeout},
    {"slowOpsThreshold", &Params::slowOpsThreshold},
    {"spoofedGid", &Params::spoofedGid},
    {"spoofedGroup", &Params::spoofedGroup},
    {"spoofedUid", &Params::spoofedUid},
    {"spoofedUser", &Params::spoofedUser},
    {"blQueueSizeMB", &Params::blQueueSizeMB},
    {"blFlags", &Params::blFlags},
    {"numThreadPoolThreads", &Params::numThreadPoolThreads},
    {"maxThreadPoolQueueSize", &Params::maxThreadPoolQueueSize},
    {"maxThreadPoolBatchSize", &Params::maxThreadPoolBatchSize},
    {"highPriThreadPoolThreads", &Params::highPriThreadPoolThreads},
    {"idleFlusherEnabled", &Params::idleFlusherEnabled},
    {"idleFlusherTimeout", &Params::idleFlusherTimeout},
    {"resolveUserAtServer", &Params::resolveUserAtServer},
    {"flushUnaligned", &Params::flushUnaligned},
    {"bindRetries", &Params::bindRetries},
};
using FieldIds = std::array<jfieldID, std::size(kJavaFields)>;

template <typename T>
const char* SignatureOf(T Params::* /*member*/) {
  if constexpr (std::is_same_v<T, bool>) return "Z";
  return std::is_integral_v<T> ? "I" : "Ljava/lang/String;";
}

void ReportMissingField(std::string_view name) {
  const char* article = name == "allTrace" ? "the " : "";
  const char* gap = name == "setSeperateAuditPath" ? "" : " ";
  TRACE(Client, Err, "TulmClientInitParams: Unable to get %s%s%sfieldID from Java", article, name,
        gap);
}

bool FindFieldIds(JNIEnv* env, jclass javaClass, FieldIds* ids) {
  for (size_t i = 0; i < ids->size(); ++i) {
    const JavaField& field = kJavaFields[i];
    const char* signature =
        std::visit([](auto member) { return SignatureOf(member); }, field.member);
    (*ids)[i] = env->GetFieldID(javaClass, field.name, signature);
    if ((*ids)[i] == nullptr) {
      env->ExceptionClear();  // The caller goes on with the defaults.
      ReportMissingField(field.name);
      return false;
    }
  }
  return true;
}

std::optional<std::string> ReadString(JNIEnv* env, jobject object, jfieldID id) {
  auto* const javaText = static_cast<jstring>(env->GetObjectField(object, id));
  if (javaText == nullptr) return std::nullopt;
  std::string text(env->GetStringUTFLength(javaText), '\0');
  env->GetStringUTFRegion(javaText, 0, env->GetStringLength(javaText), text.data());
  env->DeleteLocalRef(javaText);
  return text;
}

template <typename T>
void ReadField(JNIEnv* env, jobject object, jfieldID id, T* value) {
  if constexpr (std::is_same_v<T, bool>) {
    *value = env->GetBooleanField(object, id) != JNI_FALSE;
  } else if constexpr (std::is_integral_v<T>) {
    *value = env->GetIntField(object, id);
  } else if constexpr (std::is_same_v<T, std::string>) {
    *value = ReadString(env, object, id).value_or("");
  } else {
    *value = ReadString(env, object, id);
  }
}

}  // namespace

TulmClientInitParams ReadJavaInitParams(JNIEnv* env, jobject initObj) {
  Params params;
  jclass javaClass = initObj != nullptr ? env->GetObjectClass(initObj) : nullptr;
  if (javaClass == nullptr) {
    TRACE(Client, Err,
          "TulmClientInitParams: Unable to get the TulmClientInitParams class from Java");
    return params;
  }
  FieldIds ids;
  if (FindFieldIds(env, javaClass, &ids)) {
    for (size_t i = 0; i < ids.size(); ++i) {
      std::visit([&](auto member) { ReadField(env, initObj, ids[i], &(params.*member)); },
                 kJavaFields[i].member);
    }
  }
  env->DeleteLocalRef(javaClass);
  return params;
}

}  // namespace vesk::fs
