// Rows written byte by byte, as a client encodes them, so that tests and benchmarks of tables
// need no encoder of the library's and pin the format itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbserver.pb.h"

namespace vesk::fs::test {

// `value` in `width` bytes, little-endian.
inline std::string Le(uint64_t value, size_t width) {
  std::string bytes(width, '\0');
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The check word of a row: its bytes taken as little-endian 32-bit words, XORed together.
inline uint32_t CheckWord(std::string_view bytes) {
  uint32_t word = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    word ^= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * (i % 4));
  }
  return word;
}

// One column of one family: the map token, the name, then its values newest first, the last one
// flagged, each as a binary of up to 255 bytes with its 8-byte time.
inline std::string Column(std::string_view name,
                          const std::vector<std::pair<int64_t, std::string>>& values) {
  std::string bytes = "\x84" + Le(name.size(), 2) + std::string(name);
  for (size_t i = 0; i < values.size(); ++i) {
    const bool last = i + 1 == values.size();
    bytes += static_cast<char>(last ? 0x90 : 0x10) + Le(values[i].first, 8) +
             Le(values[i].second.size(), 1) + values[i].second;
  }
  return bytes;
}

// One column with one value.
inline std::string Cell(std::string_view column, int64_t time, std::string_view value) {
  return Column(column, {{time, std::string(value)}});
}

// One row of a put: the key, then each family's token bytes.
struct PutRow {
  std::string key;
  std::vector<std::pair<int32_t, std::string>> families;
  bool isDelete = false;
  int64_t timestamp = 0;
};

// The rows of a put as a client sends them: descriptors in the message, bytes behind it, which
// this returns.
inline std::string AddRows(const std::vector<PutRow>& rows, PutRequest* request) {
  std::string data;
  for (const PutRow& row : rows) {
    CompressedRow* described = request->add_compressedrows();
    std::string bytes = row.key;
    for (const auto& [id, family] : row.families) {
      FamilyValueIndex* index = described->add_families();
      index->set_id(id);
      index->set_length(family.size());
      bytes += family;
    }
    described->set_compressedkeylength(row.key.size());
    described->set_keylength(row.key.size());
    described->set_payloadlength(bytes.size());
    described->set_crc(CheckWord(bytes));
    if (row.isDelete) described->set_isdelete(true);
    if (row.timestamp != 0) described->set_timestamp(row.timestamp);
    data += bytes;
  }
  return data;
}

}  // namespace vesk::fs::test
