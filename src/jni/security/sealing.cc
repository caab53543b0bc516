// The natives of JNISecurity for randomness, digests and sealing. A null array gives EINVAL, or
// else null.

#include <jni.h>

#include <cerrno>

#include "jni/security/error_holder.h"
#include "security/key_file.h"
#include "security/security.h"

namespace vesk::fs::jni {
namespace {

jbyteArray ConvertWithKey(JNIEnv* env, int (*convert)(KeyBytes, std::string_view, std::string*),
                          jbyteArray key, jbyteArray input, jobject errobj) {
  return BytesOrError<std::string>(env, errobj, [&](std::string* output) {
    const std::optional<std::string> keyBytes = ReadBytes(env, key);
    const std::optional<std::string> bytes = ReadBytes(env, input);
    return keyBytes && bytes ? convert(*keyBytes, *bytes, output) : EINVAL;
  });
}

jbyteArray Convert(JNIEnv* env, int (*convert)(std::string_view, std::string*), jbyteArray input,
                   jobject errobj) {
  return BytesOrError<std::string>(env, errobj, [&](std::string* output) {
    const std::optional<std::string> bytes = ReadBytes(env, input);
    return bytes ? convert(*bytes, output) : EINVAL;
  });
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vesk_security_JNISecurity_GenerateRandomNumber(JNIEnv* env,
                                                                                jclass) {
  return static_cast<jlong>(Guarded(env, Security::GenerateRandomNumber));
}

JNIEXPORT void JNICALL Java_com_vesk_security_JNISecurity_GenerateRandomBlock(JNIEnv* env, jclass,
                                                                              jbyteArray block) {
  Guarded(env, [&] {
    const jsize length = LengthOf(env, block);
    if (length == 0) return;
    std::vector<uint8_t> random(length);
    Security::GenerateRandomBlock(random.data(), length);
    env->SetByteArrayRegion(block, 0, length, reinterpret_cast<const jbyte*>(random.data()));
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_security_JNISecurity_GetHash(JNIEnv* env, jclass,
                                                                        jint /*hashType*/,
                                                                        jbyteArray data) {
  return Guarded(env, [&] {
    const std::optional<std::string> bytes = ReadBytes(env, data);
    return bytes ? NewByteArray(env, Security::GetHash(*bytes)).release() : nullptr;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_security_JNISecurity_Encrypt(JNIEnv* env, jclass,
                                                                        jbyteArray key,
                                                                        jbyteArray data,
                                                                        jobject errobj) {
  return ConvertWithKey(env, Security::Encrypt, key, data, errobj);
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_security_JNISecurity_Decrypt(JNIEnv* env, jclass,
                                                                        jbyteArray key,
                                                                        jbyteArray blob,
                                                                        jobject errobj) {
  return ConvertWithKey(env, Security::Decrypt, key, blob, errobj);
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_security_JNISecurity_EncodeDataForWritingToKeyFile(
    JNIEnv* env, jclass, jbyteArray data, jobject errobj) {
  return Convert(env, EncodeDataForWritingToKeyFile, data, errobj);
}

JNIEXPORT jbyteArray JNICALL Java_com_vesk_security_JNISecurity_DecodeDataFromKeyFile(
    JNIEnv* env, jclass, jbyteArray text, jobject errobj) {
  return Convert(env, DecodeDataFromKeyFile, text, errobj);
}

}  // extern "C"
}  // namespace vesk::fs::jni
