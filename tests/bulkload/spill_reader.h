// The tests' own reading of spill files, written from the format alone: it shares no code with the
// writer but the hash.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "base/byte_reader.h"
#include "base/guid.h"
#include "bulkload/spill.h"
#include "bulkload/spill_writer.h"
#include "dbserver_schema.pb.h"

namespace vesk::fs::test {

inline uint32_t Fixed32At(const std::string& bytes, size_t at) {
  return LoadLe<uint32_t>(bytes.data() + at);
}

// The entries of one block, by the block's own restart count.
inline std::vector<std::pair<std::string, std::string>> ParseBlock(const std::string& block) {
  std::vector<std::pair<std::string, std::string>> entries;
  const uint32_t restarts = Fixed32At(block, block.size() - 4);
  const size_t end = block.size() - 4 * (restarts + 1);
  std::string key;
  for (size_t at = 0; at < end;) {
    auto varint = [&] {
      uint32_t value = 0;
      for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<uint8_t>(block[at++]);
        value |= uint32_t{byte & 0x7fu} << shift;
        if (!(byte & 0x80)) return value;
      }
    };
    const uint32_t shared = varint();
    const uint32_t nonShared = varint();
    const uint32_t valueLength = varint();
    key = key.substr(0, shared) + block.substr(at, nonShared);
    at += nonShared;
    entries.emplace_back(key, block.substr(at, valueLength));
    at += valueLength;
  }
  return entries;
}

// A spill file as the tests see it: what was written where.
struct SpillImage {
  std::map<uint64_t, std::string> writes;  // By offset; the test's writes never overlap.

  std::string Read(uint64_t offset, size_t length) const {
    std::string bytes(length, '\0');
    auto it = writes.upper_bound(offset);
    if (it != writes.begin()) --it;
    for (; it != writes.end() && it->first < offset + length; ++it) {
      const auto& [at, data] = *it;
      const uint64_t from = std::max(at, offset);
      const uint64_t to = std::min(at + data.size(), offset + length);
      if (from < to) bytes.replace(from - offset, to - from, data, from - at, to - from);
    }
    return bytes;
  }
  // Whether any byte of the range was written.
  bool Touched(uint64_t offset, uint64_t length) const {
    for (const auto& [at, data] : writes) {
      if (at < offset + length && offset < at + data.size()) return true;
    }
    return false;
  }
};

// Runs a writer to its end, copying each region into `image`. Returns the regions, or the error.
struct WrittenRegion {
  uint64_t offset;
  uint32_t len;
  uint32_t padLen;
  bool canCompress;
  bool needFlush;
  bool writeDone;
};
inline int WriteAll(SpillWriter& writer, SpillImage* image, std::vector<WrittenRegion>* regions) {
  SpillWriteRegion region;
  do {
    if (int err = writer.GetNextWriteRegion(&region)) return err;
    regions->push_back({region.offset, region.len, region.padLen, region.canCompress,
                        region.needFlush, region.writeDone});
    if (region.len == 0) continue;
    std::string bytes;
    for (uint32_t i = 0; i < region.numIov; ++i) {
      bytes.append(static_cast<const char*>(region.iovs[i].iov_base), region.iovs[i].iov_len);
    }
    bytes.resize(region.len);
    image->writes[region.offset] = bytes;
  } while (!region.writeDone);
  return 0;
}

// Finds keys of a spill in its image through the stored entry, the index block and the data
// blocks, and asks the bloom of the final entry.
class SpillFileReader {
 public:
  SpillFileReader(const SpillImage& image, uint64_t base, const SpillMapEntry& finalEntry)
      : image_(image), final_(finalEntry) {
    header_ = image.Read(base, SpillHeader::kSize);
    const uint32_t keyIndexLength = Fixed32At(header_, 4);
    const uint32_t smeSize = Fixed32At(header_, 8) >> 8 & 0xffff;
    stored_.ParseFromString(image.Read(base + SpillHeader::kSize + keyIndexLength, smeSize));
    const std::string index = image.Read(stored_.keyidxoffset(), stored_.ldbidxlength());
    for (const auto& [separator, handle] : ParseBlock(index)) {
      index_.push_back({separator, Fixed32At(handle, 0), Fixed32At(handle, 4)});
    }
  }

  const SpillMapEntry& stored() const { return stored_; }
  const std::string& header() const { return header_; }
  size_t numBlocks() const { return index_.size(); }

  // The key entry of `key`, if the key index holds it.
  std::optional<std::string> Find(const std::string& key) const {
    for (const auto& block : index_) {
      if (key > block.separator) continue;
      const uint64_t at = stored_.keyidxoffset() + stored_.ldbidxlength() + block.offset;
      for (const auto& [found, value] : ParseBlock(image_.Read(at, block.size))) {
        if (found == key) return value;
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  // Asks a filter of the spill's probe count: the entry's, or a sorted bucket's whole one.
  bool BloomMayHold(const std::string& key) const { return BloomMayHold(key, final_.bloom()); }
  bool BloomMayHold(const std::string& key, const std::string& bloom) const {
    uint64_t h1;
    uint64_t h2;
    BloomFilter::Hash(key, &h1, &h2);
    const int probes = BloomFilter::ProbesFor(final_.bloombitsperkey());
    for (int i = 0; i < probes; ++i) {
      const uint64_t bit = (h1 + i * h2) % (bloom.size() * 8);
      if (!(static_cast<uint8_t>(bloom[bit / 8]) >> (bit % 8) & 1)) return false;
    }
    return true;
  }

 private:
  struct IndexEntry {
    std::string separator;
    uint32_t offset;
    uint32_t size;
  };

  const SpillImage& image_;
  const SpillMapEntry& final_;
  std::string header_;
  SpillMapEntry stored_;
  std::vector<IndexEntry> index_;
};

// Families by id, with their in-memory and compression settings.
class TestSchema : public TableSchemaBase {
 public:
  void Add(int id, bool inMemory = false, FileCompressionType compression = FCT_OFF) {
    SchemaFamily& family = families_[id];
    family.set_id(id);
    if (inMemory) family.set_inmemory(true);
    family.set_compression(compression);
  }
  const SchemaFamily* FindFamily(int familyId) override {
    auto it = families_.find(familyId);
    return it == families_.end() ? nullptr : &it->second;
  }
  bool ClientCompression() override { return clientCompression; }

  bool clientCompression = false;

 private:
  std::map<int, SchemaFamily> families_;
};

}  // namespace vesk::fs::test
