// Input: the compression type and the length of the output, and then one to three vectors. The
// first is also taken as plain bytes, which must survive compression.

#include "base/byte_reader.h"
#include "compress/compressor.h"
#include "fuzz/fuzz_target.h"
#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

// Empty when the bytes do not shrink.
std::string Compress(uint8_t type, std::string_view plain) {
  // The output gets no more room than the input had, so a result that would grow has nowhere to go
  // and comes back as an error.
  std::vector<char> bytes(plain.size());
  const iovec room = {bytes.data(), bytes.size()};
  uint16_t length = 0;
  if (Compressor::Compress(type, plain.data(), plain.size(), &room, 1, &length, nullptr)) return {};
  return {bytes.data(), length};
}

void CheckRoundTrip(uint8_t type, std::string_view plain) {
  std::string compressed = Compress(type, plain);
  if (compressed.empty()) return;
  const iovec in = {compressed.data(), compressed.size()};
  std::string out(plain.size(), '\0');
  // The result is the number of bytes written, which must be the whole original length.
  VESK_CHECK(Compressor::Decompress(type, &in, 1, out.data(), out.size()) == std::ssize(out));
  VESK_CHECK(out == plain);
}

}  // namespace

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  // Running to MaxVal inclusive gives each type in the range its own seeds.
  for (uint8_t type = CompressionType::LZF; type <= CompressionType::MaxVal; ++type) {
    for (const uint16_t size : {400u, CompressChunkSize}) {
      std::string head(1, type);
      AppendLe<uint16_t>(&head, size);
      // Random text that compresses badly, then a run of one letter that compresses well: 200 and
      // 200 bytes for the size of 400.
      const std::string bytes = Compress(type, RandomText(200) + std::string(size - 200, 'z'));
      seeds.push_back(JoinParts({head, bytes}));
      // Cuts the compressed bytes across two vectors. They must number at least 30, since substr
      // throws past the end.
      seeds.push_back(JoinParts({head, bytes.substr(0, 30), bytes.substr(30)}));
    }
  }
  return seeds;
}

void TryInput(std::string_view input) {
  Parts parts(input);
  ByteReader head(parts.Next());
  const uint8_t type = head.ReadByte();
  // The remainder keeps the output below two chunks whatever length the input asks for, and it may
  // be zero.
  std::vector<char> out(head.ReadLe<uint16_t>() % (2 * CompressChunkSize));
  std::vector<iovec> in;
  // The body runs once even when nothing is left, so in[0] exists for the round trip below.
  do {
    const std::string_view part = parts.Next();
    in.push_back({const_cast<char*>(part.data()), part.size()});
  } while (!parts.empty() && in.size() < 3);

  out.reserve(1);  // Never null.
  const int result = Compressor::Decompress(type, in.data(), in.size(), out.data(), out.size());
  // Success means that the output is filled exactly; a partly filled one must be reported as an
  // error.
  VESK_CHECK(result < 0 || result == std::ssize(out));
  CheckRoundTrip(type, {static_cast<const char*>(in[0].iov_base), in[0].iov_len});
}

}  // namespace vesk::fs::test
