// The JNI handle types, for headers that pass them along without needing <jni.h>.
#pragma once

// NOLINTBEGIN(bugprone-reserved-identifier): the names are those of <jni.h>.
struct JNIEnv_;
struct JavaVM_;
class _jobject;
class _jstring;

using JNIEnv = JNIEnv_;
using JavaVM = JavaVM_;
using jobject = _jobject*;
using jstring = _jstring*;
// NOLINTEND(bugprone-reserved-identifier)
