// Takes the place of Crypto++'s own CpuId, which the dynamic linker finds only after this one.
//
// That one runs when Crypto++ is loaded. It guards the instruction with a SIGILL handler, and puts
// the host's handler back without its flags and mask, so that a Java VM, say, would crash in it.
// Every x86-64 processor has the instruction.

#if defined(__x86_64__)

#include <cpuid.h>
#include <cryptopp/cpu.h>

bool CryptoPP::CpuId(word32 func, word32 subfunc, word32 output[4]) {
  __cpuid_count(func, subfunc, output[0], output[1], output[2], output[3]);
  return true;
}

#endif
