#include "security/thread_security_info.h"

#include <cryptopp/osrng.h>
#include <pthread.h>
#include <unistd.h>

#include "base/check.h"

namespace vesk::fs {
namespace {

constexpr int kIvCounterBytes = 13;
constexpr size_t kSeedBytes = 32;

// A thread key, since a thread_local object is gone by the time exit handlers flush their files.
pthread_key_t g_infoKey;

void FreeThreadSpecificSecurityInfo(void* info) {
  delete static_cast<ThreadSpecificSecurityInfo*>(info);
}

// A child that went on from its parent's state would repeat the parent's IVs and keys.
void ForgetInfoAfterFork() {
  FreeThreadSpecificSecurityInfo(pthread_getspecific(g_infoKey));
  pthread_setspecific(g_infoKey, nullptr);
}

bool InitThreadSpecificSecurityInfo() {
  return pthread_key_create(&g_infoKey, FreeThreadSpecificSecurityInfo) == 0 &&
         pthread_atfork(nullptr, nullptr, ForgetInfoAfterFork) == 0;
}

}  // namespace

void AdvanceIv(Iv* iv) {
  for (int i = kIvCounterBytes - 1; i >= 0; --i) {
    if (++(*iv)[i] != 0) break;
  }
}

ThreadSpecificSecurityInfo& ThreadSpecificSecurityInfo::Get() {
  static const bool initialized = InitThreadSpecificSecurityInfo();
  VESK_CHECK(initialized);
  auto* info = static_cast<ThreadSpecificSecurityInfo*>(pthread_getspecific(g_infoKey));
  if (!info) {
    info = new ThreadSpecificSecurityInfo;
    pthread_setspecific(g_infoKey, info);
  }
  return *info;
}

ThreadSpecificSecurityInfo::ThreadSpecificSecurityInfo() {
  // The system call comes first because it works in a process that is out of file descriptors.
  CryptoPP::SecByteBlock seed(kSeedBytes);
  if (getentropy(seed.data(), seed.size()) != 0) {
    CryptoPP::OS_GenerateRandomBlock(/*blocking=*/false, seed.data(), seed.size());
  }
  rng_.IncorporateEntropy(seed.data(), seed.size());
  GenerateBlock(cachedIV_.data(), cachedIV_.size());
}

void ThreadSpecificSecurityInfo::GenerateBlock(void* buffer, size_t size) {
  rng_.GenerateBlock(static_cast<uint8_t*>(buffer), size);
}

Iv ThreadSpecificSecurityInfo::GetAndUpdateIV() {
  const Iv iv = cachedIV_;
  AdvanceIv(&cachedIV_);
  return iv;
}

}  // namespace vesk::fs
