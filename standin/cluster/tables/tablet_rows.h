// The rows that one tablet holds, and what a read takes of them.
#pragma once

#include <climits>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/fid.h"
#include "standin/cluster/control_socket.h"

namespace vesk::fs {
class Arena;
class Document;
}  // namespace vesk::fs

namespace vesk::fs::standin {
struct Machine;
}

namespace vesk::fs::standin::tables {

class PageWriter;

// What a read takes of a row.
struct RowSelection {
  static constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

  int64_t minTime = 0;       // Inclusive.
  int64_t maxTime = kNoEnd;  // Exclusive.
  int maxVersions = 1;
  // By family id, the columns (or, in a document table, the paths within the family) read of each,
  // none standing for all. Empty: every family of the row, whole.
  std::map<int32_t, std::vector<std::string>> families;
  // The most versions that each family keeps, where its schema limits them.
  std::map<int32_t, int> keptVersions;
  bool withDeletes = false;  // The delete markers that hold are read too.
  bool isJson = false;
  // Of a document table: the family that holds the document's root, whose content is not wrapped.
  int32_t defaultFamily = 1;
};

// One family's share of the bytes that a read wrote.
struct FamilyLength {
  int32_t id;
  uint32_t length;
};

// A family's part of one put of a row: the bytes as they arrived, in the stored row format or as a
// serialized document.
struct FamilyPart {
  int32_t id;
  std::string_view bytes;
  // The part of a document table's put decoded, once it has been checked; null elsewhere.
  const Document* document = nullptr;
};

// Rows in the order of their keys' bytes, taken unsigned. Each keeps, family by family, the parts
// that its puts brought, and a read merges them. One heap block holds a row, so that a row costs
// little more than its bytes. Guarded by the cluster's mutex.
class TabletRows {
 public:
  // The largest family id and key length that a row may have.
  static constexpr int32_t kMaxFamilyId = 0x7ffe;
  static constexpr size_t kMaxKeyLength = 0xffff;

  TabletRows();
  TabletRows(TabletRows&&) noexcept;
  TabletRows& operator=(TabletRows&&) noexcept;
  ~TabletRows();

  bool empty() const { return rows_.empty(); }
  size_t count() const { return rows_.size(); }
  // What the rows take as they are stored.
  size_t bytes() const;
  // The key of the row in the middle, where a split without a key cuts; none when empty.
  std::optional<std::string> MiddleKey() const;
  // Moves the rows at and after `key` out.
  TabletRows SplitAt(std::string_view key);
  // Takes the rows of the tablet that follows this one.
  void Absorb(TabletRows&& after);

  // Whether the bytes are what a family of such a table stores.
  static bool IsWellFormed(std::string_view bytes, bool isJson);
  // A document table's part as a document in `arena`, which refers into the bytes; null when they
  // do not decode.
  static Document* DecodeDocument(Arena& arena, std::string_view bytes);

  // Adds a version of a row; `time` stamps the values that carry none. The ids and key are within
  // their limits, and the parts well formed.
  void Put(std::string_view key, int64_t time, std::span<const FamilyPart> parts, bool isJson);
  // Deletes every version of the row up to `time`.
  void DeleteRow(std::string_view key, int64_t time);
  // Forgets the row, as a document table deletes one.
  void Erase(std::string_view key);

  // Writes what the selection takes of a row, family by family in the order of their ids, and
  // returns their lengths; none when nothing is left of the row or it does not exist. False when a
  // write did not fit, or the stored bytes do not merge.
  bool Read(std::string_view key, const RowSelection& selection, PageWriter& out,
            std::vector<FamilyLength>* lengths) const;

  // The keys in [start, end), in order; an empty end is none.
  class Range;
  Range Within(std::string_view start, std::string_view end) const;

  // The rows as the `rows` command lists them: the key as one word, then one word for each cell.
  void Describe(standin::Table& out, bool isJson) const;
  // The rows as the `row-bytes` command lists them: the key, then each part as it was stored,
  // oldest first, as FAMILY:HEX (the family 32767 for a whole-row part).
  void DescribeBytes(standin::Table& out) const;

 private:
  // The heap block of one row: its size and key length, the key, then its parts, oldest first.
  struct Stored {
    std::string_view key() const;
    std::string_view parts() const;

    mutable std::unique_ptr<char[]> block;
  };
  struct KeyOrder {
    using is_transparent = void;
    bool operator()(const Stored& a, const Stored& b) const { return a.key() < b.key(); }
    bool operator()(const Stored& a, std::string_view b) const { return a.key() < b; }
    bool operator()(std::string_view a, const Stored& b) const { return a < b.key(); }
  };
  using Rows = std::set<Stored, KeyOrder>;

  const Stored& RowFor(std::string_view key);
  static void Append(const Stored& row, int32_t family, int64_t time, std::string_view bytes,
                     bool plain);
  // Leaves the row its key alone, and gives back the block that held its parts.
  static std::unique_ptr<char[]> TakeParts(const Stored& row);
  static void Compact(const Stored& row);
  static void CompactDocuments(const Stored& row);
  static bool ReadRow(const Stored& row, const RowSelection& selection, PageWriter& out,
                      std::vector<FamilyLength>* lengths);

  Rows rows_;

 public:
  class Range {
   public:
    class Iterator {
     public:
      std::string_view key() const { return at_->key(); }
      bool operator!=(const Iterator& other) const { return at_ != other.at_; }
      Iterator& operator++() {
        ++at_;
        return *this;
      }
      const Iterator& operator*() const { return *this; }

     private:
      friend class TabletRows;
      Rows::const_iterator at_;
    };

    Iterator begin() const { return begin_; }
    Iterator end() const { return end_; }

   private:
    friend class TabletRows;
    Iterator begin_;
    Iterator end_;
  };

  // Reads the row that an iterator of Within stands at, as Read does.
  static bool Read(const Range::Iterator& at, const RowSelection& selection, PageWriter& out,
                   std::vector<FamilyLength>* lengths) {
    return ReadRow(*at.at_, selection, out, lengths);
  }
};

// Statuses that tests script for the rows of the next puts or gets.
struct RowFaults {
  // A put's row that the reply leaves out: it is stored, but gets no status, so the reply holds
  // fewer statuses than the request rows.
  static constexpr int kUnanswered = INT_MIN;

  struct Script {
    uint16_t procedure = 0;            // PutProc, GetProc, IncrementProc or AppendProc.
    const Machine* machine = nullptr;  // Null for any server.
    int count = 1;                     // Requests still to strike.
    std::vector<int> statuses;         // For the rows in turn, the last one for all that follow.
    bool fromLast = false;             // The rows are taken in turn from the last one back.
    std::optional<Fid> table;          // Of the puts of this table alone.
  };

  // The statuses of the rows of a request, or empty when no script strikes it. `table` names the
  // table of a put.
  std::vector<int> Strike(uint16_t procedure, const Machine* machine, size_t rows,
                          const Fid* table = nullptr);

  std::vector<Script> scripts;  // The oldest first.
  // Rows of a get that would take its reply past so many bytes answer 27; 0 for no limit.
  size_t getReplyBytes = 0;
};

}  // namespace vesk::fs::standin::tables
