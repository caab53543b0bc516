/*
 * Keeps a tablet's rows in a set ordered by key, with one heap block per row for the key and the
 * parts that puts and deletes brought. A put appends its parts, which replaces the block, and
 * folds them together once too many have gathered. A read first tries to copy the parts straight
 * out; failing that, it gathers a family's inputs, newest first, and runs them through the
 * reducer. Views of keys and parts point into the block, so they end when that block is freed. The
 * scripted statuses of RowFaults share no state with the rows.
 */
#include "standin/cluster/tables/tablet_rows.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "base/arena.h"
#include "base/byte_order.h"
#include "rowformat/byte_streams.h"
#include "rowformat/doc_key_value.h"
#include "rowformat/doc_value.h"
#include "rowformat/document.h"
#include "rowformat/field_path.h"
#include "rowformat/reducer.h"
#include "rowformat/row_decoder.h"
#include "standin/cluster/tables/page_writer.h"
#include "standin/cluster/tables/table_commands.h"

namespace vesk::fs::standin::tables {
namespace {

// A block starts with its size and its key's length; each part with its length, its family and
// its time.
constexpr size_t kBlockHead = 4 + 2;
// Within a part the length lies at offset 0, the family at 4 and the time at 6, so the bytes start
// at 14. The fields are unaligned, which is why they go through LoadLe and StoreLe.
constexpr size_t kPartHead = 4 + 2 + 8;
// The family of a part that deletes the whole row.
constexpr uint16_t kWholeRow = 0x7fff;
// Marks a part that a read of all its columns and versions gives back unchanged: one version of
// each column, in order, with a time of its own, and no delete.
constexpr uint16_t kPlainPart = 0x8000;
// So many parts of a row are merged into one for each family.
constexpr size_t kPartsBeforeCompaction = 16;

// One part as read from a block: the family has its plain mark stripped, and the bytes still
// belong to the block.
struct Part {
  uint16_t family;
  int64_t time;
  std::string_view bytes;
};

// Lists the parts in the order they were appended, oldest first. The length counts the bytes
// without the head, so a part of 20 bytes moves the walk on by 34. A row that holds its key alone
// gives an empty list.
std::vector<Part> PartsOf(std::string_view parts) {
  std::vector<Part> all;
  while (!parts.empty()) {
    const uint32_t length = LoadLe<uint32_t>(parts.data());
    // The mark shares the family's 16 bits, so it is masked off before the id is compared with
    // another.
    all.push_back({static_cast<uint16_t>(LoadLe<uint16_t>(parts.data() + 4) & ~kPlainPart),
                   LoadLe<int64_t>(parts.data() + 6), parts.substr(kPartHead, length)});
    parts.remove_prefix(kPartHead + length);
  }
  return all;
}

// Builds the smallest row that deletes a whole row: one flag byte, then the time in eight bytes.
std::string RowDeleteToken(int64_t time) {
  std::string token(9, '\0');
  token[0] = static_cast<char>(kRowColDeleteAll | kRowColLastValueFlag);
  StoreLe<int64_t>(token.data() + 1, time);
  return token;
}

void ToString(void* out, const char* bytes, size_t length) {
  static_cast<std::string*>(out)->append(bytes, length);
}

void ToPage(void* out, const char* bytes, size_t length) {
  static_cast<PageWriter*>(out)->Write({bytes, length});
}

void Discard(void*, const char*, size_t) {}

// The parts of a family, newest first, with what their full times leave out.
struct FamilyInputs {
  std::vector<StringRef> rows;
  // Runs parallel to rows: times[i] belongs to rows[i].
  std::vector<RowColTime> times;
  // Tells a family that was written apart from one that merely picked up the row's deletes.
  bool hasOwnPart = false;
};

// Walks the parts from the last appended to the first, since the reducer is handed its inputs
// newest first. With withRowDeletes, the whole-row deletes are mixed in at their place, so that
// they bear on this family's older parts.
FamilyInputs InputsOf(std::span<const Part> parts, uint16_t family, bool withRowDeletes) {
  FamilyInputs inputs;
  for (size_t i = parts.size(); i-- > 0;) {
    const Part& part = parts[i];
    if (part.family != family && !(withRowDeletes && part.family == kWholeRow)) continue;
    inputs.hasOwnPart |= part.family == family;
    inputs.rows.push_back(part.bytes);
    // The part's index serves as its merge sequence, which ranks parts of equal time: of two parts
    // put at time 500 at indexes 3 and 4, the one with 4 is the newer.
    inputs.times.emplace_back(kRowColInvalidEntryTS, part.time, 0, static_cast<int32_t>(i));
  }
  return inputs;
}

// Gives the distinct ids in ascending order, which is also the order in which a read writes
// families. Whole-row deletes are no family, so a row that holds nothing else gives an empty list.
std::vector<uint16_t> FamiliesOf(std::span<const Part> parts) {
  std::vector<uint16_t> families;
  for (const Part& part : parts) {
    if (part.family != kWholeRow) families.push_back(part.family);
  }
  std::ranges::sort(families);
  families.erase(std::ranges::unique(families).begin(), families.end());
  return families;
}

// Parses the bytes as one map and checks it pair by pair. A nested or repeated structure, trailing
// data, a delete or a value without its own time makes it false, because such a part reads
// differently once merged. Append stores the answer as the mark that ReadPlain trusts without
// parsing again.
bool IsPlain(std::string_view bytes) {
  RowColParseCtx ctx(bytes);
  if (RowColParseNext(&ctx) != 0 || ctx.state != RowColParseCtx::kFoundValue ||
      ctx.value.type != kRowColMap || !ctx.value.isLast) {
    return false;
  }
  std::optional<std::string_view> previous;
  for (;;) {
    if (RowColParseNext(&ctx) != 0) return false;
    // A map without columns is not plain: a read of it should give nothing, while a copy would
    // give the empty map.
    if (ctx.state == RowColParseCtx::kFinished) return previous.has_value();
    // Names must rise strictly, so a repeated column fails here as well as one out of order: a, b
    // passes, while a, a and b, a do not.
    if (ctx.state != RowColParseCtx::kFoundField || (previous && !(*previous < ctx.field))) {
      return false;
    }
    previous = ctx.field;
    // isLast means that no second version follows. The default version stands for a missing time,
    // which has to be filled in from the part's own time by a merge.
    if (RowColParseNext(&ctx) != 0 || ctx.state != RowColParseCtx::kFoundValue ||
        !ctx.value.isLast || IsRowColDelete(ctx.value.type) || ctx.rctime.CellTS() < 0 ||
        ctx.rctime.CellTS() == kRowColDefaultVersion) {
      return false;
    }
  }
}

// Whether a read takes every column and version that a plain part holds.
bool TakesAll(const RowSelection& selection) {
  // The version limits need no look here, since a plain part holds one version of each column.
  if (selection.isJson || selection.withDeletes || selection.minTime != 0 ||
      selection.maxTime != RowSelection::kNoEnd) {
    return false;
  }
  // An empty list of names stands for the whole family, so naming families alone still allows a
  // plain copy.
  return std::ranges::all_of(selection.families,
                             [](const auto& family) { return family.second.empty(); });
}

// Copies the parts of a row that needs no merge: each is plain and its family's only one, in the
// order of the families. False when the row needs a merge.
bool ReadPlain(std::string_view parts, const RowSelection& selection, PageWriter& out,
               std::vector<FamilyLength>* lengths) {
  if (!TakesAll(selection)) return false;
  // Starts below 0 so that family 0 is accepted as the first.
  int32_t previous = -1;
  for (std::string_view rest = parts; !rest.empty();) {
    const uint32_t length = LoadLe<uint32_t>(rest.data());
    const uint16_t family = LoadLe<uint16_t>(rest.data() + 4);
    // The first pass checks the whole row before a byte is written, so a false leaves the page
    // untouched. Families 1, 3 pass; 1, 1 need a merge and 3, 1 would come out of order. A
    // whole-row delete is stored without the mark and so forces the merge too.
    if (!(family & kPlainPart) || (family & ~kPlainPart) <= previous) return false;
    previous = family & ~kPlainPart;
    rest.remove_prefix(kPartHead + length);
  }
  for (std::string_view rest = parts; !rest.empty();) {
    const uint32_t length = LoadLe<uint32_t>(rest.data());
    const int32_t family = LoadLe<uint16_t>(rest.data() + 4) & ~kPlainPart;
    if (selection.families.empty() || selection.families.contains(family)) {
      // True here means that the row was dealt with, not that it fitted; ReadRow asks the page
      // whether it overflowed.
      if (!out.Write(rest.substr(kPartHead, length))) return true;
      lengths->push_back({family, length});
    }
    rest.remove_prefix(kPartHead + length);
  }
  return true;
}

// Paths sort as a document merge expects them.
bool PathBefore(StringRef a, StringRef b) {
  // Names that the comparator cannot compare fall back to the order of their bytes.
  int32_t order = 0;
  return JsonFieldNameComparator::Compare(a, b, &order) == 0 ? order < 0 : a < b;
}

// Merges one family and writes it to the page. It can fail after some bytes have gone out, so the
// caller remembers where the family began and cuts back to there.
bool ReadTokens(const FamilyInputs& inputs, const RowSelection& selection, int32_t family,
                std::span<const std::string> names, PageWriter& out) {
  ReducerOptions options;
  options.familyId = family;
  options.minCellTS = selection.minTime;
  options.maxCellTS = selection.maxTime;
  options.maxNumValues = selection.maxVersions;
  if (const auto kept = selection.keptVersions.find(family); kept != selection.keptVersions.end()) {
    // The stricter limit holds: a read that asks for 5 versions of a family that keeps 3 gets at
    // most 3.
    options.maxNumValues = std::min(options.maxNumValues, kept->second);
  }
  // The references point into names, which has to outlive the reduction.
  const std::vector<StringRef> fields(names.begin(), names.end());
  options.fields = fields;
  options.keepDeletes = selection.withDeletes;
  const RowColReducer reducer(options);
  return reducer.Reduce(inputs.rows, inputs.times, nullptr, ToPage, &out) == 0;
}

// A share's document times stand for its row time, which is the put's time; shares put within one
// millisecond are told apart, newer above older, as the server's own row times would be.
std::vector<RowColTime> DocumentTimes(const FamilyInputs& inputs) {
  std::vector<RowColTime> times;
  times.reserve(inputs.times.size());
  for (const RowColTime& time : inputs.times) {
    // Adding 1 keeps the third value above 0 even for the oldest part. Parts at indexes 0 and 1,
    // both put at 500, become (500, 500, 1, 0) and (500, 500, 2, 1), so the second is newer.
    times.emplace_back(time.CellTS(), time.CellTS(), static_cast<uint32_t>(time.MergeSeq()) + 1,
                       time.MergeSeq());
  }
  return times;
}

bool ReadDocument(const FamilyInputs& inputs, int32_t family, std::span<const std::string> names,
                  PageWriter& out) {
  // The names are paths inside the family's stored document: the content of any other family
  // than the root's lies in the wrapper's one field, so the client names it "v" or "v.<rest>".
  std::vector<StringRef> fields(names.begin(), names.end());
  // A caller may name the paths in whatever order; the reducer gets them sorted.
  std::ranges::sort(fields, PathBefore);
  ReducerOptions options;
  options.familyId = family;
  options.fields = fields;
  // This result goes to the client, unlike that of CompactDocuments, which keeps deletes for later
  // merges.
  options.isFinalReduce = true;
  const RowColReducer reducer(options);
  Arena arena;
  Document* merged = nullptr;
  if (reducer.ReduceJson(&arena, inputs.rows, DocumentTimes(inputs), copyMergedDoc, &merged) != 0) {
    return false;
  }
  // Nothing left of the family is a success that writes nothing, and ReadRow then lists no length
  // for it.
  if (!merged || merged->numChild() == 0) return true;
  merged->GetRowColSerializedSize(/*storeFullTs=*/false);
  DocByteWriter writer(ToPage, &out);
  return merged->RowColSerialize(&writer, /*storeFullTs=*/false) == 0;
}

// Collects the cells of a merged row as words of the listing.
struct CellWords {
  // The callbacks build up state: a column's name holds for the values that follow it, and a
  // value's time for the content or delete reported after it. Anything reported before the first
  // column has no name and is listed as the row's own.
  static void StartColumn(void* arg, StringRef name) {
    static_cast<CellWords*>(arg)->column = std::string(name);
  }
  static void StartValue(void* arg, const RowColTime* time, bool) {
    static_cast<CellWords*>(arg)->time = time->CellTS();
  }
  static void GetDelete(void* arg) { static_cast<CellWords*>(arg)->Add("!delete"); }
  static void GetDeleteExact(void* arg) { static_cast<CellWords*>(arg)->Add("!delete-exact"); }
  static void GetBinary(void* arg, StringRef data) {
    static_cast<CellWords*>(arg)->Add("=" + EscapedKey(data));
  }
  static void GetExtFile(void* arg, uint32_t cid, uint32_t cinum, uint32_t uniq) {
    static_cast<CellWords*>(arg)->Add("=file:" + std::to_string(cid) + "." + std::to_string(cinum) +
                                      "." + std::to_string(uniq));
  }

  // Family 2, column a and time 500 with the value x give 2:a@500=x, and a delete there gives
  // 2:a@500!delete. Without a column the word starts 2@500.
  void Add(const std::string& what) {
    const std::string where = column ? ":" + EscapedKey(*column) : "";
    words->push_back(std::to_string(family) + where + "@" + std::to_string(time) + what);
  }

  standin::Row* words;
  int32_t family;
  std::optional<std::string> column;  // None for the row's own deletes.
  int64_t time = 0;
};

// The argument of these callbacks is the CellWords passed to Decode, which each of them casts
// back.
constexpr TokenCallbacks kCellWords = {
    .StartColumn = CellWords::StartColumn,
    .StartValue = CellWords::StartValue,
    .GetDelete = CellWords::GetDelete,
    .GetExtFile = CellWords::GetExtFile,
    .GetBinary = CellWords::GetBinary,
    .GetDeleteExact = CellWords::GetDeleteExact,
};

// A document as JSON text, enough to tell what it holds.
void AppendText(const DocValue& value, std::string& text) {
  // Recurses through nested documents and arrays, appending to one string. A document with an
  // integer x of 1 and an array y of true and null gives {"x":1,"y":[true,null]}. Binary content
  // is shown by its length alone, and types without a branch of their own read as deleted.
  const FIELDTYPE type = value.GetType();
  if (type == FIELD_TYPE_DOCUMENT || type == FIELD_TYPE_ARRAY) {
    const Document* nested = value.nested();
    text += type == FIELD_TYPE_ARRAY ? '[' : '{';
    bool first = true;
    for (const DocKeyValue* field : nested->children()) {
      // The exchange yields true once, for the first child, so the comma goes between children and
      // not before them.
      if (!std::exchange(first, false)) text += ',';
      if (type == FIELD_TYPE_DOCUMENT) text += '"' + std::string(field->key()) + "\":";
      if (field->value()) {
        AppendText(*field->value(), text);
      } else {
        text += "deleted";
      }
    }
    text += type == FIELD_TYPE_ARRAY ? ']' : '}';
  } else if (type == FIELD_TYPE_UTF8) {
    text += '"' + std::string(value.GetStringValue().view()) + '"';
  } else if (type == FIELD_TYPE_BOOL) {
    text += value.BoolValue() ? "true" : "false";
  } else if (IsIntegerType(type)) {
    text += std::to_string(value.INT64Value());
  } else if (IsNumberType(type)) {
    text += std::to_string(value.DoubleValue());
  } else if (IsTimeType(type)) {
    text += std::to_string(value.TimeValue());
  } else if (type == FIELD_TYPE_BINARY) {
    text += "binary:" + std::to_string(value.GetBinaryValue().len);
  } else if (type == FIELD_TYPE_DECIMAL) {
    text += "decimal";
  } else {
    text += type == FIELD_TYPE_NULL ? "null" : "deleted";
  }
}

void ListFamily(std::span<const Part> parts, uint16_t family, bool isJson, standin::Row& words) {
  // Document tables drop a deleted row through Erase instead of marking it, so there are no
  // whole-row deletes to mix in.
  const FamilyInputs inputs = InputsOf(parts, family, /*withRowDeletes=*/!isJson);
  if (isJson) {
    // Documents are shown as their text, each share on its own and the oldest first.
    for (size_t i = inputs.rows.size(); i-- > 0;) {
      Arena arena;
      Document* document = nullptr;
      // The put's time stands in for fields that were stored without one.
      const TimeAndUniq rowTs = {static_cast<uint64_t>(inputs.times[i].CellTS()), 0};
      // Stays as it is when the part does not decode, so one bad part shows up in the list without
      // hiding the others.
      std::string text = "?";
      if (RowColDecoder::DecodeJsonDocFromBuffer(&arena, inputs.rows[i], true, &rowTs, nullptr,
                                                 &document) == 0) {
        text.clear();
        AppendText(*document->asDocValue(), text);
      }
      words.push_back(std::to_string(family) + "@" + std::to_string(inputs.times[i].CellTS()) +
                      "=" + EscapedKey(text));
    }
    return;
  }
  ReducerOptions options;
  // Without this the merge would swallow the deletes, and the listing could not show them.
  options.keepDeletes = true;
  const RowColReducer reducer(options);
  std::string merged;
  if (reducer.Reduce(inputs.rows, inputs.times, nullptr, ToString, &merged) != 0) {
    words.push_back(std::to_string(family) + "?");
    return;
  }
  if (merged.empty()) return;
  CellWords cells{.words = &words, .family = family};
  RowColDecoder decoder;
  decoder.Init(&kCellWords, /*isJson=*/false);
  // Words gathered before a failed decode stay in the list; the question mark after them tells
  // that it is incomplete.
  if (decoder.Decode(merged, &cells) != 0) words.push_back(std::to_string(family) + "?");
}

}  // namespace

// ---- TabletRows ----

std::string_view TabletRows::Stored::key() const {
  // The view lasts as long as this block. Append and TakeParts replace the block but copy the key
  // unchanged, so the set's order holds although block is mutable.
  return {block.get() + kBlockHead, LoadLe<uint16_t>(block.get() + 4)};
}

// The parts run from the end of the key to the end of the block. With a key of 3 bytes they start
// at 9, and a block of just 9 bytes has none.
std::string_view TabletRows::Stored::parts() const {
  const size_t start = kBlockHead + LoadLe<uint16_t>(block.get() + 4);
  return {block.get() + start, LoadLe<uint32_t>(block.get()) - start};
}

TabletRows::TabletRows() = default;
TabletRows::TabletRows(TabletRows&&) noexcept = default;
TabletRows& TabletRows::operator=(TabletRows&&) noexcept = default;
TabletRows::~TabletRows() = default;

size_t TabletRows::bytes() const {
  size_t total = 0;
  for (const Stored& row : rows_) total += LoadLe<uint32_t>(row.block.get());
  return total;
}

std::optional<std::string> TabletRows::MiddleKey() const {
  if (rows_.empty()) return std::nullopt;
  // Steps to index size / 2: of 5 rows the third, of 4 also the third. A single row is its own
  // middle, and a split there moves it out. The key is copied, so it outlives the row's block.
  return std::string(std::next(rows_.begin(), static_cast<ptrdiff_t>(rows_.size() / 2))->key());
}

TabletRows TabletRows::SplitAt(std::string_view key) {
  TabletRows after;
  for (auto at = rows_.lower_bound(key); at != rows_.end();) {
    // The iterator moves on before its row is extracted, since extraction takes that element out
    // of this set. Rows come in order, so the end is the right hint for each insertion.
    after.rows_.insert(after.rows_.end(), std::move(rows_.extract(at++).value()));
  }
  return after;
}

void TabletRows::Absorb(TabletRows&& after) {
  // Moves the nodes over without copying blocks. A key found in both sets would stay behind and be
  // dropped by the clear.
  rows_.merge(after.rows_);
  after.rows_.clear();
}

bool TabletRows::IsWellFormed(std::string_view bytes, bool isJson) {
  if (isJson) {
    Arena arena;
    // The document dies with the arena, so only whether it decoded gets out.
    return DecodeDocument(arena, bytes) != nullptr;
  }
  ReducerOptions options;
  options.keepDeletes = true;
  const StringRef rows[] = {bytes};
  // A merge of the single part with its output thrown away parses it whole; a status other than 0
  // means that it is malformed.
  return RowColReducer(options).Reduce(rows, Discard, nullptr) == 0;
}

Document* TabletRows::DecodeDocument(Arena& arena, std::string_view bytes) {
  Document* document = nullptr;
  if (RowColDecoder::DecodeJsonDocFromBuffer(&arena, bytes, /*fullDecode=*/true, nullptr, nullptr,
                                             &document) != 0) {
    return nullptr;
  }
  return document;
}

// Finds the row or creates it with its key alone. The reference stays good while other rows come
// and go, as a set does not move its elements.
const TabletRows::Stored& TabletRows::RowFor(std::string_view key) {
  auto found = rows_.find(key);
  if (found != rows_.end()) return *found;
  const size_t size = kBlockHead + key.size();
  Stored row{std::make_unique_for_overwrite<char[]>(size)};
  StoreLe<uint32_t>(row.block.get(), size);
  // The length has 16 bits, which kMaxKeyLength just fills.
  StoreLe<uint16_t>(row.block.get() + 4, key.size());
  std::memcpy(row.block.get() + kBlockHead, key.data(), key.size());
  // Here found is the end of the set and merely a hint; the set still puts the row at its sorted
  // place.
  return *rows_.insert(found, std::move(row));
}

// Copies the whole block into a larger one with the new part at its end, so the order of calls is
// the order of age. A block of 9 bytes that takes a part of 20 grows to 43. The cost rises with
// the row's size, which compaction keeps down.
void TabletRows::Append(const Stored& row, int32_t family, int64_t time, std::string_view bytes,
                        bool plain) {
  const uint32_t size = LoadLe<uint32_t>(row.block.get());
  const uint32_t grown = size + kPartHead + bytes.size();
  auto block = std::make_unique_for_overwrite<char[]>(grown);
  std::memcpy(block.get(), row.block.get(), size);
  StoreLe<uint32_t>(block.get(), grown);
  char* part = block.get() + size;
  StoreLe<uint32_t>(part, bytes.size());
  // Ids end at 0x7ffe and the whole-row mark is 0x7fff, so the top bit is free for the plain mark.
  StoreLe<uint16_t>(part + 4, static_cast<uint16_t>(family | (plain ? kPlainPart : 0)));
  StoreLe<int64_t>(part + 6, time);
  std::memcpy(part + kPartHead, bytes.data(), bytes.size());
  // The old block goes only after both copies, so views of the row's former parts end here.
  row.block = std::move(block);
}

// Part views taken earlier point into the block given back: keep it for as long as they are read.
std::unique_ptr<char[]> TabletRows::TakeParts(const Stored& row) {
  const std::string_view key = row.key();
  const size_t size = kBlockHead + key.size();
  auto block = std::make_unique_for_overwrite<char[]>(size);
  StoreLe<uint32_t>(block.get(), size);
  StoreLe<uint16_t>(block.get() + 4, key.size());
  std::memcpy(block.get() + kBlockHead, key.data(), key.size());
  // The key view refers to the old block, so it is used up before the swap.
  std::swap(block, row.block);
  return block;
}

// Merges each family's parts into one, with the deletes that hold. A delete hides only what was
// written before it, so once merged the row's own deletes have nothing left to hide.
void TabletRows::Compact(const Stored& row) {
  const std::vector<Part> parts = PartsOf(row.parts());
  std::vector<std::pair<uint16_t, std::string>> merged;
  ReducerOptions options;
  options.keepDeletes = true;
  const RowColReducer reducer(options);
  for (const uint16_t family : FamiliesOf(parts)) {
    const FamilyInputs inputs = InputsOf(parts, family, /*withRowDeletes=*/true);
    std::string bytes;
    // Nothing has been changed yet, so a failure leaves the row with its parts as they were.
    if (reducer.Reduce(inputs.rows, inputs.times, nullptr, ToString, &bytes) != 0) return;
    merged.emplace_back(family, std::move(bytes));
  }
  (void)TakeParts(row);
  for (const auto& [family, bytes] : merged) {
    // The merge was given each input's time, so the new part carries 0. A family of which nothing
    // is left gets no part. Checking for plainness anew lets later reads copy the merged part
    // directly.
    if (!bytes.empty()) Append(row, family, 0, bytes, IsPlain(bytes));
  }
}

// Merges the document parts older than the row's newest time into one for each family, each
// field keeping its own time and its delete, so that what comes later merges over it as it would
// have over the parts. The newest parts stay as they are: a later put of the same millisecond
// tells itself apart from them by its place.
void TabletRows::CompactDocuments(const Stored& row) {
  const std::vector<Part> parts = PartsOf(row.parts());
  // Needs at least one part, which Put ensures by calling this above the limit.
  int64_t newest = parts.front().time;
  for (const Part& part : parts) newest = std::max(newest, part.time);
  std::vector<Part> older;
  std::vector<Part> newer;
  // Parts at 100, 200, 300 and 300 split into two older and two newer, each list still in the
  // order of arrival.
  for (const Part& part : parts) (part.time < newest ? older : newer).push_back(part);
  // With fewer than two older parts there is nothing to fold, as when one millisecond brought them
  // all; the row then stays above the limit.
  if (older.size() < 2) return;
  ReducerOptions options;
  options.keepDeletes = true;
  const RowColReducer reducer(options);
  std::vector<std::tuple<uint16_t, int64_t, std::string>> merged;
  for (const uint16_t family : FamiliesOf(older)) {
    const FamilyInputs inputs = InputsOf(older, family, /*withRowDeletes=*/false);
    int64_t time = 0;
    // The merged part takes the newest time among its inputs, which is still below that of the
    // parts kept.
    for (const RowColTime& part : inputs.times) time = std::max(time, part.CellTS());
    Arena arena;
    Document* document = nullptr;
    if (reducer.ReduceJson(&arena, inputs.rows, DocumentTimes(inputs), copyMergedDoc, &document) !=
        0) {
      return;
    }
    std::string bytes;
    if (document != nullptr) {
      // Full times are stored because the fields come from different puts, and one time for the
      // part could not stand for them.
      bytes.reserve(document->GetRowColSerializedSize(/*storeFullTs=*/true));
      DocByteWriter writer(ToString, &bytes);
      if (document->RowColSerialize(&writer, /*storeFullTs=*/true) != 0) return;
    }
    merged.emplace_back(family, time, std::move(bytes));
  }
  // The newer parts are read from the old block.
  const std::unique_ptr<char[]> old = TakeParts(row);
  // The merged parts go in before the newer ones, since place in the block decides between equal
  // times.
  for (const auto& [family, time, bytes] : merged) {
    if (!bytes.empty()) Append(row, family, time, bytes, /*plain=*/false);
  }
  for (const Part& part : newer) Append(row, part.family, part.time, part.bytes, /*plain=*/false);
}

void TabletRows::Put(std::string_view key, int64_t time, std::span<const FamilyPart> parts,
                     bool isJson) {
  const Stored& row = RowFor(key);
  for (const FamilyPart& part : parts) {
    // The parts of one put share its time. Document parts are not marked, as their reads go
    // through a merge.
    Append(row, part.id, time, part.bytes, !isJson && IsPlain(part.bytes));
  }
  // Counts parts over all families: 16 stay as they are, and the 17th sets off the merge.
  if (PartsOf(row.parts()).size() <= kPartsBeforeCompaction) return;
  isJson ? CompactDocuments(row) : Compact(row);
}

void TabletRows::DeleteRow(std::string_view key, int64_t time) {
  // A key without a row gets one that holds just the delete, and it then counts as a row and is
  // found by Within.
  const Stored& row = RowFor(key);
  Append(row, kWholeRow, time, RowDeleteToken(time), /*plain=*/false);
}

void TabletRows::Erase(std::string_view key) {
  if (const auto found = rows_.find(key); found != rows_.end()) rows_.erase(found);
}

bool TabletRows::Read(std::string_view key, const RowSelection& selection, PageWriter& out,
                      std::vector<FamilyLength>* lengths) const {
  lengths->clear();
  const auto found = rows_.find(key);
  // A missing row is a success with no lengths, so false is left for overflow and failed merges.
  return found == rows_.end() || ReadRow(*found, selection, out, lengths);
}

bool TabletRows::ReadRow(const Stored& row, const RowSelection& selection, PageWriter& out,
                         std::vector<FamilyLength>* lengths) {
  lengths->clear();
  // The quick way out; when it declines, nothing has been written and the merge below starts from
  // a clean page.
  if (ReadPlain(row.parts(), selection, out, lengths)) return !out.overflowed();
  const std::vector<Part> parts = PartsOf(row.parts());
  std::vector<uint16_t> families;
  if (selection.families.empty()) {
    families = FamiliesOf(parts);
  } else {
    // The map is ordered by id, so the families come out ascending here as they do from
    // FamiliesOf.
    for (const auto& [id, names] : selection.families) families.push_back(id);
  }
  // The empty list that stands for a whole family; being static, it can be bound to a reference
  // below without a copy.
  static const std::vector<std::string> kWhole;
  for (const uint16_t family : families) {
    const FamilyInputs inputs = InputsOf(parts, family, !selection.isJson);
    // Without this check a family that was asked for but not written could come back with nothing
    // but the row's deletes.
    if (!inputs.hasOwnPart) continue;
    const auto named = selection.families.find(family);
    const std::vector<std::string>& names =
        named == selection.families.end() ? kWhole : named->second;
    const size_t start = out.size();
    const bool read = selection.isJson ? ReadDocument(inputs, family, names, out)
                                       : ReadTokens(inputs, selection, family, names, out);
    if (out.overflowed()) return false;
    if (!read) {
      // Cuts off what the failed merge wrote; families finished before it stay on the page and in
      // lengths.
      out.Truncate(start);
      return false;
    }
    if (out.size() > start) {
      lengths->push_back({family, static_cast<uint32_t>(out.size() - start)});
    }
  }
  return true;
}

TabletRows::Range TabletRows::Within(std::string_view start, std::string_view end) const {
  Range range;
  range.begin_.at_ = rows_.lower_bound(start);
  range.end_.at_ = end.empty() ? rows_.end() : rows_.lower_bound(end);
  // A reversed range, such as from m to c, would put the end before the beginning, and a loop that
  // compares with != would run past it. It is made empty instead.
  if (!end.empty() && end < start) range.end_.at_ = range.begin_.at_;
  return range;
}

void TabletRows::Describe(standin::Table& out, bool isJson) const {
  for (const Stored& row : rows_) {
    standin::Row& words = out.emplace_back(standin::Row{EscapedKey(row.key())});
    const std::vector<Part> parts = PartsOf(row.parts());
    // A row that holds only whole-row deletes has no family to list and shows as its key alone.
    for (const uint16_t family : FamiliesOf(parts)) ListFamily(parts, family, isJson, words);
  }
}

void TabletRows::DescribeBytes(standin::Table& out) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const Stored& row : rows_) {
    standin::Row& words = out.emplace_back(standin::Row{EscapedKey(row.key())});
    // PartsOf strips the plain mark, so the listed number is the family itself. Family 2 with the
    // bytes 10 and 255 gives 2:0aff.
    for (const Part& part : PartsOf(row.parts())) {
      std::string word = std::to_string(part.family) + ":";
      for (const char c : part.bytes) {
        // A char can be negative, and its shifted value would then index outside the digits.
        const auto byte = static_cast<unsigned char>(c);
        word += kDigits[byte >> 4];
        word += kDigits[byte & 15];
      }
      words.push_back(std::move(word));
    }
  }
}

// ---- RowFaults ----

std::vector<int> RowFaults::Strike(uint16_t procedure, const Machine* machine, size_t rows,
                                   const Fid* table) {
  // The first script that fits strikes, and the rest wait: two scripts for one procedure take
  // effect one after the other.
  for (auto script = scripts.begin(); script != scripts.end(); ++script) {
    if (script->procedure != procedure || (script->machine && script->machine != machine) ||
        (script->table && (table == nullptr || !(*table == *script->table)))) {
      continue;
    }
    // Filled with the last status, then overlaid from the front: statuses 5, 7 for 4 rows give 5,
    // 7, 7, 7, or 7, 7, 7, 5 with fromLast. An empty script gives zeros, and statuses beyond the
    // rows are ignored.
    std::vector<int> statuses(rows, script->statuses.empty() ? 0 : script->statuses.back());
    std::copy_n(script->statuses.begin(), std::min(rows, script->statuses.size()),
                statuses.begin());
    if (script->fromLast) std::ranges::reverse(statuses);
    // Erasing invalidates the iterator, which does no harm as the function returns at once with
    // its own copy of the statuses.
    if (--script->count == 0) scripts.erase(script);
    return statuses;
  }
  return {};
}

}  // namespace vesk::fs::standin::tables
