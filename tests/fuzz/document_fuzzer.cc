// Input: the options of a merge and a field path, and then the versions of a document. Each is
// decoded in every way; what decodes is used, and written again at the size that it announces.

#include "compress/compressor.h"
#include "dbserver_records.pb.h"
#include "fuzz/fuzz_target.h"
#include "rowformat/arena_objects.h"
#include "rowformat/decimal.h"
#include "rowformat/document.h"
#include "rowformat/reducer.h"
#include "rowformat/row_decoder.h"
#include "rowformat/row_index.h"

namespace vesk::fs::test {
namespace {

enum Flags : uint8_t {
  kKeepDeletes = 1,
  kInsertionOrder = 2,
  kFinal = 4,
  kGetDeletes = 8,
  kAllFamilies = 16,
  kProject = 32,
};

// Caps the buffer for a size that the input merely announces, so a few bytes cannot demand
// gigabytes.
constexpr uint32_t kMaxPlainSize = 1 << 20;

// Null for an error.
Document* Decode(Arena* arena, StringRef bytes, bool atOnce = true) {
  // A document counts as decoded only if the call succeeds, yields one, and the rest of it decodes
  // too. Without atOnce, damage may come to light only in that last step.
  Document* document = nullptr;
  const int err =
      RowColDecoder::DecodeJsonDocFromBuffer(arena, bytes, atOnce, nullptr, nullptr, &document);
  return err == 0 && document && document->EnsureFullyDecoded() == 0 ? document : nullptr;
}

// Empty for an error.
std::string Encode(Document* document) {
  // Asked for before anything is written, so it is a true prediction that the bytes must then
  // match.
  const uint32_t size = document->GetRowColSerializedSize(/*storeFullTs=*/true);
  std::string bytes;
  DocByteWriter writer(AppendToString, &bytes);
  if (document->RowColSerialize(&writer, /*storeFullTs=*/true) != 0) return {};
  VESK_CHECK(bytes.size() == size);
  return bytes;
}

// Null is accepted, so callers can pass on the result of a decode or a merge without a test.
void Use(Document* document, StringRef path) {
  if (document == nullptr) return;
  Arena arena;
  // Long documents do not fit in 300 bytes, so the text has to stop at the size given.
  std::vector<char> text(300);
  uint32_t length = 0;
  document->ToString(text.data(), text.size(), &length, /*detail=*/true);
  document->GetValueAtPath(path);
  document->Equals(document->CopyToArena(&arena));
  const std::string bytes = Encode(document);
  // What was written must decode again. Empty bytes mean that writing failed, which is allowed.
  VESK_CHECK(bytes.empty() || Decode(&arena, bytes) != nullptr);
}

void Expand(StringRef bytes) {
  bool compressed = false;
  uint32_t size = 0;
  if (Document::ComputeSizePostUncompression(bytes, &compressed, &size) != 0) return;
  // An announced 3 MB gets only 1 MB, plus one chunk if compressed. Decompression must then fail,
  // or report a size that fits in the buffer.
  std::vector<uint8_t> plain(std::min(size, kMaxPlainSize) + (compressed ? CompressChunkSize : 0));
  if (Document::DecompressSerializedDoc(bytes, plain, &size) == 0) VESK_CHECK(size <= plain.size());
}

// From the start, and as if the bytes after the first few began at the field that `path` names.
void DecodeSlices(Arena* arena, StringRef bytes, StringRef path, uint8_t offset) {
  RowIndexHeader header;
  if (RowColDecoder::DecodeRowIndexHeader(bytes, &header) != 0) return;
  RowIndexEntry entry;
  // The slice starts below the root, so the entry needs ancestors. Each of the three gets a copy
  // of the root's own information.
  for (int i = 0; i < 3; ++i) *entry.add_ancestorsinfo() = header.rootinfo();
  const std::string key = convertToComparable(path);
  // Only the start of the buffer is clamped: offset 200 into 50 bytes gives an empty buffer, while
  // readOffset still says 200.
  const PartialReadInfo slice = {.buf = bytes.substr(std::min<size_t>(offset, bytes.size())),
                                 .readOffset = offset,
                                 .startRIE = &entry,
                                 .startKey = key,
                                 .rowIdxHdr = &header};
  Document* document = nullptr;
  if (RowColDecoder::DecodePartialJsonDocFromBuffer(arena, {.fields = {&path, 1}}, {&slice, 1},
                                                    nullptr, true, &document) == 0) {
    Use(document, path);
  }
}

// Without a `time`, as a client writes it.
std::string SampleDocument(uint64_t time, StringRef text) {
  Arena arena;
  Document* root = Document::Alloc(&arena, /*isRoot=*/true, /*isArray=*/false);
  // Too large for 32 bits, so the value needs the wide integer form. The dotted and indexed paths
  // also build the nested map and the array.
  root->set("a.b", int64_t{1} << 40);
  root->set("a.c", text);
  root->set("l[0]", true);
  root->set("l[1].m", AsBytes("bytes"));
  root->setDelete("gone");
  const DecimalValue decimal(2, 5, 2, "\x30\x39");
  DocValue* values[] = {JsonValueAlloc(&arena), JsonValueAlloc(&arena), JsonValueAlloc(&arena)};
  values[0]->SetDecimal(&decimal);
  values[1]->SetDouble(1.5);
  values[2]->SetTimestamp(77);
  root->setArray("n", values);
  if (time == 0) return Encode(root);

  // From here on the times are added. With time 100 the root gets 100, and a.b gets 91 and 97, so
  // a nonzero time must be at least 9 or the unsigned subtraction wraps.
  root->mutableRootTimeDescriptor().SetTimestamp({time, 1});
  root->GetMutableKeyValueAtPath("a.b")->mutableTimeDescriptor() = {{time - 9}, {time - 3}, {5}};
  for (DocKeyValue* element : root->getArrayDoc("n")->children()) {
    // The time moves on with each element, so the three get 100, 101 and 102 and stay distinct.
    // The element keeps its value and only its index changes.
    const auto index = ArrayIndexDescriptor::Associative({time++}, "p");
    element->SetArrayKeyValue(NewInArena<ArrayIndexDescriptor>(&arena, index), element->value());
  }
  return Encode(root);
}

}  // namespace

std::vector<std::string> Seeds() {
  const std::string older = SampleDocument(100, "x"), newer = SampleDocument(200, "y");
  // The first byte holds the Flags: 0x03 keeps deletes in insertion order, 0x2c is final, gets
  // deletes and projects, and 0x30 projects and reads all families. The first two seeds give the
  // same versions in opposite order.
  std::vector<std::string> seeds = {JoinParts({"\x03", "a.b", older, newer}),
                                    JoinParts({"\x2c", "n[1]", newer, older}),
                                    JoinParts({"\x30", "l[].m", SampleDocument(0, "z")})};
  // Long and repetitive, so that each compression type has something to gain.
  const std::string large = SampleDocument(100, std::string(9000, 'w'));
  for (uint8_t type = CompressionType::LZF; type <= CompressionType::MaxVal; ++type) {
    Arena arena;
    seeds.push_back(JoinParts({"", "a", Document::CompressSerializedDoc(large, type, &arena)}));
  }
  return seeds;
}

void TryInput(std::string_view input) {
  Parts parts(input);
  ByteReader head(parts.Next());
  const StringRef path = parts.Next();
  const uint8_t flags = head.ReadByte();
  const uint8_t sliceOffset = head.ReadByte();
  // A braced initializer evaluates its members from left to right, so minCellTS takes the third
  // byte of the head and ttl the fourth. Moving a read changes the meaning of existing inputs.
  ReducerOptions options = {.minCellTS = head.ReadByte(),
                            .keepDeletes = (flags & kKeepDeletes) != 0,
                            .ttl = head.ReadByte(),
                            .insOrder = (flags & kInsertionOrder) != 0,
                            .isFinalReduce = (flags & kFinal) != 0,
                            .getDeletes = (flags & kGetDeletes) != 0,
                            .readAllCFs = (flags & kAllFamilies) != 0};
  // The options only point at path, which therefore has to outlive the reducer.
  if (flags & kProject) options.fields = {&path, 1};

  // Holds the decoded versions and the merged document alike, so it lives until the end of the
  // input.
  Arena arena;
  std::vector<StringRef> versions;
  while (!parts.empty() && versions.size() < 4) {
    const StringRef bytes = versions.emplace_back(parts.Next());
    Document* document = Decode(&arena, bytes);
    // Decoding at once and decoding lazily must agree on whether the bytes are valid.
    VESK_CHECK((document == nullptr) == (Decode(&arena, bytes, /*atOnce=*/false) == nullptr));
    Use(document, path);
    Expand(bytes);
    DecodeSlices(&arena, bytes, path, sliceOffset);
  }
  Document* merged = nullptr;
  // The reducer gets the raw bytes of each version, including those that failed to decode above,
  // and must cope with them itself.
  if (RowColReducer(options).ReduceJson(&arena, versions, {}, copyMergedDoc, &merged) == 0) {
    Use(merged, path);
  }
}

}  // namespace vesk::fs::test
