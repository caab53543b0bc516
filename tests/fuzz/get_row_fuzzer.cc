// Input: where a get reply says a row lies (its offset, then the id and length of each family),
// and the reply's bytes. A row that the client accepts must hand out cells that lie in its own
// copy of the row.

#include "base/byte_reader.h"
#include "dbserver.pb.h"
#include "fuzz/fuzz_target.h"
#include "support/bytes.h"
#include "table/c_row_cells.h"
#include "table/c_row_result.h"

namespace vesk::fs::test {
namespace {

enum Flags : uint8_t { kJson = 1 };

void TouchCell(const VeskCCell& cell) {
  Touch({reinterpret_cast<const char*>(cell.getRow()), cell.getRowLen()});
  Touch({reinterpret_cast<const char*>(cell.getQualifier()), cell.getQualLen()});
  Touch({reinterpret_cast<const char*>(cell.getValue()), cell.getValLen()});
}

}  // namespace

std::vector<std::string> Seeds() {
  // A family of two columns, one of them of two versions, then a second family of one column.
  const std::string first = FromHex(
      "01 6400000000000000 84  0100 61  10 2c01000000000000 01 4e  90 c800000000000000 01 4f"
      "0100 62  94 9600000000000000");
  const std::string second =
      FromHex("01 6400000000000000 84  0100 63  91 f401000000000000 0100 43");
  auto layout = [&](uint8_t flags, uint32_t offset) {
    std::string head(1, static_cast<char>(flags));
    head.append(reinterpret_cast<const char*>(&offset), 4);
    for (const auto& [id, family] : {std::pair{1, &first}, std::pair{3, &second}}) {
      const auto length = static_cast<uint32_t>(family->size());
      head.push_back(static_cast<char>(id));
      head.append(reinterpret_cast<const char*>(&length), 4);
    }
    return head;
  };
  return {JoinParts({layout(0, 2), "xx" + first + second}),
          JoinParts({layout(kJson, 0), first + second + "yy"})};
}

void TryInput(std::string_view input) {
  Parts parts(input);
  ByteReader head(parts.Next());
  const StringRef data = parts.Next();
  const uint8_t flags = head.ReadByte();
  GetResponse_Row row;
  row.set_offset(head.ReadLe<uint32_t>());
  while (head.remaining() >= 5) {
    FamilyValueIndex* family = row.add_values();
    family->set_id(head.ReadByte());
    family->set_length(head.ReadLe<uint32_t>());
  }

  const bool json = (flags & kJson) != 0;
  VeskCResult result(nullptr, 0, "/t", 2, reinterpret_cast<const uint8_t*>("k"), 1, false, json);
  if (result.extractResult(data, row) != 0) return;
  if (json) {
    StringRef bytes;
    result.getRowBuffer(bytes);
    Touch(bytes);
    for (int i = 0; i < result.getNumFam(); ++i) result.getJsonCFOffset(i);
    return;
  }
  VeskCCell cell;
  const uint32_t cells = result.getCellCount();
  for (uint32_t i = 0; i < cells; ++i) {
    VESK_CHECK(result.getCellAt(i, &cell) == 0);
    TouchCell(cell);
  }
  VESK_CHECK(result.getCellAt(cells, &cell) != 0);
  if (result.getCell(1, reinterpret_cast<const uint8_t*>("a"), 1, &cell) == 0) TouchCell(cell);
}

}  // namespace vesk::fs::test
