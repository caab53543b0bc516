/*
 * Turns data into base64 text sealed with a key from a local file, and back. Encoding encrypts
 * first and converts the blob to base64 afterwards; decoding reverses the two steps. The key is
 * read from the file again on each call, and ENOKEY is returned if that fails. The overloads for
 * raw buffers check the room, then go through those for strings.
 */
#include "security/key_file.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

#include <algorithm>

#include "base/byte_reader.h"
#include "base/errors.h"
#include "base/install_root.h"
#include "base/local_file.h"
#include "base/text.h"
#include "security/security.h"
#include "security/security_log.h"

namespace vesk::fs {
namespace {

// Passes the input through one of Crypto++'s encoders or decoders.
std::string Convert(CryptoPP::BufferedTransformation&& coder, std::string_view input) {
  // Ending the message flushes what the coder holds back, such as the last one or two bytes of an
  // incomplete base64 group.
  coder.PutMessageEnd(AsBytes(input).data(), input.size());
  std::string output(coder.MaxRetrievable(), '\0');
  coder.Get(reinterpret_cast<uint8_t*>(output.data()), output.size());
  return output;
}

int ReadFileKey(std::string* key) {
  constexpr size_t kDigits = 2 * Security::KeySizeInBytes;
  const std::string path = InstallPath("conf/filekey");
  std::string text;
  if (int err = ReadLocalFile(path, &text)) {
    SecurityLog(kSecurityFailure, "Failed to read the file key from %s, err %s (%u)\n",
                path.c_str(), SystemErrorText(err), err);
    return ENOKEY;
  }
  const std::vector<std::string_view> words = SplitWords(text, " \t\r\n");
  // The digits are checked here because the decoder would skip foreign characters and return a
  // shorter key.
  if (words.size() != 1 || words[0].size() != kDigits ||
      words[0].find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    SecurityLog(kSecurityFailure, "The file key in %s is not %zu hexadecimal digits\n",
                path.c_str(), kDigits);
    return ENOKEY;
  }
  *key = Convert(CryptoPP::HexDecoder(), words[0]);
  return 0;
}

// No terminating null is written, so the caller needs the length.
int CopyOut(const std::string& bytes, uint8_t* outBuf, int outBufLen, int* length) {
  if (outBufLen < std::ssize(bytes)) return ENOSPC;
  CopyBytes(bytes, outBuf);
  if (length) *length = static_cast<int>(bytes.size());
  return 0;
}

}  // namespace

int GetEncodedLengthForKeyFileData(int dataLength) {
  if (dataLength == 0) return 0;
  // Rounds up to groups of three bytes, each giving four characters: a blob of 31 bytes gives 33 /
  // 3 * 4 = 44. The sum is widened so that it cannot overflow an int.
  return static_cast<int>((int64_t{dataLength} + Security::EncryptionOverHeadBytes + 2) / 3 * 4);
}

int GetDecodedLengthForKeyFileData(std::string_view text) {
  // Each padding sign stands for a missing byte: 44 characters ending in "==" give 33 - 2 = 31
  // blob bytes.
  const int padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  return Security::GetDecryptedSize(static_cast<int>(text.size() / 4 * 3) - padding);
}

int EncodeDataForWritingToKeyFile(std::string_view data, std::string* text) {
  std::string fileKey, blob;
  if (int err = ReadFileKey(&fileKey)) return err;
  if (int err = Security::Encrypt(fileKey, data, &blob)) return err;
  *text = Convert(CryptoPP::Base64Encoder(nullptr, /*insertLineBreaks=*/false), blob);
  return 0;
}

int DecodeDataFromKeyFile(std::string_view text, std::string* data) {
  std::string fileKey;
  if (int err = ReadFileKey(&fileKey)) return err;
  const std::string blob = Convert(CryptoPP::Base64Decoder(), text);
  // The decoder skips foreign characters; a text of nothing else must not pass as an empty record.
  if (blob.empty() && !text.empty()) return EINVAL;
  // The tag is verified here, so altered text or another key gives EINVAL and leaves `data`
  // unchanged.
  return Security::Decrypt(fileKey, blob, data);
}

int EncodeDataForWritingToKeyFile(std::string_view data, uint8_t* outBuf, int outBufLen,
                                  int* encodedLength) {
  // Refuses a short buffer before the key file is read; CopyOut checks again with the real size.
  if (outBufLen < GetEncodedLengthForKeyFileData(static_cast<int>(data.size()))) return ENOSPC;
  std::string text;
  if (int err = EncodeDataForWritingToKeyFile(data, &text)) return err;
  return CopyOut(text, outBuf, outBufLen, encodedLength);
}

int DecodeDataFromKeyFile(std::string_view text, uint8_t* outBuf, int outBufLen,
                          int* decodedLength) {
  if (outBufLen < GetDecodedLengthForKeyFileData(text)) return ENOSPC;
  std::string data;
  if (int err = DecodeDataFromKeyFile(text, &data)) return err;
  return CopyOut(data, outBuf, outBufLen, decodedLength);
}

}  // namespace vesk::fs
