// Security's sealing, hashing and randomness.

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/iov_cursor.h"
#include "security.pb.h"
#include "security/security.h"
#include "security/thread_security_info.h"

namespace vesk::fs {
namespace {

using Gcm = CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>;
using Tag = std::array<uint8_t, Security::TagSizeInBytes>;

// One side of a cipher: a caller's list, whose size is checked before any byte is taken.
class SizedCursor : public IovCursor {
 public:
  SizedCursor(const iovec* iov, int count)
      : IovCursor(VectorsOf(iov, count)), size_(TotalLength(VectorsOf(iov, count))) {}

  // Of the whole list.
  size_t size() const { return size_; }

 private:
  size_t size_;
};

// Runs `size` bytes through the cipher, straight from one list into the other.
void Transform(CryptoPP::AuthenticatedSymmetricCipher& cipher, KeyBytes key, const uint8_t* iv,
               IovCursor& in, IovCursor& out, size_t size) {
  // Crypto++ throws on a key of an unsupported length, so callers check the key size before they
  // get here.
  cipher.SetKeyWithIV(key.data(), key.size(), iv, Security::IVSizeInBytes);
  while (size > 0) {
    // Each step covers the longest run that is unbroken in both lists. With 30 bytes, input
    // entries of 10 and 20 and output entries of 15 and 15, the steps are 10, 5 and 15. The cipher
    // carries its state from one step to the next, so the split does not change the result.
    const size_t count = std::min({in.Contiguous(), out.Contiguous(), size});
    cipher.ProcessData(out.TakeChunk(count).data(), in.TakeChunk(count).data(), count);
    size -= count;
  }
}

// An iovec has no const form, hence the cast; input lists are only read. A negative length becomes
// 0 rather than a huge unsigned size, so a bad output length fails the callers' room check.
iovec OneEntry(const void* buffer, int64_t length) {
  return {const_cast<void*>(buffer), static_cast<size_t>(std::max<int64_t>(length, 0))};
}

int Succeed(size_t length, int* lengthOut) {
  if (lengthOut) *lengthOut = static_cast<int>(length);
  return 0;
}

}  // namespace

KeyBytes::KeyBytes(const Key& key) : bytes_(key.key()) {}

// A null key stands for the message's default instance, whose bytes then meet the same size check
// as those of any other key.
KeyBytes::KeyBytes(const Key* key) : KeyBytes(key ? *key : Key::default_instance()) {}

// The blob is the IV, then the ciphertext, then the tag. The checks come before the IV is drawn,
// so a refused call writes nothing and uses up no IV.
int Security::Encrypt(KeyBytes key, const iovec* inIov, int inIovLen, const iovec* outIov,
                      int outIovLen, int* encryptedLength) {
  SizedCursor in(inIov, inIovLen);
  SizedCursor out(outIov, outIovLen);
  // Empty input gives an empty blob, without IV or tag, and succeeds before the key is looked at.
  if (in.size() == 0) return Succeed(0, encryptedLength);
  if (key.size() != KeySizeInBytes || in.size() > kMaxPlainTextBytes) return EINVAL;
  const size_t blobSize = in.size() + EncryptionOverHeadBytes;
  if (out.size() < blobSize) return ENOSPC;
  // The first entry must hold the whole IV, even if the list is long enough in total. The room
  // check above has already ruled out a list without entries.
  if (outIov[0].iov_len < IVSizeInBytes) return EINVAL;

  // GCM loses its protection if an IV is used twice with the same key, so each blob needs a fresh
  // one.
  const Iv iv = ThreadSpecificSecurityInfo::Get().GetAndUpdateIV();
  out.CopyIn(iv);
  Gcm::Encryption cipher;
  Transform(cipher, key, iv.data(), in, out, in.size());
  Tag tag;
  cipher.TruncatedFinal(tag.data(), tag.size());
  out.CopyIn(tag);
  return Succeed(blobSize, encryptedLength);
}

int Security::Encrypt(KeyBytes key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                      int outBufLen, int* encryptedLength) {
  if (inBufLen < 0) return EINVAL;
  const iovec in = OneEntry(inBuf, inBufLen);
  const iovec out = OneEntry(outBuf, outBufLen);
  return Encrypt(key, &in, 1, &out, 1, encryptedLength);
}

int Security::Encrypt(KeyBytes key, std::string_view plainText, std::string* blob) {
  // Checked before the size is narrowed to int below.
  if (plainText.size() > kMaxPlainTextBytes) return EINVAL;
  std::string sealed(GetEncryptedSize(static_cast<int>(plainText.size())), '\0');
  const iovec in = OneEntry(plainText.data(), std::ssize(plainText));
  const iovec out = OneEntry(sealed.data(), std::ssize(sealed));
  // The blob is built in a local string, so the caller's string stays as it was on failure.
  if (int err = Encrypt(key, &in, 1, &out, 1, nullptr)) return err;
  *blob = std::move(sealed);
  return 0;
}

// Plain text is written to the output while the tag is still unchecked, so a caller may use the
// buffer only after a return of 0.
int Security::Decrypt(KeyBytes key, const iovec* inIov, int inIovLen, const iovec* outIov,
                      int outIovLen, int* decryptedLength) {
  SizedCursor in(inIov, inIovLen);
  SizedCursor out(outIov, outIovLen);
  if (in.size() == 0) return Succeed(0, decryptedLength);
  if (key.size() != KeySizeInBytes) return EINVAL;
  // The upper limit is there because the length is reported as an int.
  if (in.size() < EncryptionOverHeadBytes || in.size() > INT_MAX) return EINVAL;
  const size_t plainSize = in.size() - EncryptionOverHeadBytes;
  if (out.size() < plainSize) return ENOSPC;
  // Stricter than in Encrypt: the first entry must hold the IV and at least one byte after it.
  if (inIov[0].iov_len <= IVSizeInBytes) return EINVAL;

  Iv iv;
  in.CopyOut(iv);
  Gcm::Decryption cipher;
  Transform(cipher, key, iv.data(), in, out, plainSize);
  Tag tag;
  in.CopyOut(tag);
  if (!cipher.TruncatedVerify(tag.data(), tag.size())) return EINVAL;
  return Succeed(plainSize, decryptedLength);
}

int Security::Decrypt(KeyBytes key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                      int outBufLen, int* decryptedLength) {
  if (inBufLen < 0) return EINVAL;
  const iovec in = OneEntry(inBuf, inBufLen);
  const iovec out = OneEntry(outBuf, outBufLen);
  return Decrypt(key, &in, 1, &out, 1, decryptedLength);
}

int Security::Decrypt(KeyBytes key, std::string_view blob, std::string* plainText) {
  // A blob shorter than the overhead would give a negative size; it is held at 0 here, and Decrypt
  // then refuses the blob unless it is empty.
  std::string opened(std::max<int64_t>(std::ssize(blob) - EncryptionOverHeadBytes, 0), '\0');
  const iovec in = OneEntry(blob.data(), std::ssize(blob));
  const iovec out = OneEntry(opened.data(), std::ssize(opened));
  if (int err = Decrypt(key, &in, 1, &out, 1, nullptr)) return err;
  *plainText = std::move(opened);
  return 0;
}

// The output is exactly as long as the input, since neither IV nor tag is stored. The caller
// supplies an IV of IVSizeInBytes, must give the same one to LPDecrypt, and must not use it for
// other data under the same key. A wrong key or IV goes unnoticed and yields garbage with a return
// of 0.
int Security::LPEncrypt(KeyBytes key, const iovec* inIov, int inIovLen, const uint8_t* iv,
                        const iovec* outIov, int outIovLen) {
  SizedCursor in(inIov, inIovLen);
  SizedCursor out(outIov, outIovLen);
  if (in.size() == 0) return 0;
  if (key.size() != KeySizeInBytes) return EINVAL;
  if (out.size() < in.size()) return ENOSPC;
  Gcm::Encryption cipher;
  Transform(cipher, key, iv, in, out, in.size());
  return 0;
}

int Security::LPEncrypt(KeyBytes key, const uint8_t* inBuf, int inBufLen, const uint8_t* iv,
                        uint8_t* outBuf, int outBufLen) {
  if (inBufLen < 0) return EINVAL;
  const iovec in = OneEntry(inBuf, inBufLen);
  const iovec out = OneEntry(outBuf, outBufLen);
  return LPEncrypt(key, &in, 1, iv, &out, 1);
}

// Without a tag, the cipher is its own inverse.
int Security::LPDecrypt(KeyBytes key, const iovec* inIov, int inIovLen, const uint8_t* iv,
                        const iovec* outIov, int outIovLen) {
  // GCM XORs the data with a key stream, so a second pass with the same key and IV restores it.
  return LPEncrypt(key, inIov, inIovLen, iv, outIov, outIovLen);
}

int Security::LPDecrypt(KeyBytes key, const uint8_t* inBuf, int inBufLen, const uint8_t* iv,
                        uint8_t* outBuf, int outBufLen) {
  return LPEncrypt(key, inBuf, inBufLen, iv, outBuf, outBufLen);
}

// The result is 32 raw bytes, not hexadecimal text.
std::string Security::GetHash(std::string_view data) {
  std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
  CryptoPP::SHA256().CalculateDigest(reinterpret_cast<uint8_t*>(digest.data()),
                                     reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return digest;
}

uint64_t Security::GenerateRandomNumber() {
  uint64_t number;
  ThreadSpecificSecurityInfo::Get().GenerateBlock(&number, sizeof number);
  return number;
}

// A length of zero or less leaves the buffer untouched.
void Security::GenerateRandomBlock(uint8_t* buffer, int length) {
  if (length > 0) ThreadSpecificSecurityInfo::Get().GenerateBlock(buffer, length);
}

void Security::GenerateRandomKey(Key* key) {
  std::string* bytes = key->mutable_key();
  // The string is sized first because the random bytes are written straight into the message.
  bytes->resize(KeySizeInBytes);
  ThreadSpecificSecurityInfo::Get().GenerateBlock(bytes->data(), bytes->size());
}

}  // namespace vesk::fs
