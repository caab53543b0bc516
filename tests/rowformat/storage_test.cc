// The split into families, and the row index.

#include <vector>

#include "base/string_printf.h"
#include "dbserver_records.pb.h"
#include "documents.h"
#include "rowformat/family_split.h"
#include "rowformat/row_decoder.h"
#include "rowformat/row_encoder.h"
#include "rowformat/row_index.h"

namespace vesk::fs::test {
namespace {

// Checks the two ways in which a stored document is cut up: into families by path, and into byte
// ranges found through a row index. The Families tests hand a document to getPerFamilySerBuffers
// together with the path map and look at the buffers and actions that come back; the round trip
// grafts the shares together again. The RowIndex fixture encodes one large document along with its
// index, cuts slices of the bytes as the index entries direct, and compares partial reads of them
// with a full decode. Its index and bytes must come from the same encoding, or the offsets would
// not fit.
class Families : public DocumentTest {
 protected:
  static constexpr uint32_t kIds[] = {1, 2, 3};
  static constexpr uint32_t kTypes[] = {CompressionType::LZF, CompressionType::LZ4,
                                        CompressionType::ZLIB};

  Families() {
    paths_.Insert(1, "");
    paths_.Insert(2, "a");
    // This path lies inside that of family 2, so a split must also take a.b out of what it writes
    // for a.
    paths_.Insert(3, "a.b");
  }

  FamilyPaths paths_{8, IntHash, eqint};
};

TEST_F(Families, SplitCompressedAndPutBackEqualsTheOriginal) {
  const std::string text = RandomText(20000);
  Document* doc = NewRoot();
  // Each family gets the text twice: z and m[0] lie outside a, a.y and a.a belong to family 2, and
  // a.b.c and a.b.a to family 3.
  for (const char* path : {"z", "a.y", "a.b.c", "a.b.a", "a.a", "m[0]"}) doc->set(path, text);
  // Taken before the split, so that the final comparison holds whatever the split does to doc.
  Document* original = doc->CopyToArena(&arena_);
  Encode(doc, false);  // Leaves a size that the split must not use.

  const auto families = getPerFamilySerBuffers(&arena_, doc, paths_, kIds, kTypes);
  ASSERT_TRUE(families);
  Document* rebuilt = nullptr;
  // The default family has to come first: its turn sets rebuilt, into which the later ones are
  // inserted.
  for (const SerFamInfo& family : *families) {
    EXPECT_EQ(family.action, SerAction::SetBuffer);
    const StringRef packed =
        Document::CompressSerializedDoc(family.serBuf, family.clientCompressionType, &arena_);
    EXPECT_LT(packed.size(), family.serBuf.size());
    // The buffer has room to spare, so the true length comes back in size and the padding is cut
    // off before decoding.
    std::string plain(family.serBuf.size() + 8192, '\0');
    uint32_t size = 0;
    ASSERT_EQ(Document::DecompressSerializedDoc(packed, AsMutableBytes(plain), &size), 0);

    Document* share = Decode(plain.substr(0, size));
    // The value of a family below the root is stored under a dummy key, v. A field b there would
    // mean that a.b had been written with family 2 as well as with its own.
    EXPECT_EQ(share->getValue("v.b"), nullptr);
    if (isDefaultPath(family.jsonPath)) {
      rebuilt = share;
      continue;
    }
    JsonFieldNameParser parser(family.jsonPath);
    rebuilt->createOrInsertElement(&parser, share->GetKeyValueAtPath(kdummyKeyName)->value());
  }
  // Putting the shares back adds fields in another order than the original had, so both trees are
  // sorted first.
  rebuilt->SortRecursive();
  original->SortRecursive();
  EXPECT_TRUE(rebuilt->Equals(original));
}

TEST_F(Families, ScalarOnThePathDeletesTheFamilyBelowIt) {
  Document* doc = NewRoot();
  // With a number at a, nothing can exist at a.b, and family 3 has to be told to drop what it
  // stored.
  doc->set("a", int8_t{7});
  const auto families = *getPerFamilySerBuffers(&arena_, doc, paths_, kIds);
  EXPECT_EQ(families[0].serBuf, "");
  EXPECT_EQ(ToHex(families[1].serBuf), "00 15 04 01 05 00 76 07 00");
  EXPECT_EQ(families[2].action, SerAction::DeleteCF);
  EXPECT_EQ(ToHex(families[2].serBuf), "00 14 01 01 04 00 76 00");
  EXPECT_EQ(families[2].clientCompressionType, CompressionType::OFF);
  // Splitting the same document again reports no second delete.
  EXPECT_EQ((*getPerFamilySerBuffers(&arena_, doc, paths_, kIds))[2].action, SerAction::NoAction);
}

TEST_F(Families, MissingOrMalformedPathLeavesTheDocumentWhole) {
  Document* doc = NewRoot();
  doc->set("a.b", true);
  // Id 4 has a path with an empty step in it, and id 5 is not in the map at all.
  paths_.Insert(4, "x..y");
  for (const uint32_t bad : {4, 5}) {
    // A valid family goes first, so a split that detached a.b before it met the bad id would show
    // in the document below.
    const uint32_t ids[] = {3, bad};
    EXPECT_FALSE(getPerFamilySerBuffers(&arena_, doc, paths_, ids));
  }
  EXPECT_EQ(Show(doc), "{a:{b:true}}");

  EXPECT_FALSE(getPerFamilySerBuffers(&arena_, nullptr, paths_, kIds));
  // Starts with an action other than NoAction, to show that the failing call resets it.
  SerFamInfo family = {.action = SerAction::SetBuffer};
  EXPECT_EQ(setUpFamilyInfo(&family, "a", nullptr), EINVAL);
  EXPECT_EQ(family.action, SerAction::NoAction);
}

TEST_F(Families, EncoderLeavesOutFamilyRootsThatAreStillAttached) {
  Document* doc = Root(At(5), {Field("a", Doc({Field("b", Int(1)), Field("c", Int(2))}))});
  // The second family points at a.b while it still hangs in the document. Only the encoder leaves
  // it out: the last check encodes without families and finds b again.
  const SerFamInfo families[] = {{}, {.cfRootKeyValue = doc->GetMutableKeyValueAtPath("a.b")}};
  std::string out;
  RowColEncoder encoder;
  encoder.Init(AppendToString, &out, 0, false, /*isJson=*/true);
  encoder.SetJsonDoc(doc);
  ASSERT_EQ(encoder.SerializeJsonDoc(families), 0);
  EXPECT_EQ(Show(Decode(out)), "{a:{c:2}}");
  EXPECT_EQ(Show(Decode(Encode(doc))), "{a:{b:1,c:2}}");
}

class RowIndex : public DocumentTest {
 protected:
  static constexpr uint64_t kTime = 1'700'000'000'000;

  // 8 by 8 by 16 strings of 1 KiB, with an array after each group.
  RowIndex() : doc_(Root(At(kTime), {})) {
    doc_->mutableRootTimeDescriptor().SetTimestamp({kTime + 9, 3});
    for (int i = 0; i < 1024; ++i) {
      // For i = 687 this is a5.b2.cf: 687 / 128 = 5, 687 / 16 % 8 = 2 and 687 % 16 = 15. As that
      // ends a group of 16, a5.b2_list follows with [687,'x'].
      paths_.push_back(Keep(StringPrintf("a%d.b%d.c%x", i / 128, i / 16 % 8, i % 16)));
      doc_->set(paths_.back(), Keep(RandomText(1024, i)));
      // Each string has a time of its own, so a time taken from a neighbouring field is noticed.
      doc_->GetMutableKeyValueAtPath(paths_.back())->mutableTimeDescriptor() = At(kTime - i);
      if (i % 16 != 15) continue;
      paths_.push_back(Keep(StringPrintf("a%d.b%d_list", i / 128, i / 16 % 8)));
      JsonValue* values[] = {Int(i), Text("x")};
      doc_->setArray(paths_.back(), values);
    }
    doc_->GetMutableKeyValueAtPath("a3")->mutableTimeDescriptor() = At(kTime + 3);
    doc_->GetMutableKeyValueAtPath("a3.b7")->mutableTimeDescriptor() = At(kTime + 7);
    doc_->mutableTimeDescriptor() = At(kTime);
    bytes_ = Encode(doc_, true, &index_);
  }

  // From the last entry at or before the path to a little past the next.
  PartialReadInfo SliceFor(StringRef path) const {
    const auto keys = index_.rowIdxKeys();
    // Finds the first key beyond the path, so the entry before it is the last one at or before the
    // path. If next is 0 no entry precedes the path, and the slice starts at the front without a
    // start key.
    const size_t next = std::ranges::upper_bound(keys, convertToComparable(path)) - keys.begin();
    PartialReadInfo slice = {.rowIdxHdr = &index_.rowIdxHeader()};
    if (next > 0) {
      slice.startRIE = index_.rowIdx()[next - 1].get();
      slice.startKey = keys[next - 1];
      slice.readOffset = slice.startRIE->offset();
    }
    // The extra 100 bytes are less than one 1 KiB string, so a slice can end in the middle of a
    // value.
    const size_t end = next < keys.size() ? index_.rowIdx()[next]->offset() + 100 : bytes_.size();
    slice.buf = StringRef(bytes_).substr(slice.readOffset, end - slice.readOffset);
    return slice;
  }

  Document* Read(std::span<const StringRef> paths, std::span<const PartialReadInfo> slices) {
    Document* read = nullptr;
    EXPECT_EQ(RowColDecoder::DecodePartialJsonDocFromBuffer(&arena_, {.fields = paths}, slices,
                                                            nullptr, true, &read),
              0);
    return read;
  }

  Document* doc_;
  std::vector<StringRef> paths_;
  RowIndexInfo index_;
  std::string bytes_;
};

TEST_F(RowIndex, EntriesAreAnIntervalApartAndDescribeTheirFields) {
  // The 1024 strings of 1 KiB make 16 times 65536 bytes, and names and headers add a little more.
  ASSERT_EQ(index_.rowIdx().size(), 16);
  uint64_t previous = 0;
  for (size_t i = 0; i < index_.rowIdx().size(); ++i) {
    const RowIndexEntry& entry = *index_.rowIdx()[i];
    EXPECT_GT(entry.offset(), previous + 65536);
    // An entry falls on the first field after the interval is full, so it is late by at most one
    // string and its overhead.
    EXPECT_LT(entry.offset(), previous + 65536 + 1200);
    previous = entry.offset();

    std::string path(index_.rowIdxKeys()[i]);
    std::ranges::replace(path, '\0', '.');
    std::vector<TimeDescriptor> times;
    for (const auto& node : entry.ancestorsinfo()) times.push_back(TimesOf(node));
    std::vector<TimeDescriptor> expected;
    // The field's own time comes first, then its ancestors from the top down. For a3.b7.c1 the
    // lengths 8, 2 and 5 give the field, a3 and a3.b7. For a3.b7 itself the loop stops at 5, which
    // would repeat the field.
    for (const size_t length : {path.size(), size_t{2}, size_t{5}}) {
      if (!expected.empty() && length >= path.size()) break;
      expected.push_back(doc_->GetKeyValueAtPath(path.substr(0, length))->timeDescriptor());
    }
    EXPECT_EQ(times, expected) << path;
  }

  RowIndexHeader header;
  ASSERT_EQ(RowColDecoder::DecodeRowIndexHeader(bytes_, &header), 0);
  EXPECT_EQ(header.SerializeAsString(), index_.rowIdxHeader().SerializeAsString());
  EXPECT_EQ(Encode(RowColDecoder::DecodeJsonDocFromRowIndexHeader(&arena_, header)),
            Encode(Document::ParseDocumentHeader(&arena_, doc_)));
}

TEST_F(RowIndex, EveryFieldReadFromItsSliceEqualsTheFullDecode) {
  const Document* full = Decode(bytes_);
  for (const StringRef& path : paths_) {
    const PartialReadInfo slice = SliceFor(path);
    const DocKeyValue* field = Read({&path, 1}, {&slice, 1})->GetKeyValueAtPath(path);
    ASSERT_NE(field, nullptr) << path;
    EXPECT_TRUE(field->value()->Equals(full->getValue(path))) << path;
    EXPECT_EQ(field->timeDescriptor(), full->GetKeyValueAtPath(path)->timeDescriptor()) << path;
  }

  const StringRef paths[] = {"a0.b0_list", "a0.b1_list", "a5.b2_list"};
  // The second list lies about 32 KiB into the document, within the slice for the first, so its
  // own slice has no bytes and sets skipRead.
  const PartialReadInfo slices[] = {SliceFor(paths[0]),
                                    {.rowIdxHdr = &index_.rowIdxHeader(), .skipRead = true},
                                    SliceFor(paths[2])};
  EXPECT_EQ(Show(Read(paths, slices)),
            "{a0:{b0_list:[15,'x'],b1_list:[31,'x']},a5:{b2_list:[687,'x']}}");
}

TEST_F(RowIndex, CutValuesAndKeysWithTooManyLevelsYieldNothing) {
  const StringRef path = "a2.b2.c2";
  PartialReadInfo slice = SliceFor(path);
  const char* value = Read({&path, 1}, {&slice, 1})->getString(path)->data;
  // The decoded string points into the slice, so its address can be used to end the slice ten
  // bytes into the value. The parents still appear, but not the cut field.
  slice.buf = {slice.buf.data(), value + 10};
  EXPECT_EQ(Show(Read({&path, 1}, {&slice, 1})), "{a2:{b2:{}}}");

  // The length is given because the key contains zero bytes. Four levels are one more than any
  // path in this document has.
  slice.startKey = StringRef("a\0b\0c\0d", 7);
  EXPECT_EQ(Show(Read({&path, 1}, {&slice, 1})), "{}");
}

}  // namespace
}  // namespace vesk::fs::test
