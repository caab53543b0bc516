/*
 * Writes a native's outcome into the fields of Java's error object. A null object means that
 * nothing is written.
 */
#include "jni/common/error_value.h"

#include <cstdlib>

#include "base/errors.h"
#include "jni/support/fields_info.h"
#include "jni/support/strings.h"

namespace vesk::fs::jni {
namespace {

// Each field has a type of its own, by which Write and WriteText select it.
struct ErrorVal : FieldsInfo<ErrorVal> {
  Field<jint> field{this, "error"};
};
struct ErrorValTrailPath : FieldsInfo<ErrorValTrailPath> {
  Field<jstring> field{this, "trailpath"};
};
struct ErrorValFidStr : FieldsInfo<ErrorValFidStr> {
  Field<jstring> field{this, "fid"};
};
struct ErrorValFilePtr : FieldsInfo<ErrorValFilePtr> {
  Field<jlong> field{this, "fileptr"};
};

template <typename Info, typename Value>
void Write(JNIEnv* env, jobject errorValue, Value value) {
  Info::Of(env, errorValue).field.Set(env, errorValue, value);
}

template <typename Info>
void WriteText(JNIEnv* env, jobject errorValue, const std::string& text) {
  // When the string cannot be made, the field keeps its old value.
  if (const auto string = TryNewString(env, text.c_str())) {
    Write<Info>(env, errorValue, string.get());
  }
}

}  // namespace

void FillErrorAndTrailPath(JNIEnv* env, int error, jobject errorValue, const std::string& trailpath,
                           const Fid* f) {
  // JNI allows few calls while an exception is pending, so that exception stands and the object is
  // left alone.
  if (errorValue == nullptr || env->ExceptionCheck()) return;
  // Callers pass errors of either sign: -22 is stored as 22. With 0 the field is not touched.
  if (error != 0) Write<ErrorVal>(env, errorValue, std::abs(error));
  if (error == kErrCrossClusterSymlink && !trailpath.empty()) {
    WriteText<ErrorValTrailPath>(env, errorValue, trailpath);
  }
  if (f != nullptr) WriteText<ErrorValFidStr>(env, errorValue, f->ToString());
}

void SetErrorValFilePtr(JNIEnv* env, jobject errorValue, const Inode* inode) {
  if (errorValue != nullptr) Write<ErrorValFilePtr>(env, errorValue, ToHandle(inode));
}

}  // namespace vesk::fs::jni
