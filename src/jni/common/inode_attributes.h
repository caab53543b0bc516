// InodeAttributes: an open file as Java knows it.
#pragma once

#include <jni.h>

#include <cstdint>

#include "client/inode.h"
#include "jni/support/references.h"

namespace vesk::fs {
class TulmClient;
}

namespace vesk::fs::jni {

// Hands the reference over to Java, as the new object's file handle, an open of `client`'s. When
// the object cannot be made the file is closed and Java's error is pending. Without an inode the
// result is simply null.
LocalRef<> createInodeAttr(JNIEnv* env, const TulmClient* client, InodeRef inode);

// Describes the file in an object that Java has made; takes no reference. Returns the file's size.
uint64_t GetInodeAttrFieldIDs(JNIEnv* env, jobject iattr, const Inode& inode);

}  // namespace vesk::fs::jni
