#pragma once

#include <jni.h>

#include <cstdint>
#include <span>
#include <string>

#include "client/fid.h"
#include "jni/support/references.h"
#include "location/host_port.h"

namespace vesk::fs::jni {

// "host:port"
std::string HostAndPort(const HostPort& server);

// A JNIBlockLocation: `len` bytes at `offset`, kept with `fid` on `hosts`. When the result is null,
// Java's error is pending and the native is to return.
LocalRef<> createJNIBlockLocation(JNIEnv* env, std::span<const HostPort> hosts,
                                  const HostPort& master, uint64_t offset, uint64_t len,
                                  const Fid& fid, uint64_t nDiskBlocks);

}  // namespace vesk::fs::jni
