// Input: the options of a merge, and then the versions of a row. What a merge writes must decode.

#include "fuzz/fuzz_target.h"
#include "rowformat/parsed_row.h"
#include "rowformat/reducer.h"
#include "support/bytes.h"

namespace vesk::fs::test {
namespace {

enum Flags : uint8_t { kKeepDeletes = 1, kCompactTimes = 2, kProject = 4, kDefaultTimes = 8 };

constexpr StringRef kColumns[] = {"a", "c"};

// Decodes the row into flat arrays and checks that they agree: versions[i] counts the values of
// column i, so two columns of 2 and 1 versions need three entries in both valoff and ts. A row
// that fails to decode is passed over.
void CheckIndex(StringRef row) {
  ParsedRow parsed;
  parsed.Clear(row.data());
  RowColDecoder decoder;
  decoder.Init(&RowColToParsedRow, /*isJson=*/false);
  if (decoder.Decode(row, &parsed) != 0) return;

  VESK_CHECK(parsed.versions.size() == parsed.coff.size());
  size_t values = 0;
  for (size_t i = 0; i < parsed.coff.size(); ++i) {
    // Widened before the addition, so a large offset cannot wrap round and pass the check.
    VESK_CHECK(size_t{parsed.coff[i]} + parsed.clen[i] <= row.size());
    values += parsed.versions[i];
  }
  VESK_CHECK(parsed.valoff.size() == values && parsed.ts.size() == values);
  for (size_t i = 0; i < values; ++i) {
    VESK_CHECK(size_t{parsed.valoff[i]} + parsed.vallen[i] <= row.size());
  }
}

// Walks the row token by token and touches the names and binary values reported. The callbacks
// ignore their context argument, so Decode is given null for it.
bool Decodes(StringRef row) {
  static constexpr TokenCallbacks kEveryToken = {
      .StartColumn = [](void*, StringRef name) { Touch(name); },
      .StartValue = [](void*, const RowColTime*, bool) {},
      .GetDelete = [](void*) {},
      .GetExtFile = [](void*, uint32_t, uint32_t, uint32_t) {},
      .GetBinary = [](void*, StringRef data) { Touch(data); },
      .GetDeleteExact = [](void*) {}};
  RowColDecoder decoder;
  decoder.Init(&kEveryToken, /*isJson=*/false);
  return decoder.Decode(row, nullptr) == 0;
}

}  // namespace

std::vector<std::string> Seeds() {
  const std::string full = FromHex(
      "01 6400000000000000 84  0100 61  10 2c01000000000000 01 4e  90 c800000000000000 01 4f"
      "0100 62  94 9600000000000000  0100 63  91 f401000000000000 0100 43");
  const std::string compact = FromHex(
      "16 e803000000000000 84  0100 61  10 04 2003 01 64  90 15 0a 00 05 01 6f"
      "0100 62  01 04 7003  92 04 5c03 01000000 79");
  const std::string file = FromHex("84 0100 61  88 0600000000000000 01000000 02000000 03000000");
  // In the second head, 0x0e is 2 + 4 + 8: compacted times, projection and default times. The
  // bytes after it set maxNumValues to 1, minNumValues to 1 and minCellTS to 0x50, which is 80.
  return {JoinParts({FromHex("01 05"), full, compact}),
          JoinParts({FromHex("0e 01 01 50"), compact, file, full})};
}

void TryInput(std::string_view input) {
  Parts parts(input);
  ByteReader head(parts.Next());
  const uint8_t flags = head.ReadByte();
  ReducerOptions options = {.keepDeletes = (flags & kKeepDeletes) != 0,
                            .compressTime = (flags & kCompactTimes) != 0};
  options.maxNumValues = head.ReadByte();
  options.minNumValues = head.ReadByte();
  options.minCellTS = head.ReadByte();
  options.reqMinCellTS = head.ReadByte();
  options.minDelEntryTS = head.ReadByte();
  // The shift keeps the amount taken off below 2^63; zero leaves the default limit as it is.
  options.maxCellTS -= head.ReadLe<uint64_t>() >> 1;
  if (flags & kProject) options.fields = kColumns;

  std::vector<StringRef> rows;
  // Stays empty without kDefaultTimes, and otherwise runs parallel to rows.
  std::vector<RowColTime> times;
  while (!parts.empty()) {
    rows.push_back(parts.Next());
    if (flags & kDefaultTimes) times.push_back({0, 1000, 1});
    CheckIndex(rows.back());
    // Input rows may be malformed, so the result is dropped here; only merged output has to
    // decode.
    Decodes(rows.back());
  }
  std::string merged;
  RowMeta meta;
  if (RowColReducer(options).Reduce(rows, times, &meta, AppendToString, &merged) != 0) return;
  VESK_CHECK(merged.empty() || Decodes(merged));
}

}  // namespace vesk::fs::test
