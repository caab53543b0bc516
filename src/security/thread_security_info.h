#pragma once

#include <cryptopp/randpool.h>

#include <array>
#include <cstdint>

#include "security/security.h"

namespace vesk::fs {

using Iv = std::array<uint8_t, Security::IVSizeInBytes>;

// Counts bytes 0 to 12 up as one big-endian number; the last three stay as they are.
void AdvanceIv(Iv* iv);

// A thread's random pool and IV counter, which is why sealing needs no lock. Each thread starts
// from a random point of its own, and so does the child of a fork.
class ThreadSpecificSecurityInfo {
 public:
  // The calling thread's; made on first use and freed when the thread ends.
  static ThreadSpecificSecurityInfo& Get();

  void GenerateBlock(void* buffer, size_t size);
  Iv GetAndUpdateIV();

 private:
  ThreadSpecificSecurityInfo();

  CryptoPP::RandomPool rng_;
  Iv cachedIV_;
};

}  // namespace vesk::fs
