#pragma once

#include <jni.h>

#include "jni/support/fields_info.h"

namespace vesk::fs::jni {

// A Page: one block of a file, in a direct buffer over native memory.
struct PageFieldsInfo : FieldsInfo<PageFieldsInfo> {
  Field<jboolean> FID_isCompressed{this, "isCompressed"};
  Field<jobject> FID_bbuf{this, "bbuf", "Ljava/nio/ByteBuffer;"};
  Field<jint> FID_validStart{this, "validStart"};
  Field<jint> FID_validLen{this, "validLen"};
  Field<jlong> FID_pageId{this, "pageId"};
};

inline const PageFieldsInfo& GetPageFieldIDs(JNIEnv* env, jobject page) {
  return PageFieldsInfo::Of(env, page);
}

}  // namespace vesk::fs::jni
