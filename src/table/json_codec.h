// Splits a JSON document into the column families of its table, and joins a row's families back
// into one document. A family owns the subtree at its path; the default family, whose path is
// empty, owns what no other family's path reaches.
#pragma once

#include <cstdint>

#include "base/string_ref.h"

namespace vesk::fs {

class Arena;
class Inode;
class JsonRecord;

// One family's serialized document.
struct PerCFRowCol {
  int cfid = 0;
  StringRef cfRowCol;
};

// Holds no state: everything it hands out lives in the caller's arena. Diagnostics go to standard
// output. Any thread may call; the caller's arena and record serve one thread during the call.
class JsonCoDec {
 public:
  // One buffer per family that has something to write, in ascending family id order; the
  // document loses the subtrees of the other families. Returns 0, EINVAL for a missing record,
  // missing family maps, a schema that changes under the call or a document that cannot be split,
  // or the schema cache's error.
  static int encode(Arena* arena, Inode* inode, JsonRecord* rec, PerCFRowCol*** retCFRowCols,
                    int& retNumRowCol);
  // Sets the record's document to one built in the arena from the row's family buffers; the
  // document refers to the buffers' bytes. Returns 0, EINVAL for bad arguments, a family the table
  // does not know or a family buffer without its value, or the parser's error; the record is then
  // left without a document.
  static int decode(Arena* arena, Inode* inode, PerCFRowCol** pRowCol, int numRowCols,
                    JsonRecord* retJsonRec);
};

// The serialized empty document that, stored in a family, deletes what the family holds. Built
// once, on the first call; never freed or changed. Call initJsonCFDeleteBuf before reading them.
extern const char* jsondeleteCFBuf;
extern uint32_t jsondeleteCFBufSize;
void initJsonCFDeleteBuf();

}  // namespace vesk::fs
