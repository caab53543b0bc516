// Coding a document against protocol buffers, and how the time grows with its size and depth.

#include <malloc.h>

#include <string>

#include "base/check.h"
#include "base/string_printf.h"
#include "mixed_fields.pb.h"
#include "rowformat/arena_objects.h"
#include "rowformat/document.h"
#include "rowformat/reducer.h"
#include "rowformat/row_decoder.h"
#include "support/bytes.h"
#include "support/compare.h"

namespace vesk::fs::bench {
namespace {

// Times encoding, decoding and merging of documents, against protocol buffers with the same values
// and against smaller or shallower documents. A Sample is filled field by field, then Finish sizes
// its buffer, which Encode overwrites and Decode reads, so neither may run before it. The
// measurements keep pointers to their samples, which have to outlive them.
constexpr double kHalfAsFast = 0.5;
// Quadratic time would give less than a tenth; the rest is for the processor's caches.
constexpr double kLinear = 0.3;

// Builds a document, and codes it over and over.
class Sample {
 public:
  // T is deduced from the setter alone, so 0.25 converts to the float that SetFloat takes. The
  // field is named after the children already on the level: f00000, then f00001.
  template <typename T>
  T Add(void (DocValue::*setter)(T), std::type_identity_t<T> content) {
    DocValue* value = JsonValueAlloc(&arena_);
    (value->*setter)(content);
    const std::string key = StringPrintf("f%05u", level_->numChild());
    JsonFieldNameParser path(AllocAndCopy(&arena_, key));
    level_->AddElement(&path, value);
    return content;
  }

  // Ten fields of mixed types; their values are returned in a tuple.
  auto AddMixed() {
    const StringRef text = AllocAndCopy(&arena_, test::RandomText(160, level_->numChild()));
    // The braces fix the order of the calls from left to right, and so the names. The strings
    // returned are views into the arena and last no longer than the sample.
    return std::tuple{Add(&DocValue::SetUtf8, text.substr(0, 12)),
                      Add(&DocValue::SetInt64, 123'456'789'012),
                      Add(&DocValue::SetUtf8, text.substr(0, 40)),
                      Add(&DocValue::SetDouble, 2.5),
                      Add(&DocValue::SetBool, true),
                      Add(&DocValue::SetInt32, 70'000),
                      Add(&DocValue::SetUtf8, text.substr(0, 90)),
                      Add(&DocValue::SetFloat, 0.25),
                      AsStringView(Add(&DocValue::SetBinary, AsBytes(text.substr(0, 64)))),
                      Add(&DocValue::SetTimestamp, 1'700'000'000'000)};
  }

  // The new document joins the current level before level_ moves into it, so later fields land
  // inside it.
  void Descend() { level_ = Add(&DocValue::SetDocument, Document::Alloc(&arena_, false, false)); }

  // Returns the serialized size.
  double Finish() {
    bytes_.resize(root_->GetRowColSerializedSize(false));
    Encode();
    return static_cast<double>(bytes_.size());
  }

  void Encode() {
    root_->DropCachedSize();
    ByteWriter buffer(AsMutableBytes(bytes_));
    DocByteWriter writer(CopyEncBytes, &buffer);
    VESK_CHECK(root_->RowColSerialize(&writer, false) == 0);
  }

  // A fresh arena makes each decode pay for its own allocations, and frees the document on return.
  void Decode(bool fullDecode) const {
    Arena arena;
    Document* document = nullptr;
    VESK_CHECK(!RowColDecoder::DecodeJsonDocFromBuffer(&arena, bytes_, fullDecode, nullptr, nullptr,
                                                       &document));
  }

  // Encodes, and decodes and merges two versions.
  Measurement AllSteps() {
    // Finish runs once, before the timed rounds. The rate counts the bytes of one encoding, though
    // the merge takes two.
    return Repeating(Finish(), [this] {
      Encode();
      Arena arena;
      const StringRef versions[] = {bytes_, bytes_};
      Document* merged = nullptr;
      VESK_CHECK(!RowColReducer().ReduceJson(&arena, versions, {}, copyMergedDoc, &merged));
    });
  }

 private:
  // Comes before root_, whose initializer already allocates from it.
  Arena arena_;
  Document* root_ = Document::Alloc(&arena_, true, false);
  Document* level_ = root_;
  std::string bytes_;
};

void CompareWithProtobuf() {
  Sample sample;
  MixedFields message;
// An empty argument pastes to set_field0 through set_field9, and 1 to set_field10 through
// set_field19, so three uses fill 30 fields.
#define ADD_MIXED(tens)                                            \
  {                                                                \
    const auto [a, b, c, d, e, f, g, h, i, j] = sample.AddMixed(); \
    message.set_field##tens##0(std::string(a));                    \
    message.set_field##tens##1(b);                                 \
    message.set_field##tens##2(std::string(c));                    \
    message.set_field##tens##3(d);                                 \
    message.set_field##tens##4(e);                                 \
    message.set_field##tens##5(f);                                 \
    message.set_field##tens##6(std::string(g));                    \
    message.set_field##tens##7(h);                                 \
    message.set_field##tens##8(std::string(i));                    \
    message.set_field##tens##9(j);                                 \
  }
  ADD_MIXED() ADD_MIXED(1) ADD_MIXED(2);
#undef ADD_MIXED
  sample.Finish();
  std::string wire = message.SerializeAsString();
  const int size = static_cast<int>(wire.size());

  Compare({"encoding 30 fields in 1 KiB / protobuf", "documents", kHalfAsFast},
          Repeating(1, [&] { sample.Encode(); }),
          Repeating(1, [&] { DoNotOptimize(message.SerializeToArray(wire.data(), size)); }));
  Compare({"decoding 30 fields in 1 KiB / protobuf", "documents", kHalfAsFast},
          Repeating(1, [&] { sample.Decode(true); }),
          Repeating(1, [&] { DoNotOptimize(MixedFields().ParseFromArray(wire.data(), size)); }));
}

void CompareSizes() {
  Sample small;
  Sample large;
  for (int i = 0; i < 48; ++i) small.AddMixed();
  // 30,720 fields against 480, or 64 times as many: quadratic time would cut the byte rate to
  // about 1/64, or 0.016, far below kLinear.
  for (int i = 0; i < 48 * 64; ++i) large.AddMixed();
  Compare({"encoding, decoding and merging 1 MiB / 16 KiB", "B", kLinear}, large.AllSteps(),
          small.AllSteps());
  // Reads the buffers that AllSteps filled just above, so this comparison has to come second.
  Compare({"reading the header of 1 MiB / of 16 KiB", "documents", 0.8},
          Repeating(1, [&] { large.Decode(false); }), Repeating(1, [&] { small.Decode(false); }));
}

void CompareDepths() {
  Sample shallow;
  Sample deep;
  for (int i = 0; i < 16; ++i) shallow.Descend();
  // 16 times as deep, so time quadratic in depth would leave about 1/16, or 0.06, of the byte
  // rate.
  for (int i = 0; i < 256; ++i) deep.Descend();
  Compare({"encoding, decoding and merging 256 levels / 16 levels", "B", kLinear}, deep.AllSteps(),
          shallow.AllSteps());
}

}  // namespace
}  // namespace vesk::fs::bench

int main() {
  // Otherwise large arenas go back to the kernel each time, and page faults are what is measured.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // Blocks under 16 MiB then come from the heap; with a mapping of their own, free would unmap
  // them whatever the trim threshold.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  vesk::fs::bench::CompareWithProtobuf();
  vesk::fs::bench::CompareSizes();
  vesk::fs::bench::CompareDepths();
}
