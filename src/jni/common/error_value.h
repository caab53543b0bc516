// The object in which a native leaves its status for Java. Its class is whatever the caller passes,
// and needs only the fields that come to be written. A null object is ignored.
#pragma once

#include <jni.h>

#include <string>

#include "client/fid.h"

namespace vesk::fs {
class Inode;
}

namespace vesk::fs::jni {

// Writes the absolute value of `error` unless it is 0, the trail path of a link to another cluster,
// and the fid if there is one. Writes nothing while an exception is pending: Java gets that
// instead.
void FillErrorAndTrailPath(JNIEnv* env, int error, jobject errorValue,
                           const std::string& trailpath = {}, const Fid* f = nullptr);

// Writes the handle of an open file, or 0.
void SetErrorValFilePtr(JNIEnv* env, jobject errorValue, const Inode* inode);

}  // namespace vesk::fs::jni
