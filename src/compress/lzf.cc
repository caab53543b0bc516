// An LZF stream is a sequence of tokens:
//
//   000LLLLL <L + 1 bytes>        a run of literals
//   LLLDDDDD DDDDDDDD             L + 2 bytes that stood D + 1 bytes earlier (L from 1 to 6)
//   111DDDDD LLLLLLLL DDDDDDDD    the same for L + 9 bytes

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "base/string_printf.h"
#include "compress/codecs.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

using Bytes = BaseCompressor::Bytes;

constexpr size_t kMaxVectors = 2;
constexpr size_t kMaxLiterals = 32;
constexpr size_t kMinMatch = 3;
constexpr size_t kMaxMatch = 264;
constexpr size_t kLengthBias = 2;
constexpr size_t kLengthShift = 5;
constexpr size_t kLongLength = 7;   // In a control byte: another length byte follows.
constexpr size_t kLiteralTail = 2;  // No match covers the last bytes of the input.
constexpr size_t kWord = sizeof(uint64_t);

// Writes tokens for as long as they fit.
class TokenWriter {
 public:
  TokenWriter(Bytes in, std::span<uint8_t> out) : in_(in), out_(out) {}

  size_t size() const { return size_; }

  // The input from `from` up to `to`.
  [[nodiscard]] bool Literals(size_t from, size_t to) {
    while (from < to) {
      const size_t count = std::min(to - from, kMaxLiterals);
      if (room() <= count) return false;
      out_[size_++] = static_cast<uint8_t>(count - 1);
      std::memcpy(&out_[size_], &in_[from], count);
      size_ += count;
      from += count;
    }
    return true;
  }

  [[nodiscard]] bool Match(size_t distance, size_t length) {
    const size_t code = length - kLengthBias;
    const bool isLong = code >= kLongLength;
    if (room() < (isLong ? 3 : 2)) return false;
    out_[size_++] =
        static_cast<uint8_t>(std::min(code, kLongLength) << kLengthShift | (distance - 1) >> 8);
    if (isLong) out_[size_++] = static_cast<uint8_t>(code - kLongLength);
    out_[size_++] = static_cast<uint8_t>(distance - 1);
    return true;
  }

 private:
  size_t room() const { return out_.size() - size_; }

  Bytes in_;
  std::span<uint8_t> out_;
  size_t size_ = 0;
};

// The three bytes at `bytes` as a big-endian number. Reads a fourth.
uint32_t Trigram(const uint8_t* bytes) { return LoadBe<uint32_t>(bytes) >> 8; }

uint16_t& SlotOf(LZFScratchMem& scratch, uint32_t trigram) {
  return scratch.hashTable[((trigram >> 11) - trigram) % std::size(scratch.hashTable)];
}

// How many bytes agree, given that the first kMinMatch do.
size_t MatchLength(const uint8_t* earlier, const uint8_t* current, size_t most) {
  size_t length = kMinMatch;
  for (; length + kWord <= most; length += kWord) {
    const uint64_t difference =
        LoadLe<uint64_t>(earlier + length) ^ LoadLe<uint64_t>(current + length);
    if (difference != 0) return length + std::countr_zero(difference) / 8;
  }
  while (length < most && earlier[length] == current[length]) ++length;
  return length;
}

// Returns the length of the stream, or 0 when it does not fit. The input is at most a chunk, so
// every earlier position is within reach of a reference.
size_t CompressI(Bytes in, std::span<uint8_t> out, LZFScratchMem& scratch) {
  std::ranges::fill(scratch.hashTable, 0);
  TokenWriter writer(in, out);
  size_t pending = 0;  // The first byte that no token covers yet.
  for (size_t at = 0; at + kMinMatch + kLiteralTail <= in.size();) {
    const uint32_t trigram = Trigram(&in[at]);
    uint16_t& slot = SlotOf(scratch, trigram);
    const size_t earlier = slot;
    slot = static_cast<uint16_t>(at);
    if (earlier >= at || Trigram(&in[earlier]) != trigram) {
      ++at;
      continue;
    }
    const size_t length =
        MatchLength(&in[earlier], &in[at], std::min(kMaxMatch, in.size() - at - kLiteralTail));
    if (!writer.Literals(pending, at) || !writer.Match(at - earlier, length)) return 0;
    pending = at += length;
    if (at + kLiteralTail < in.size()) {
      SlotOf(scratch, Trigram(&in[at - 1])) = static_cast<uint16_t>(at - 1);
    }
  }
  return writer.Literals(pending, in.size()) ? writer.size() : 0;
}

// A match may overlap its own output, which repeats a pattern; `room` is what `to` may take.
void CopyMatch(uint8_t* to, size_t distance, size_t length, size_t room) {
  const uint8_t* from = to - distance;
  if (distance >= kWord && length + kWord <= room) {
    for (size_t i = 0; i < length; i += kWord) std::memcpy(to + i, from + i, kWord);
  } else if (distance == 1) {
    std::memset(to, *from, length);
  } else {
    for (size_t i = 0; i < length; ++i) to[i] = from[i];
  }
}

// Returns the bytes made up to the first token that does not fit, or -E2BIG for a bad stream.
int DecompressI(Bytes in, std::span<uint8_t> out) {
  size_t made = 0;
  for (size_t at = 0; at < in.size();) {
    const size_t control = in[at++];
    const size_t left = in.size() - at;
    const size_t room = out.size() - made;
    if (control < kMaxLiterals) {
      const size_t count = control + 1;
      if (count > room) break;
      if (count > left) return -E2BIG;
      // A copy of a fixed size is much faster; the next token overwrites the excess.
      if (std::min(left, room) >= kMaxLiterals) {
        std::memcpy(&out[made], &in[at], kMaxLiterals);
      } else {
        std::memcpy(&out[made], &in[at], count);
      }
      at += count;
      made += count;
      continue;
    }
    const size_t code = control >> kLengthShift;
    if (left < (code == kLongLength ? 2 : 1)) return -E2BIG;
    const size_t length = code + kLengthBias + (code == kLongLength ? in[at++] : 0);
    const size_t distance = ((control % kMaxLiterals) << 8 | in[at++]) + 1;
    if (length > room) break;
    if (distance > made) return -E2BIG;
    CopyMatch(&out[made], distance, length, room);
    made += length;
  }
  return static_cast<int>(made);
}

}  // namespace

int LZF::Compress(Bytes in, Vectors out, CompressorScratchMem& scratch, Bytes* compressed) const {
  const size_t bound = CompressedBound(in.size());
  if (out.size() > kMaxVectors && out[0].iov_len + out[1].iov_len < bound) {
    return Compressor::kKeepRaw;
  }
  const bool inPlace = out[0].iov_len >= bound;
  uint8_t* target = inPlace ? static_cast<uint8_t*>(out[0].iov_base) : scratch.lzfScratch.ioBuf;
  *compressed = {target, CompressI(in, {target, bound}, scratch.lzfScratch)};
  if (compressed->empty()) return Compressor::kKeepRaw;
  return inPlace ? 0 : Scatter(*compressed, in.size(), out);
}

int LZF::Decompress(Vectors in, Block out, int expected, CompressorScratchMem& scratch) const {
  if (in.size() > kMaxVectors) return -EINVAL;
  const Bytes stream = Gather(in, scratch.lzfScratch.ioBuf);
  if (stream.size() >= out.size()) return -EINVAL;

  // The token that reaches the expected length may run past it.
  const int made = DecompressI(stream, out.first(std::min(expected + kMaxMatch, out.size())));
  if (made < 0) return made;
  if (made < expected) {
    // The host's standard output may be its data.
    TRACE_TEXT(Client, Err, StringPrintf("inflate EBADE: ret:%d outLen:%d", made, expected));
    return -EBADE;
  }
  return expected;
}

}  // namespace vesk::fs
