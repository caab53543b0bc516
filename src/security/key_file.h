// The records of ticket and key files: Base64 of a blob that is sealed with the file key.
//
// The file key is a setting, 64 hexadecimal digits in conf/filekey under the installation root.
// It is read at each use; without it the functions here give ENOKEY. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::fs {

int GetEncodedLengthForKeyFileData(int dataLength);
// An estimate from the length and the padding; negative for a text too short to be a record.
int GetDecodedLengthForKeyFileData(std::string_view text);

[[nodiscard]] int EncodeDataForWritingToKeyFile(std::string_view data, std::string* text);
// EINVAL when the record does not verify.
[[nodiscard]] int DecodeDataFromKeyFile(std::string_view text, std::string* data);

// The same into the caller's buffer; ENOSPC when it is shorter than the length given above.
[[nodiscard]] int EncodeDataForWritingToKeyFile(std::string_view data, uint8_t* outBuf,
                                                int outBufLen, int* encodedLength);
[[nodiscard]] int DecodeDataFromKeyFile(std::string_view text, uint8_t* outBuf, int outBufLen,
                                        int* decodedLength);

}  // namespace vesk::fs
