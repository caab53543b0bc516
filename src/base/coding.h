// The integer encodings of sorted-table blocks: little-endian fixed widths, and varints of seven
// bits a byte, lowest first.
#pragma once

#include <cstdint>
#include <string>

#include "base/byte_order.h"

namespace vesk::fs {

class FixedIOVWriter;

inline constexpr int kMaxVarint32Bytes = 5;

// Returns the end of what it wrote.
char* EncodeVarint32(char* destination, uint32_t value);

// Returns the end of the varint, or null when it runs past five bytes. The source must hold a whole
// varint; bytes from outside are read with ByteReader::ReadVarint instead.
const char* GetVarint32Ptr(const char* source, uint32_t* value);

inline void EncodeFixed16(char* bytes, uint16_t value) { StoreLe<uint16_t>(bytes, value); }
inline void EncodeFixed32(char* bytes, uint32_t value) { StoreLe<uint32_t>(bytes, value); }
inline uint32_t DecodeFixed32(const char* bytes) { return LoadLe<uint32_t>(bytes); }

void PutVarint32(FixedIOVWriter* writer, uint32_t value);
void PutFixed16(FixedIOVWriter* writer, uint16_t value);
void PutFixed32(FixedIOVWriter* writer, uint32_t value);
inline void PutFixed32(std::string* text, uint32_t value) { AppendLe<uint32_t>(text, value); }

}  // namespace vesk::fs
