/*
 * Builds the Java object that tells where a range of a file is kept. The two arrays and the
 * master's string are made first, and failure of any of them ends the call with a null result. The
 * arrays are then filled, where a string that fails costs only its own slot, and the constructor
 * is called last. The classes used here must have been cached by CacheAndRefClass beforehand.
 */
#include "jni/common/block_location.h"

#include "jni/common/classes.h"
#include "jni/support/strings.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

// The signature fixes the order of the arguments to New below: two string arrays, the master,
// offset and length as longs, the three parts of the fid as ints, and the disk blocks as a long.
constinit JavaConstructor veskblockLocationCtor(
    veskblockLocationClass, "([Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;JJIIIJ)V",
    "Could not find JNIBlockLocation constructor", JavaConstructor::kTrace);

// A string that cannot be made leaves its slot null.
void StoreHost(JNIEnv* env, jobjectArray array, jsize index, const std::string& text) {
  if (const auto string = TryNewString(env, text.c_str())) {
    env->SetObjectArrayElement(array, index, string.get());
  } else {
    TRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create host string %s", text);
  }
}

}  // namespace

std::string HostAndPort(const HostPort& server) {
  return server.hostname + ":" + std::to_string(server.port);
}

LocalRef<> createJNIBlockLocation(JNIEnv* env, std::span<const HostPort> hosts,
                                  const HostPort& master, uint64_t offset, uint64_t len,
                                  const Fid& fid, uint64_t nDiskBlocks) {
  TRACE(JniCommon, Debug, "createJNIBlockLocation: numHosts = %llu offset = %llu len = %llu",
        hosts.size(), offset, len);
  // Slot i of this array and of `hostnames` belongs to the same server, here with its port and
  // there without. No hosts give two empty arrays, and still an object.
  const auto names = stringClass.NewArray(env, hosts.size());
  if (!names) {
    TRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create hostname array");
    return {};
  }
  const auto hostnames = stringClass.NewArray(env, hosts.size());
  if (!hostnames) {
    TRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create hosts array");
    return {};
  }
  // Unlike a host's string, the master's is required.
  const LocalRef masterName(env, env->NewStringUTF(HostAndPort(master).c_str()));
  if (!masterName) {
    TRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create master string %s",
          HostAndPort(master));
    return {};
  }

  for (jsize i = 0; i < std::ssize(hosts); ++i) {
    const std::string name = HostAndPort(hosts[i]);
    StoreHost(env, names.get(), i, name);
    StoreHost(env, hostnames.get(), i, hosts[i].hostname);
    TRACE(
        JniCommon, Debug,
        "createJNIBlockLocation: Name/Host = %s, Host = %s, offset = %llu, len = %llu, Host# %lld",
        name, hosts[i].hostname, offset, len, i);
  }

  // FID_ARGS expands to three arguments, which fill the III of the signature.
  LocalRef<> location = veskblockLocationCtor.New(
      env, names.get(), hostnames.get(), masterName.get(), offset, len, FID_ARGS(fid), nDiskBlocks);
  if (location) {
    TRACE(JniCommon, Debug,
          "createJNIBlockLocation: new objected created, numHosts = %llu offset = %llu len = %llu",
          hosts.size(), offset, len);
  }
  return location;
}

}  // namespace vesk::fs::jni
