#include "jni/common/init_params.h"

#include <array>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <variant>

#include "jni/support/fields_info.h"
#include "jni/support/strings.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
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

FieldIds FindFieldIds(JavaIds* javaClass) {
  FieldIds ids = {};
  for (size_t i = 0; i < ids.size() && javaClass->initSuccess(); ++i) {
    const auto& [name, member] = kJavaFields[i];
    const char* signature = std::visit([](auto typed) { return SignatureOf(typed); }, member);
    ids[i] = javaClass->FindField(name, signature, /*complaint=*/nullptr);
    if (ids[i] == nullptr) ReportMissingField(name);
  }
  return ids;
}

struct InitParamsFieldsInfo : FieldsInfo<InitParamsFieldsInfo> {
  FieldIds ids = FindFieldIds(this);
};

template <typename T>
void ReadField(JNIEnv* env, jobject object, jfieldID id, T* value) {
  if constexpr (std::is_same_v<T, bool>) {
    *value = env->GetBooleanField(object, id) != JNI_FALSE;
  } else if constexpr (std::is_integral_v<T>) {
    *value = env->GetIntField(object, id);
  } else {
    const LocalRef string(env, static_cast<jstring>(env->GetObjectField(object, id)));
    *value = string ? JavaString(env, string.get()).str() : T();
  }
}

}  // namespace

TulmClientInitParams ReadJavaInitParams(JNIEnv* env, jobject initObj) {
  Params params;
  if (initObj == nullptr) {
    TRACE(Client, Err,
          "TulmClientInitParams: Unable to get the TulmClientInitParams class from Java");
    return params;
  }
  const InitParamsFieldsInfo* info = InitParamsFieldsInfo::GetInfo(env, initObj);
  if (info == nullptr) {
    env->ExceptionClear();
    return params;
  }
  for (size_t i = 0; i < info->ids.size(); ++i) {
    std::visit([&](auto member) { ReadField(env, initObj, info->ids[i], &(params.*member)); },
               kJavaFields[i].member);
  }
  return params;
}

}  // namespace vesk::fs::jni
