// Sealing and opening scattered pages, against Crypto++ on one flat buffer.

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>

#include <vector>

#include "base/byte_reader.h"
#include "base/check.h"
#include "security/security.h"
#include "support/bytes.h"
#include "support/compare.h"

using namespace vesk::fs;

namespace {

using Gcm = CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>;

// Times the same 64 KiB sealed and opened two ways over shared buffers, first scattered over 8 KiB
// pages, then flat. The sealing comparison must run first, because both openers authenticate the
// blob it leaves behind.
constexpr size_t kBytes = 64 << 10;
constexpr size_t kPageBytes = 8 << 10;
constexpr size_t kIv = Security::IVSizeInBytes;
constexpr size_t kTag = Security::TagSizeInBytes;

// The entries point into `bytes`, so the vector must outlive them and must not be resized; an
// empty vector gives no pages.
std::vector<iovec> Pages(std::vector<uint8_t>& bytes) {
  std::vector<iovec> pages;
  for (size_t at = 0; at < bytes.size(); at += kPageBytes) {
    // The minimum trims the last page: the blob's first eight pages hold 65536 bytes, and a ninth
    // holds the remaining kIv + kTag.
    pages.push_back({&bytes[at], std::min(kPageBytes, bytes.size() - at)});
  }
  return pages;
}

}  // namespace

int main() {
  const std::string key = test::RandomBytes(Security::KeySizeInBytes);
  std::vector<uint8_t> text(kBytes), blob(kIv + kBytes + kTag);
  const std::vector<iovec> textPages = Pages(text), blobPages = Pages(blob);
  uint8_t* const iv = &blob[0];
  // Starting the ciphertext after the IV shifts it by kIv, so its page boundaries don't line up
  // with those of the text.
  uint8_t* const cipherText = &blob[kIv];
  uint8_t* const tag = &blob[kIv + kBytes];

  const auto seal = [&] {
    VESK_CHECK(Security::Encrypt(key, textPages.data(), textPages.size(), blobPages.data(),
                                 blobPages.size(), nullptr) == 0);
  };
  const auto sealFlat = [&] {
    // A new cipher each round keeps key setup within the measured work.
    Gcm::Encryption cipher;
    cipher.SetKeyWithIV(AsBytes(key).data(), key.size(), iv, kIv);
    cipher.ProcessData(cipherText, text.data(), kBytes);
    cipher.TruncatedFinal(tag, kTag);
  };
  bench::Compare({"Sealing 64 KiB in pages, against one flat buffer", "B", 0.9},
                 bench::Repeating(kBytes, seal), bench::Repeating(kBytes, sealFlat));

  const auto open = [&] {
    VESK_CHECK(Security::Decrypt(key, blobPages.data(), blobPages.size(), textPages.data(),
                                 textPages.size(), nullptr) == 0);
  };
  const auto openFlat = [&] {
    Gcm::Decryption cipher;
    cipher.SetKeyWithIV(AsBytes(key).data(), key.size(), iv, kIv);
    cipher.ProcessData(text.data(), cipherText, kBytes);
    // The tag can be checked only after all ciphertext is processed, so `text` is already
    // overwritten by then.
    VESK_CHECK(cipher.TruncatedVerify(tag, kTag));
  };
  bench::Compare({"Opening 64 KiB in pages, against one flat buffer", "B", 0.9},
                 bench::Repeating(kBytes, open), bench::Repeating(kBytes, openFlat));
}
