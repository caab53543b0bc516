#pragma once

#include <span>
#include <vector>

#include "rowformat/document.h"
#include "rowformat/field_order.h"
#include "rowformat/field_versions.h"
#include "rowformat/projection.h"
#include "rowformat/reducer.h"

namespace vesk::fs {

// One run of RowColReducer over documents. It works level by level, and each level is linear in
// the fields of its inputs. A null document or field means that nothing is left of it.
class DocumentMerger {
 public:
  DocumentMerger(const RowColReducer& reducer, Arena* arena)
      : reducer_(reducer),
        options_(reducer.options_),
        replicating_(reducer.isReplWithProjection_),
        arena_(arena) {}

  // Returns 0, or the error of an input that does not decode.
  [[nodiscard]] int Reduce(std::span<Document*> docs, Document** merged);

 private:
  using Documents = SmallVector<Document*, kUsualVersions>;

  // The versions of one document or array, and what they are being merged into.
  struct Level {
    std::span<Document* const> inputs;
    Document* result;
    TimeAndUniq deleteTime;
    bool isWholeDelete = false;  // The last thing that happened to the root is its delete.
    std::vector<DocInfo> order;  // One for each input, if insertion orders are being merged.
  };

  struct MergedField {
    DocKeyValue* field = nullptr;
    bool keyExist = false;                  // It lives, even if a projection leaves it out.
    const FieldVersion* creator = nullptr;  // The version whose order it takes.
  };

  // Documents.
  Document* ReduceRoot(std::span<Document*> docs, const Projection& projection);
  Document* ReduceDoc(std::span<Document* const> inputs, const Projection& projection,
                      const TimeAndUniq& inDeleteTime);
  bool NeedsNoMerge(std::span<Document* const> inputs, const Projection& projection) const;
  Document* NewResult(std::span<Document* const> inputs, bool isRoot);
  Document* ReduceLevel(Level& level, const Projection& projection);
  void ReduceAllFields(Level& level);
  bool ReduceProjectedFields(Level& level, Projection projection);
  bool ReduceProjectedField(Level& level, const Projection::Group& group);
  bool ReduceProjectedElements(Level& level, Projection projection);
  bool KeepsEmptyResult(const Level& level) const;
  void Append(Level& level, const MergedField& merged, std::span<const FieldVersion> versions);

  // Fields. The default group takes the whole value.
  MergedField ReduceDocKeyValue(std::span<const FieldVersion> versions,
                                const Projection::Group& group, const TimeAndUniq& inDeleteTime);
  DocKeyValue* ReduceDeleted(const DocKeyValue& first, const FieldOutcome& outcome,
                             const Projection::Group& group, const TimeAndUniq& inDeleteTime);
  DocKeyValue* ReduceSurvivors(const FieldOutcome& outcome, const Projection::Group& group,
                               const TimeAndUniq& inDeleteTime);
  DocKeyValue* ReduceContainers(const FieldOutcome& outcome, const Projection& below,
                                const TimeAndUniq& inDeleteTime);
  DocKeyValue* NewField(const DocKeyValue& named, DocValue* value, const TimeDescriptor& times);
  DocValue* NewNull();

  // For replication: a field that deletes what the group's paths name. Null for a malformed path.
  DocKeyValue* GetMergedReplUpdateDocKeyValue(const Projection::Group& group,
                                              const TimeAndUniq& updateTime);
  DocValue* GetMergedReplUpdateDocValue(Projection projection, const TimeAndUniq& updateTime);

  void PrintInputs(std::span<Document* const> docs) const;

  const RowColReducer& reducer_;
  const ReducerOptions& options_;
  const bool replicating_;  // With a projection.
  Arena* const arena_;

  int decodeError_ = 0;
  bool replHasDeletes_ = false;
  bool jsonProjectionContainsArray_ = false;
};

}  // namespace vesk::fs
