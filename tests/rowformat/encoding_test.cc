/*
 * Checks the binary row format of documents against bytes written by hand, then against damaged,
 * oversized and compressed input. SmallSamples and BoundarySamples pair fields with their expected
 * bytes; a whole document is a header such as kHeader, the elements and a closing zero byte. Trees
 * are encoded, decoded both in full and lazily, and compared as bytes, trees or text. Writing can
 * rely on sizes remembered in the tree, so the order in which a test asks for size and bytes
 * matters.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <vector>

#include "base/unique_fd.h"
#include "compress/compression_type.h"
#include "documents.h"
#include "rowformat/chunk_compression.h"
#include "rowformat/json_record.h"
#include "rowformat/reducer.h"
#include "rowformat/row_decoder.h"

namespace vesk::fs::test {
namespace {

constexpr uint64_t kTime = 0x010203040506;
constexpr TimeAndUniq kRowTime = {kTime, 300};
const TimeDescriptor kAtRowTime(kRowTime, kRowTime, {});
// Ten bytes: a flag byte, the time with its low byte first, uniquifier 300 as 2c 01, and 05 for
// document times equal to the row time.
const std::string kHeader = FromHex("05 060504030201 2c01  05");

// The parser complains about every malformed document: without a tracer, on standard error.
class MutedStderr {
 public:
  MutedStderr() {
    std::fflush(stderr);
    dup2(UniqueFd(open("/dev/null", O_WRONLY)).get(), STDERR_FILENO);
  }
  ~MutedStderr() {
    // Sends what was buffered while muted to /dev/null; after the dup2 it would appear on the real
    // standard error.
    std::fflush(stderr);
    dup2(saved_.get(), STDERR_FILENO);
  }

 private:
  // Initialized before the constructor's body runs, so it still refers to the original standard
  // error.
  UniqueFd saved_{dup(STDERR_FILENO)};
};

class Encoding : public DocumentTest {
 protected:
  struct Sample {
    DocKeyValue* field;
    std::string bytes;
  };

  // The head is hex and the tail raw bytes, which suits long runs. The field's times equal the row
  // time, so the head spends a single 05 on them.
  Sample Make(StringRef key, DocValue* value, StringRef head, const std::string& tail = "") {
    return {Field(key, value, kAtRowTime), FromHex(head) + tail};
  }

  // In key order; together they have all types. Every order is 0.
  std::vector<Sample> SmallSamples() {
    // Times near the row time are written as their distance from it: 70000 as 70110100 and 255 as
    // ff. The delete time is 2^33 away, too far for four bytes, so all six bytes of the time are
    // written. Uniquifier 300 equals the row's and takes no bytes, while 7 takes one and 65536
    // four.
    const TimeDescriptor explicitTimes({kTime - 70000, 7}, {kTime + 255, 300},
                                       {kTime + (1ULL << 33), 65536});
    // Its create time equals the enclosing field's update time and is not spelled out; the update
    // time lies 256 below that, written as 0001.
    const TimeDescriptor inner({kTime + 255, 300}, {kTime + 255 - 256, 300}, {});
    DocKeyValue* absolute = Field("", nullptr, kAtRowTime);
    absolute->SetArrayAbsIndexAndValue(258, Value(&DocValue::SetBool, true));
    // Each line begins with type, lengths, times, order and key. For values of varying length the
    // second byte has the key length in its lower half: 21 for "hi" is a value of two bytes and a
    // key of one. Dates and times take the bytes they need: 255 takes one, 256 two and 65536 four.
    return {
        Make("a", Null(), "01 01 05 00 61"),
        Make("b", Value(&DocValue::SetBool, true), "02 81 05 00 62"),
        Make("c", Text("hi"), "03 21 05 00 63 6869"),
        Make("d", Value(&DocValue::SetInt8, -2), "04 01 05 00 64 fe"),
        Make("e", Value(&DocValue::SetInt16, -3), "05 01 05 00 65 fdff"),
        Make("f", Value(&DocValue::SetInt32, -4), "06 01 05 00 66 fcffffff"),
        Make("g", Int(5), "07 01 05 00 67 0500000000000000"),
        Make("h", Value(&DocValue::SetFloat, -1.5), "08 01 05 00 68 0000c0bf"),
        Make("i", Value(&DocValue::SetDouble, 2), "09 01 05 00 69 0000000000000040"),
        Make("j", Dec("0080", 2, 70000), "0a 81 05 00 6a 27 70110100 02 0080"),
        Make("k", Value(&DocValue::SetDate, 256), "0b 21 05 00 6b 0001"),
        Make("l", Value(&DocValue::SetTime, 255), "0c 11 05 00 6c ff"),
        Make("m", Value(&DocValue::SetTimestamp, 65536), "0d 41 05 00 6d 00000100"),
        Make("n", Value(&DocValue::SetInterval, -1), "0e 81 05 00 6e ffffffffffffffff"),
        Make("o", Value(&DocValue::SetBinary, {}), "0f 01 05 00 6f"),
        {Field("p", Doc({Field("x", Null(), inner)}), explicitTimes),
         FromHex("10 a1 2a 2d70 7011010007 ff 06050403040100000100 00 70"
                 "  01 01 09 c000 0001 00 78  00")},
        Make("q", Array({absolute, Element(9, Value(&DocValue::SetInt16, 1), kAtRowTime)}),
             "11 c1 10 05 00 71  02 01 05 00 02010000  05 02 05 01 09 0100  00"),
    };
  }

  // A length of up to 11 fits in half of the second byte. There 12 means that one byte with the
  // length follows, 13 two and 15 four: 12 gives cc 0c, 256 gives dd 0001 and 65536 gives f1
  // 00000100. A bool leaves its key seven bits and null leaves eight, so their last short keys are
  // 123 and 251 bytes long.
  std::vector<Sample> BoundarySamples() {
    const auto n = [](size_t count, char c) { return std::string(count, c); };
    // An array's length counts its elements' heads and the closing zero: 5 + 251 + 1 is 257,
    // written 0101, and 7 + 300 + 1 is 308, written 3401.
    const auto inArray = [&](size_t size) {
      return Array({Element(0, Text(n(size, '.')), kAtRowTime)});
    };
    return {
        Make(n(11, 'r'), Text(n(11, '.')), "03 bb 05 00", n(11, 'r') + n(11, '.')),
        Make(n(12, 'r'), Text(n(255, '.')), "03 cc 0c ff 05 00", n(12, 'r') + n(255, '.')),
        Make(n(123, 'r'), Value(&DocValue::SetBool, false), "02 7b 05 00", n(123, 'r')),
        Make(n(124, 'r'), Value(&DocValue::SetBool, true), "02 fc 7c 05 00", n(124, 'r')),
        Make(n(251, 'r'), Null(), "01 fb 05 00", n(251, 'r')),
        Make(n(252, 'r'), Null(), "01 fc fc 05 00", n(252, 'r')),
        Make(n(256, 'r'), Text(n(65535, '.')), "03 dd 0001 ffff 05 00",
             n(256, 'r') + n(65535, '.')),
        Make("s", Text(n(65536, '.')), "03 f1 00000100 05 00 73", n(65536, '.')),
        Make("t", inArray(251), "11 d1 0101 05 00 74  03 fb 05 01 00", n(251, '.') + '\0'),
        Make("u", inArray(300), "11 d1 3401 05 00 75  03 fd 2c01 05 01 00", n(300, '.') + '\0'),
        Make("v", Dec(n(28, '1'), 256), "0a c1 12 05 00 76 e9 00 0001", n(14, 0x11)),
        Make("w", Dec(n(30, '1'), 0), "0a c1 16 05 00 77 f5 0f000000 00 00", n(15, 0x11)),
    };
  }

  std::string SmallDocument() {
    std::string bytes = kHeader;
    for (const Sample& sample : SmallSamples()) bytes += sample.bytes;
    return bytes + '\0';
  }

  int Parse(StringRef bytes, bool isPartial = false, const JsonParserCallbacks* hooks = nullptr) {
    DocByteReader reader(bytes, isPartial);
    return NewRoot()->ParseFromRowCol(&reader, hooks, true);
  }
};

TEST_F(Encoding, EachElementMatchesItsHandWrittenBytes) {
  for (const auto& samples : {SmallSamples(), BoundarySamples()}) {
    for (const auto& [field, bytes] : samples) {
      Document* doc = Root(kAtRowTime, {field});
      const std::string expected = ToHex(kHeader + bytes + '\0');
      EXPECT_EQ(ToHex(Encode(doc)), expected);
      // Only field p differs. Without full times its time bytes shrink to 15 and the inner field's
      // to 05, so the nested length falls from ten bytes to six and a1 becomes 61.
      const bool hasExplicitTimes = field->timeDescriptor() != kAtRowTime;
      EXPECT_EQ(ToHex(Encode(doc, /*storeFullTs=*/false)),
                hasExplicitTimes ? ToHex(kHeader + FromHex("10 61 15 00 70  01 01 05 00 78 00  00"))
                                 : expected);
    }
  }
  EXPECT_EQ(ToHex(Encode(NewRoot())), "00 00 00");
}

TEST_F(Encoding, NestedDocumentOfAllTypesParsesBackFullAndLazy) {
  Document* nested = Doc({})->nested();
  std::string body;
  for (const auto& samples : {SmallSamples(), BoundarySamples()}) {
    for (const auto& [field, bytes] : samples) {
      nested->AppendElement(field, false);
      body += bytes;
    }
  }
  body += '\0';
  Document* doc = Root(kAtRowTime, {Field("n", nested->asDocValue(), kAtRowTime)});
  doc->GetMutableKeyValueAtPath("n")->SetOrderOfField(300);
  std::string expected = kHeader + FromHex("10 f1");
  AppendLe<uint32_t>(&expected, body.size());
  expected += FromHex("05 fd2c01 6e") + body;

  // Its index times are zero, which is far from the row time and has another uniquifier.
  std::vector<JsonValue*> values(70000, Value(&DocValue::SetInt8, 7));
  doc->setArray("z", values);
  doc->mutableTimeDescriptor() = kAtRowTime;
  // The length 0x100591 is 70000 elements of 15 bytes and the closing zero.
  expected += FromHex("11 f1 91051000 05 01 7a");
  const std::string elementHead = FromHex("04 01 05  99 000000000000 00");
  for (int i = 0; i < 70000; ++i) {
    // Positions have three bytes with the high byte first, so comparing them as bytes gives the
    // numeric order: 69999 is 01 11 6f.
    expected += elementHead + std::string{char(i >> 16), char(i >> 8), char(i), 7};
  }
  expected += FromHex("00 00");
  ASSERT_TRUE(Encode(doc) == expected);

  for (const bool full : {true, false}) {
    Document* parsed = Decode(expected, full);
    EXPECT_EQ(parsed->rootTimeDescriptor().GetTimestamp(), kRowTime);
    EXPECT_TRUE(Encode(parsed) == expected);
    // Writing a lazily decoded document must not have decoded it. This is asked before Equals and
    // the lookups below, which need the contents.
    EXPECT_EQ(parsed->isFullyDecoded(), full);
    EXPECT_TRUE(parsed->Equals(doc));
    EXPECT_TRUE(Show(parsed->getValue("n")->nested(), true) == Show(nested, true));
    EXPECT_EQ(parsed->GetKeyValueAtPath("z[69999]")->timeDescriptor(), kAtRowTime);
    EXPECT_TRUE(Encode(parsed) == expected);
  }
}

TEST_F(Encoding, PositionOfFourBytesSpellsOutItsWidth) {
  const std::string bytes = kHeader + FromHex("11 b1 05 00 61  01 00 05 c1 01 04 01020304  00 00");
  Document* doc = Decode(bytes);
  EXPECT_EQ(ToHex(doc->GetKeyValueAtPath("a[0]")->arrayIndex().position()), "01 02 03 04");
  EXPECT_EQ(Encode(doc), bytes);
}

TEST_F(Encoding, PresetRowTimeStandsInForAMissingOne) {
  const std::string bytes = FromHex("00 05  a1 01 05 00 61  00");
  Document* doc = nullptr;
  ASSERT_EQ(RowColDecoder::DecodeJsonDocFromBuffer(&arena_, bytes, false, &kRowTime, nullptr, &doc),
            0);
  // The preset time is written out as if it had been in the header, which turns the leading 00
  // into the first nine bytes of kHeader.
  EXPECT_EQ(Encode(doc), kHeader + bytes.substr(2));
  EXPECT_EQ(doc->GetKeyValueAtPath("a")->timeDescriptor(), kAtRowTime);
  EXPECT_EQ(doc->getValue("a")->opType(), OP_INCREMENT);
  // With neither a time in the header nor a preset, 05 reads as time 1.
  EXPECT_EQ(Show(Decode(bytes), true), "{a:null@1/1/0}@1/1/0");
}

TEST_F(Encoding, DeleteOfAWholeRecordThatIsNotDecodedYetIsWritten) {
  JsonRecord record("key", &arena_);
  record.SetDocument(Decode(kHeader + '\0', /*fullDecode=*/false));
  ASSERT_EQ(record.deleteField(StringRef()), 0);
  EXPECT_EQ(ToHex(Encode(record.document())), "05 06 05 04 03 02 01 2c 01 15 00");
}

TEST_F(Encoding, ExplicitTimeBelowAMarkedFieldReadsBack) {
  // Field a has the default time 1, which is written as the row time and so reads back as 1000,
  // while b has to keep its 900.
  Document* doc = Root(At(1000), {Field("a", Doc({Field("b", Int(1), At(900))}))});
  EXPECT_EQ(Show(Decode(Encode(doc)), true), "{a:{b:1@900/900/0}@1000/1000/0}@1000/1000/0");
}

TEST_F(Encoding, DocumentSharedByTwoRootsIsWrittenRightByBoth) {
  DocValue* shared = Doc({Field("b", Doc({Field("c", Int(1), At(900))}))});
  Document* first = Root(At(900), {Field("a", shared)});
  const std::string before = Encode(first);
  // Written only for its effect on the shared part. Field c is at the first root's row time but
  // not at the second's, so its size differs between them and a size remembered here would be
  // wrong for first.
  Encode(Root(At(100000), {Field("a", shared)}));
  EXPECT_EQ(Encode(first), before);
}

// Without a remembered size, the top level is sized as it is written. The header still tells of a
// delete marker that comes after the writer's buffer has first filled, at the top or below it.
TEST_F(Encoding, DocumentWithoutARememberedSizeIsWrittenAsOneWithIt) {
  const auto marker = [&](StringRef key) { return Field(key, Null(), Times(0, 5, 5)); };
  const auto build = [&](bool large, DocKeyValue* last) {
    std::vector<Sample> samples = SmallSamples();
    if (large) std::ranges::move(BoundarySamples(), std::back_inserter(samples));
    Document* doc = Root(kAtRowTime, {});
    for (const Sample& sample : samples) doc->AppendElement(sample.field, true);
    if (last) doc->AppendElement(last, true);
    return doc;
  };
  const auto write = [](Document* doc) {
    std::string out;
    {
      DocByteWriter writer(AppendToString, &out);
      writer.Write("pre");
      EXPECT_EQ(doc->RowColSerialize(&writer, /*storeFullTs=*/false), 0);
    }
    return out.substr(3);
  };
  // last is a function because each case builds two documents, which must not share a field. The
  // first case expects no deletes although field p has a delete time, so such a time alone does
  // not set the flag here.
  const struct {
    bool large;
    std::function<DocKeyValue*()> last;
    bool hasDeletes;
  } cases[] = {
      {false, [] { return nullptr; }, false},
      {false, [&] { return marker("x"); }, true},
      {true, [&] { return Field("x", Doc({Field("y", Int(1))})); }, false},
      {true, [&] { return marker("x"); }, true},
      {true, [&] { return Field("x", Doc({marker("y")})); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.large << c.hasDeletes);
    Document* sized = build(c.large, c.last());
    const uint32_t size = sized->GetRowColSerializedSize(false);
    const std::string expected = write(sized);
    ASSERT_EQ(expected.size(), size);
    EXPECT_EQ((expected[0] & RootTimeDescriptor::HasDeletesMask) != 0, c.hasDeletes);

    // No size is asked for before writing; asking afterwards must give the same as for the other
    // document.
    Document* unsized = build(c.large, c.last());
    EXPECT_TRUE(write(unsized) == expected);
    EXPECT_EQ(unsized->GetRowColSerializedSize(false), size);
    EXPECT_TRUE(Decode(expected)->Equals(unsized));
  }
}

TEST_F(Encoding, WriterRefusesWhatCannotBeReadBackAndNeverOverrunsItsSize) {
  const auto write = [](Document* doc, size_t size) {
    std::string out;
    DocByteWriter writer(AppendToString, &out);
    const int err = doc->RowColSerialize(&writer, true);
    EXPECT_LE(out.size(), size);
    return err;
  };
  Document* doc = NewRoot();
  doc->set("a.b", "short");
  Encode(doc);
  doc->set("a.c", "changed through the root");
  const size_t size = Encode(doc).size();
  const std::string longText(5000, 'x');
  // Goes around the root, leaving its remembered size more than 5000 bytes short. The writer has
  // to notice and stop within the old size.
  doc->getValue("a")->nested()->set("d", longText);
  EXPECT_EQ(write(doc, size), EINVAL);

  // In turn: a field with an explicit time but no row time to measure it from, a value that was
  // never set, and a document that contains itself, whose size must be computed without endless
  // recursion.
  Document* timeless = Root({}, {Field("a", Int(1), At(50))});
  Document* unset = Root(At(5), {Field("a", JsonValueAlloc(&arena_))});
  Document* cyclic = NewRoot();
  cyclic->set("self", cyclic);
  for (Document* bad : {timeless, unset, cyclic}) {
    EXPECT_EQ(write(bad, bad->GetRowColSerializedSize(true)), EINVAL);
  }
}

// Each descriptor's widest value is written and reads back as it was; one past it is refused
// rather than cut to what fits.
TEST_F(Encoding, EachDescriptorWritesItsWidestValueAndRefusesWhatIsPastIt) {
  constexpr uint64_t kMax = (uint64_t{1} << 48) - 1;  // Times have 48 bits.
  const auto rowTime = [&](uint64_t time) {
    return Root(At(time), {Field("a", Int(1), At(time))});
  };
  const auto updateTime = [&](uint64_t time) {
    return Root(At(5), {Field("a", Int(1), Times(5, time))});
  };
  const auto insertionTime = [&](uint64_t time) {
    return Root(At(5), {Field("a", Array({Element(1, Int(1), Times(time, time))}), At(5))});
  };
  const auto absoluteIndex = [&](uint32_t index) {
    DocKeyValue* element = Field("", nullptr, At(5));
    element->SetArrayAbsIndexAndValue(index, Int(1));
    return Root(At(5), {Field("a", Array({element}), At(5))});
  };
  const auto uniquifier = [&](uint32_t uniq) {
    return Root(At(5), {Field("a", Int(1), TimeDescriptor({5, uniq}, {5, uniq}, {}))});
  };
  const auto decimal = [&](uint32_t scale, uint32_t precision) {
    return Root(At(5), {Field("a", Dec("01", scale, precision), At(5))});
  };
  // What a reader sees of each descriptor, beyond the values and times that Show prints.
  const auto stored = [](Document* doc) {
    std::string text =
        Show(doc, true) + " row " + std::to_string(doc->rootTimeDescriptor().GetTimestamp().time_);
    if (const DocKeyValue* element = doc->GetKeyValueAtPath("a[0]")) {
      text += " index " + std::to_string(element->arrayIndex().index().time_);
    }
    if (const DocValue* value = doc->getValue("a");
        value && value->GetType() == FIELD_TYPE_DECIMAL) {
      text += " scale " + std::to_string(value->GetDecimal()->scale) + " precision " +
              std::to_string(value->GetDecimal()->precision);
    }
    return text;
  };
  // Cut to 48 bits, 2^48 would become 0, 2^48+7 a believable 7, and 2^48+5 the row time itself, so
  // a writer that cut them would produce bytes that look valid.
  const struct {
    const char* what;
    Document* doc;
    bool written;
  } cases[] = {
      {"row time at 48 bits", rowTime(kMax), true},
      {"row time of 2^48", rowTime(kMax + 1), false},
      {"row time of 2^48+7", rowTime(kMax + 8), false},
      {"update time at 48 bits", updateTime(kMax), true},
      {"update time of 2^48", updateTime(kMax + 1), false},
      {"update time of 2^48+5", updateTime(kMax + 6), false},
      {"insertion time at 48 bits", insertionTime(kMax), true},
      {"insertion time of 2^48", insertionTime(kMax + 1), false},
      {"uniquifier at 32 bits", uniquifier(UINT32_MAX), true},
      {"absolute index at 32 bits", absoluteIndex(UINT32_MAX), true},
      {"decimal scale and precision at 32 bits", decimal(UINT32_MAX, UINT32_MAX), true},
      {"decimal scale of 2^31", decimal(1U << 31, 1), true},
      {"value length of four bytes",
       Root(At(5), {Field("a", Text(std::string(1 << 24, '.')), At(5))}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes;
    DocByteWriter writer(AppendToString, &bytes);
    const int err = c.doc->RowColSerialize(&writer, /*storeFullTs=*/true);
    if (!c.written) {
      EXPECT_EQ(err, EINVAL);
      continue;
    }
    ASSERT_EQ(err, 0);
    EXPECT_EQ(bytes.size(), c.doc->GetRowColSerializedSize(true));
    EXPECT_EQ(stored(Decode(bytes)), stored(c.doc));
  }
}

TEST_F(Encoding, MalformedElementsAreErrors) {
  // The number is the result when the reader is told that more bytes may follow; as a whole
  // document each case is EINVAL. A string cut short is EINVAL either way, while a key cut short
  // or a missing end is kErrPartialRead.
  const std::tuple<const char*, int> cases[] = {
      {"0b 91 05 00 61 010203040506070809 00", EINVAL},                // A date of nine bytes.
      {"11 01 05 00 61  01 00 05 c1 01 05 0102030405 00 00", EINVAL},  // A position of five.
      {"11 01 05 00 61  01 00 05 c1 05 0100000000 01 00 00", EINVAL},  // Its width in five.
      {"01 01 02 0100 05 00 61 00", EINVAL},                           // No reference time.
      {"12 01 05 00 61 00", EINVAL},                                   // No such type.
      {"03 51 05 00 61 6869", EINVAL},                                 // A short string.
      {"01 09 05 00 61 00", kErrPartialRead},                          // A short key.
      {"0a 01 05 00 61 f5 ffffffff 00 00 00", kErrPartialRead},        // A huge decimal.
      {"01 01 05 00 61", kErrPartialRead},                             // No end.
  };
  // Standard output may be the host's data.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const auto& [hex, whenPartial] : cases) {
    const std::string bytes = FromHex("00 05") + FromHex(hex);
    EXPECT_EQ(Parse(bytes), EINVAL) << hex;
    EXPECT_EQ(Parse(bytes, true), whenPartial) << hex;

    // Lazy decoding succeeds, as it does not reach the damage. The second document stays
    // undecoded, so Reduce has to meet the error by itself.
    Document* lazy[] = {Decode(bytes, false), Decode(bytes, false)};
    // Asked twice, since the error has to be reported again and not be taken for a finished
    // decode.
    EXPECT_EQ(lazy[0]->EnsureFullyDecoded() + lazy[0]->EnsureFullyDecoded(), 2 * EINVAL);
    Document* merged = nullptr;
    EXPECT_EQ(RowColReducer().Reduce(lazy, nullptr, copyMergedDoc, &merged), EINVAL);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("Invalid type (18) in the json document\n"));
  // The huge decimal announces 4294967295 bytes; memory must not be set aside on the strength of
  // that number.
  EXPECT_LT(arena_.MemoryUsage(), 1 << 20);
}

TEST_F(Encoding, DepthIsBounded) {
  const auto nest = [](size_t depth) {
    std::string bytes = kHeader;
    for (size_t i = 0; i < depth; ++i) bytes += FromHex("10 01 05 00 61");
    return bytes + std::string(depth + 1, '\0');
  };
  const MutedStderr muted;
  Document* deepest[] = {Decode(nest(kMaxDocumentDepth)), Decode(nest(kMaxDocumentDepth))};
  Document* merged = nullptr;
  EXPECT_EQ(RowColReducer().Reduce(deepest, nullptr, copyMergedDoc, &merged), 0);
  EXPECT_TRUE(Decode(Encode(merged))->Equals(deepest[0]));
  EXPECT_EQ(Parse(nest(kMaxDocumentDepth + 1)), EINVAL);
  // Must fail at the limit and not by exhausting the stack.
  EXPECT_EQ(Parse(nest(200000)), EINVAL);
}

TEST_F(Encoding, HooksSeeEachElementAndCanEndTheParse) {
  std::string seen;
  const JsonParserCallbacks hooks = {
      &seen,
      [](void* log, DocKeyValue* element, uint32_t offset) {
        *static_cast<std::string*>(log) += std::string(element->key()) + std::to_string(offset) +
                                           ":" + std::to_string(element->type()) + "(";
        return element->key() == "c" ? 77 : 0;
      },
      [](void* log) { return *static_cast<std::string*>(log) += ")", 0; }};
  // Elements start at offsets 2, 7 and 13, counted from the header, with types 16, 2 and 1.
  const std::string bytes = FromHex("00 05 10 61 05 00 61 02 01 05 00 62 00 01 01 05 00 63 00");
  // The hook's 77 becomes the parser's result, and c gets no closing call, so the log ends in an
  // open parenthesis.
  EXPECT_EQ(Parse(bytes, false, &hooks), 77);
  EXPECT_EQ(seen, "a2:16(b7:2())c13:1(");
}

// Parameter: the compression type.
class Damage : public Encoding, public testing::WithParamInterface<uint8_t> {
 protected:
  // A tree is valid if it can be walked, merged, and written to bytes that read back the same.
  static bool GivesErrorOrValidTree(const std::string& damaged, int* err) {
    // A std::string has a zero byte after its end that could hide a read past the input; the
    // vector has none.
    const std::vector<char> exact(damaged.begin(), damaged.end());
    const StringRef bytes(exact.data(), exact.size());
    Arena arena;
    Document* doc = nullptr;
    *err = RowColDecoder::DecodeJsonDocFromBuffer(&arena, bytes, true, nullptr, nullptr, &doc);
    // Runs before the error is looked at, so even a failed decode must hand back a tree that can
    // be walked.
    Document* copy = doc->CopyToArena(&arena);
    if (*err != 0) return true;

    Document* versions[] = {doc, copy};
    Document* merged = nullptr;
    if (RowColReducer({.keepDeletes = true, .insOrder = true})
            .Reduce(versions, nullptr, copyMergedDoc, &merged)) {
      return false;
    }
    Document* again = nullptr;
    const std::string rewritten = Encode(doc, false);
    return !RowColDecoder::DecodeJsonDocFromBuffer(&arena, rewritten, true, nullptr, nullptr,
                                                   &again) &&
           again->Equals(copy);
  }
};

TEST_P(Damage, EveryTruncationAndByteChangeGivesAnErrorOrAValidTree) {
  std::string plain = SmallDocument();
  if (GetParam() != CompressionType::OFF) {
    plain = Encode(Root(kAtRowTime, {Field("a", Int(1)), Field("b", Text(std::string(300, 'x')))}));
  }
  const std::string sample(Document::CompressSerializedDoc(plain, GetParam(), &arena_));
  ASSERT_EQ(sample.size() < plain.size(), GetParam() != CompressionType::OFF);

  std::vector<std::string> failures;
  {
    const MutedStderr muted;
    for (size_t at = 0; at < sample.size(); ++at) {
      int err = 0;
      GivesErrorOrValidTree(sample.substr(0, at), &err);
      // No proper prefix is a whole document, so every truncation has to fail, not just give a
      // valid tree.
      if (err == 0) failures.push_back(ToHex(sample.substr(0, at)));
      std::string changed = sample;
      for (int byte = 0; byte < 256; ++byte) {
        changed[at] = static_cast<char>(byte);
        if (!GivesErrorOrValidTree(changed, &err)) failures.push_back(ToHex(changed));
      }
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Compression, Damage,
                         testing::Values(CompressionType::OFF, CompressionType::LZF,
                                         CompressionType::LZ4, CompressionType::ZLIB));

TEST_F(Encoding, BodyIsCompressedInChunksBehindAReadableHeader) {
  // A body of 20000 bytes whose first chunk does not shrink.
  const std::string text = RandomBytes(8192) + std::string(20000 - 8 - 8192, 'x');
  const std::string plain = Encode(Root(kAtRowTime, {Field("a", Text(text))}));
  const StringRef packed = Document::CompressSerializedDoc(plain, CompressionType::LZ4, &arena_);
  // After the ten header bytes, the first now 15 instead of 05, come 5a 21, the chunk count 3, the
  // last chunk's size 3616 as 20 0e, and the stored length of the first chunk, 8192.
  EXPECT_EQ(ToHex(packed.substr(0, 18)), "15 06 05 04 03 02 01 2c 01 05 5a 21 03 00 20 0e 00 20");
  EXPECT_TRUE(packed.substr(22, 8192) == plain.substr(10, 8192));
  EXPECT_EQ(Document::CompressSerializedDoc(packed, CompressionType::LZF, &arena_).data(),
            packed.data());

  bool isCompressed = false;
  uint32_t size = 0;
  ASSERT_EQ(Document::ComputeSizePostUncompression(packed, &isCompressed, &size), 0);
  EXPECT_TRUE(isCompressed && size == plain.size());
  // Room for three whole chunks, although the last one is shorter: one byte less is refused below,
  // even though the result would fit.
  std::string out(10 + 3 * 8192, '\0');
  const MutableByteSpan room = AsMutableBytes(out);
  EXPECT_EQ(Document::DecompressSerializedDoc(packed, room.first(out.size() - 1), &size), EINVAL);
  EXPECT_EQ(Document::DecompressSerializedDoc(plain, room.first(20009), &size), EINVAL);
  ASSERT_EQ(Document::DecompressSerializedDoc(packed, room, &size), 0);
  EXPECT_TRUE(out.substr(0, size) == plain);
  // A document that was not decoded is written as its compressed bytes; one decoded in full comes
  // out plain.
  EXPECT_TRUE(Encode(Decode(packed, false)) == packed);
  EXPECT_TRUE(Encode(Decode(packed)) == plain);

  // A last chunk that does not shrink is stored as it is, without its padding.
  const std::string small = FromHex("00 00") + RandomBytes(30);
  // The body stays 30 bytes and gains eight bytes of chunk header, so the result, at 40 bytes, is
  // longer than the 32 it came from.
  EXPECT_EQ(Document::CompressSerializedDoc(small, CompressionType::ZLIB, &arena_),
            FromHex("10 00 5a 31 0100 1e00 1e00") + small.substr(2));
  EXPECT_EQ(Document::CompressSerializedDoc(StringRef(small).substr(0, 31), 1, &arena_).size(), 31);
}

TEST_F(Encoding, ChunksLargerThanEightKibExpand) {
  // LZF in chunks of 16 KiB: one full chunk of 'a', the 'a' and 62 long repeats and a short one.
  std::string stream = FromHex("00 61");
  for (int i = 0; i < 62; ++i) stream += FromHex("e0 ff 00");
  stream += FromHex("e0 06 00");
  const std::string packed = FromHex("10 00  5a 12 0100 0040 bf00") + stream;
  const std::string plain = FromHex("00 00") + std::string(16384, 'a');

  bool isCompressed = false;
  uint32_t size = 0;
  ASSERT_EQ(Document::ComputeSizePostUncompression(packed, &isCompressed, &size), 0);
  EXPECT_TRUE(isCompressed && size == plain.size());
  std::string out(plain.size(), '\0');
  ASSERT_EQ(Document::DecompressSerializedDoc(packed, AsMutableBytes(out), &size), 0);
  EXPECT_EQ(size, plain.size());
  EXPECT_TRUE(out == plain);
}

TEST_F(Encoding, MalformedChunksAreErrors) {
  // The first case holds an empty document's closing zero in one chunk of one byte. The errors
  // include a last chunk of 0x2001 bytes where chunks have 8192, a stored length above the
  // expanded one, and a stored length of zero.
  const std::pair<const char*, int> cases[] = {
      {"5a 1f 0100 0100 0100 00", 0},  // A raw chunk of the largest size.
      {"5b 11 0100 0100 0100 00", EINVAL},
      {"5a 41 0100 0100 0100 00", EINVAL},
      {"5a 28 0100 0100 0100 00", EINVAL},
      {"5a 11 0100 0120 0100 00", EINVAL},
      {"5a 11 0100 0100 0200 0000", EINVAL},
      {"5a 11 0100 0500 0000", EINVAL},
      {"5a 11 0200 0100 0020 0100 00", EINVAL},
      {"5a 21 0100 0500 0200 1000", EBADE},  // Expands to one byte.
  };
  for (const auto& [hex, err] : cases)
    EXPECT_EQ(Parse(FromHex("10 00") + FromHex(hex)), err) << hex;
}

}  // namespace
}  // namespace vesk::fs::test
