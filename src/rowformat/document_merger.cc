/*
 * Merges the versions of one document into a single document by comparing their create, update and
 * delete times. Reduce hands the inputs to ReduceRoot, which leaves out versions older than the
 * latest delete and has ReduceLevel merge the rest, either key by key or along the projected
 * paths. Fields go through ReduceDocKeyValue, and nested documents and arrays come back to
 * ReduceLevel by way of ReduceContainers and ReduceDoc. A null result may mean that nothing is
 * left or that an input did not decode, so the error is kept apart in decodeError_ until Reduce
 * looks at it.
 */
#include "rowformat/document_merger.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/scope_exit.h"
#include "rowformat/arena_objects.h"
#include "rowformat/diagnostics.h"

namespace vesk::fs {
namespace {

constexpr size_t kDocumentTextSize = 65536;

// Goes through the children of sorted documents together, key by key.
class KeyWalk {
 public:
  // The spans look into the inputs' own slots, so the inputs must be decoded and sorted before the
  // walk, as NewResult leaves them, and must keep their children while it lasts.
  explicit KeyWalk(std::span<Document* const> inputs) {
    for (const Document* input : inputs) rest_.push_back(input->slots());
  }

  // The versions of the next key; false after the last.
  bool Next(FieldVersions* versions) {
    versions->clear();
    // One pass finds the smallest key. With fronts b, a, a the first input puts b in, the second
    // clears it for a, and the third joins the second, so the result holds inputs 1 and 2.
    for (size_t input = 0; input < rest_.size(); ++input) {
      auto& slots = rest_[input];
      while (!slots.empty() && !slots.front()) slots = slots.subspan(1);
      if (slots.empty()) continue;
      const int order = versions->empty() ? 0 : slots.front()->CompareKey((*versions)[0].field);
      if (order < 0) versions->clear();
      if (order <= 0) versions->push_back({slots.front(), input});
    }
    // Only the inputs that had the key move on. One that lost to a smaller key keeps its front
    // field for a later call.
    for (const FieldVersion& taken : *versions) rest_[taken.input] = rest_[taken.input].subspan(1);
    return !versions->empty();
  }

 private:
  SmallVector<std::span<DocKeyValue* const>, kUsualVersions> rest_;
};

// Searches each input for one key and gives the versions in input order, as KeyWalk does, but
// without passing over the other keys.
FieldVersions VersionsOf(StringRef key, std::span<Document* const> inputs) {
  FieldVersions versions;
  for (size_t input = 0; input < inputs.size(); ++input) {
    const int32_t slot = inputs[input]->FindElement(key);
    if (slot >= 0) versions.push_back({inputs[input]->GetKeyValueAtIndex(slot), input});
  }
  return versions;
}

// Usually true of the next key of a projection, which then needs neither a search nor a sort.
bool SortsAfterAll(StringRef key, const Document& merged) {
  // The last key is the greatest only while the document is sorted. After "a" and "c", "d" gives
  // true, while "b" gives false and has to be searched for.
  return merged.slots().empty() || (merged.sorted() && merged.slots().back()->key() < key);
}

// Looks at the direct children only; a container's own create time counts, whatever it holds.
bool HasCreatedField(const Document& document) {
  return std::ranges::any_of(document.children(), [](const DocKeyValue* field) {
    return field->timeDescriptor().GetCreateTime().IsValid();
  });
}

// A null document gives an empty text, since length then stays 0.
std::string TextOf(const Document* document) {
  std::string text(kDocumentTextSize, '\0');
  uint32_t length = 0;
  if (document) document->ToString(text.data(), text.size(), &length, /*detail=*/true);
  return text.substr(0, length);
}

int64_t UpdateTimeOf(const Document* doc) { return doc->timeDescriptor().GetUpdateTime().Time(); }

// One walk over the versions. Returns whether it must start over, with the bound lowered for one
// that it has passed.
bool LowerExpiryBound(std::span<Document* const> docs, int ttl, int64_t* bound) {
  bool skipped = false;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!docs[i]) continue;
    const uint64_t created = docs[i]->timeDescriptor().GetCreateTime().time_;
    if (enableReducerTraces) {
      PrintLine("doc index %zu, updatetime %llx, createtime %llx", i, AsHex(UpdateTimeOf(docs[i])),
                AsHex(created));
    }
    // The ttl is taken straight off the create time, so both must be in the same unit. A create
    // time of 0 counts as none and never lowers the bound.
    const auto keepsAlive = static_cast<int64_t>(created - ttl);
    if (UpdateTimeOf(docs[i]) < *bound) {
      if (enableReducerTraces) PrintLine("skipping doc at index %zu", i);
      skipped = true;
    } else if (created != 0 && keepsAlive < *bound) {
      *bound = keepsAlive;
      // Lowering the bound matters to documents already passed over in this walk; later ones are
      // compared with the new bound anyway. With bound 100 and ttl 10, a document updated at 95 is
      // skipped, then one updated at 105 and created at 103 lowers the bound to 93, and the second
      // walk keeps the first document too.
      if (skipped) return true;
    }
  }
  return false;
}

}  // namespace

// Expired documents are nulled in the caller's array and the others keep their index, so whoever
// reads the array afterwards must expect null entries.
void ProcessDocsForTTLExpiry(std::span<Document*> docs, int64_t minTs, int ttl) {
  if (enableReducerTraces) {
    PrintLine("ProcessDocsForTTLExpiry: numdocs %zu, minTs %llx, ttl %llx", docs.size(),
              AsHex(minTs), AsHex(ttl));
  }
  // The loop ends because it starts over only after the bound has dropped, each time to a value
  // given by one of the documents.
  int64_t bound = minTs;
  while (LowerExpiryBound(docs, ttl, &bound)) continue;
  if (enableReducerTraces) {
    PrintLine("ProcessDocsForTTLExpiry: calculated mints %llx", AsHex(bound));
  }

  for (size_t i = 0; i < docs.size(); ++i) {
    // A document updated exactly at the bound stays.
    if (!docs[i] || UpdateTimeOf(docs[i]) >= bound) continue;
    if (enableReducerTraces) {
      PrintLine("Skipping doc index %zu, updatetime %llx", i, AsHex(UpdateTimeOf(docs[i])));
    }
    docs[i] = nullptr;
  }
}

int DocumentMerger::Reduce(std::span<Document*> docs, Document** merged) {
  if (printJsonDocs) PrintInputs(docs);
  const std::vector<ProjectedPath> paths(options_.fields.begin(), options_.fields.end());
  Document* result = ReduceRoot(docs, Projection(paths));
  // The error is looked at before the result, because a null result by itself stands for a
  // document of which nothing is left. On an error *merged is not written.
  if (decodeError_) return decodeError_;

  if (result) result->createdWithJsonProjectionWithArray_ = jsonProjectionContainsArray_;
  if (printJsonDocs) {
    result ? PrintLine("REDUCED DOC %s", TextOf(result).c_str())
           : PrintLine("Reducer output is NULL");
  }
  *merged = result;
  return 0;
}

void DocumentMerger::PrintInputs(std::span<Document* const> docs) const {
  for (int i = 0; const StringRef path : options_.fields) {
    PrintLine("Reducer Projection Field #%d, %s", i++, std::string(path).c_str());
  }
  PrintLine("Reduce keepDeletes_ %u", options_.keepDeletes);
  PrintLine("Reducer input numdocs %zu", docs.size());
  PrintLine("Reducer isReplWithProjection_ %u", replicating_);
  for (int i = 0; const Document* doc : docs) {
    PrintLine("Reducer DOC #%d\n %s", i++, TextOf(doc).c_str());
  }
}

// ---- Documents ----------------------------------------------------------------------------------

Document* DocumentMerger::ReduceRoot(std::span<Document*> docs, const Projection& projection) {
  // Expiry has to come first: a document that it nulls must not add its times to the maxima below.
  if (options_.minCellTS > 0) ProcessDocsForTTLExpiry(docs, options_.minCellTS, options_.ttl);
  auto present = docs | std::views::filter(std::identity());

  TimeAndUniq updateTime;
  TimeAndUniq deleteTime;
  // Both maxima are needed before any version can be judged, since the latest delete may sit in a
  // later input. They cover all present inputs, even those dropped below.
  for (const Document* doc : present) {
    updateTime = std::max(updateTime, doc->timeDescriptor_.GetUpdateTime());
    deleteTime = std::max(deleteTime, doc->timeDescriptor_.GetDeleteTime());
  }
  Documents survivors;
  TimeAndUniq createTime;
  for (Document* doc : present) {
    // With the latest delete at 20, a version updated at 10 is dropped, while those updated at 20
    // and 30 stay. The comparison is strict so that the version carrying the delete itself
    // survives.
    if (doc->timeDescriptor_.GetUpdateTime() < deleteTime) continue;
    survivors.push_back(doc);
    if (doc->decodeError_) decodeError_ = doc->decodeError_;
    if (replicating_) doc->DropCachedSize();  // Its fields may lose their delete times.
    const TimeAndUniq& created = doc->timeDescriptor_.GetCreateTime();
    // Takes the earliest valid create time of the survivors; a survivor without one does not clear
    // it.
    if (created.IsValid() && (!createTime.IsValid() || created < createTime)) createTime = created;
  }
  if (survivors.empty()) return nullptr;

  // The range is widened before the returns below, so it also covers a document that is then
  // dropped as an old delete.
  if (DBTimeRange* range = reducer_.cellTSRange_) {
    if (enableReducerTraces) {
      PrintLine("REDUCER adding time to cellTSRange %llx-%llx", AsHex(createTime.time_),
                AsHex(updateTime.time_));
    }
    range->Widen(updateTime.Time());
    if (createTime.IsValid()) range->Widen(createTime.Time());
  }
  // No survivor has a create time, so at most a delete is left. It is worth returning only if
  // deletes are kept and it is not too old: with minDelEntryTS at 50, a delete at 40 goes and one
  // at 50 stays.
  if (!createTime.IsValid() &&
      (!options_.keepDeletes || deleteTime.Time() < options_.minDelEntryTS)) {
    return nullptr;
  }
  // The sole survivor is handed back itself, neither copied nor decoded here. If deletes are not
  // kept, it must not contain any, because nothing would take them out.
  if (NeedsNoMerge(survivors, projection) &&
      (options_.keepDeletes || !survivors[0]->rootTimeDescriptor_.HasDeletes())) {
    return survivors[0];
  }

  Document* result = NewResult(survivors, /*isRoot=*/true);
  // Null here means that an input did not decode, and decodeError_ is already set.
  if (!result) return nullptr;
  result->rootTimeDescriptor_.SetTimestamp(updateTime);
  result->timeDescriptor_ = {createTime, updateTime, deleteTime};
  // Tells ReduceProjectedField that each projected path without a live field was deleted with the
  // root.
  const bool isWholeDelete = result->timeDescriptor_.IsDeleteMarker() && deleteTime == updateTime;
  Level level = {survivors, result, deleteTime, isWholeDelete};
  if (!ReduceLevel(level, projection)) return nullptr;

  // A replica keeps the fields outside the projection, so it is told of those inside one by one.
  if (replicating_ && !projection.empty()) {
    // This and the reset below wait until the level is merged: replHasDeletes_ is set while its
    // fields are reduced, and KeepsEmptyResult still reads the result's delete time.
    if (replHasDeletes_) result->rootTimeDescriptor_.SetHasDeletes(true);
    result->timeDescriptor_.ResetDeleteTime();
  }
  return result;
}

// The nested counterpart of ReduceRoot: inDeleteTime is the delete of the enclosing field, against
// which the fields inside are judged. Null means that nothing is left, or that an input did not
// decode.
Document* DocumentMerger::ReduceDoc(std::span<Document* const> inputs, const Projection& projection,
                                    const TimeAndUniq& inDeleteTime) {
  // If deletes are not kept, even a single input is walked, so that deletes inside it are left
  // out.
  if (options_.keepDeletes && NeedsNoMerge(inputs, projection)) return inputs[0];
  Level level = {inputs, NewResult(inputs, /*isRoot=*/false), inDeleteTime};
  return level.result ? ReduceLevel(level, projection) : nullptr;
}

// A filter has to see the fields and a projection has to cut them, so either one rules the
// shortcut out. So does a create time at or before minDelEntryTS.
bool DocumentMerger::NeedsNoMerge(std::span<Document* const> inputs,
                                  const Projection& projection) const {
  return inputs.size() == 1 && projection.empty() && !reducer_.applyFilter_ &&
         inputs[0]->timeDescriptor_.GetCreateTime().Time() > options_.minDelEntryTS;
}

// Also readies the inputs for a walk by key. Null when one does not decode.
Document* DocumentMerger::NewResult(std::span<Document* const> inputs, bool isRoot) {
  // The first input decides whether the result is an array.
  Document* result = Document::Alloc(arena_, isRoot, inputs[0]->isArray_);
  for (Document* input : inputs) {
    // Decoding comes first, as there are no children to sort before it, and because decoding the
    // body also sets the HasDeletes flag read below.
    if (int err = input->EnsureFullyDecoded()) {
      decodeError_ = err;
      return nullptr;
    }
    input->SortChildren();
    if (options_.keepDeletes && input->rootTimeDescriptor_.HasDeletes()) {
      result->rootTimeDescriptor_.SetHasDeletes(true);
    }
  }
  return result;
}

Document* DocumentMerger::ReduceLevel(Level& level, const Projection& projection) {
  Document* result = level.result;
  if (options_.insOrder && level.inputs.size() > 1 &&
      std::ranges::none_of(level.inputs, &Document::isArray)) {
    // A non-empty order is the sign for Append and for the numbering below that insertion orders
    // are being merged. With a single input Append copies its numbers instead.
    level.order.resize(level.inputs.size());
  }
  if (projection.empty()) {
    ReduceAllFields(level);
    // The walk gives the keys in rising order, so the result is sorted without a sort.
    result->MarkSorted();
  } else {
    // Positions in an array are resolved only in the final reduce. Before that, the names of the
    // path are looked up as keys.
    const bool wellFormed = result->isArray_ && options_.isFinalReduce
                                ? ReduceProjectedElements(level, projection)
                                : ReduceProjectedFields(level, projection);
    if (!wellFormed || (result->numChild_ == 0 && !KeepsEmptyResult(level))) return nullptr;
    result->SortChildren();  // Paths that sort as text need not have their keys in order.
  }
  // Arrays have no field order, and a single field needs none.
  if (!result->isArray_ && result->numChild_ > 1) {
    level.order.empty() ? NumberRemainingFields(result)
                        : UpdateAndMergeOrderOfField(result, level.order);
  }
  return result;
}

// Decides whether a projection that found nothing still yields an empty document instead of null.
// It must be certain that nothing was overlooked, hence readAllCFs; a replica also needs a valid
// delete time to pass on.
bool DocumentMerger::KeepsEmptyResult(const Level& level) const {
  return (options_.keepDeletes || options_.isFinalReduce) && options_.readAllCFs &&
         (!replicating_ || level.result->timeDescriptor_.GetDeleteTime().IsValid());
}

void DocumentMerger::ReduceAllFields(Level& level) {
  FieldVersions versions;
  for (KeyWalk walk(level.inputs); walk.Next(&versions);) {
    // The empty group asks for the whole value. A null field, such as a delete that is not kept,
    // is left out of the result.
    const MergedField merged = ReduceDocKeyValue(versions, {}, level.deleteTime);
    if (merged.field) Append(level, merged, versions);
  }
}

// False for a malformed path, like the next two.
bool DocumentMerger::ReduceProjectedFields(Level& level, Projection projection) {
  while (!projection.empty()) {
    const auto group = projection.TakeGroup();
    if (!group) return false;
    // Of "a", "a.b" and "a[0]", the first to find something has the field.
    const bool isInOrder = SortsAfterAll(group->segment.name, *level.result);
    // A key that sorts after all others cannot be in the result yet, so the search is skipped for
    // it.
    if (!isInOrder && level.result->FindElement(group->segment.name) >= 0) continue;
    if (!ReduceProjectedField(level, *group)) return false;
    // Keeps the result marked as sorted for the next SortsAfterAll, so paths that come in key
    // order never need a search.
    if (isInOrder) level.result->MarkSorted();
  }
  return true;
}

// Adds at most one field to the result. A field that is not there is no error; false is returned
// only when a path below the group is malformed.
bool DocumentMerger::ReduceProjectedField(Level& level, const Projection::Group& group) {
  const FieldVersions versions = VersionsOf(group.segment.name, level.inputs);
  MergedField merged;
  if (!versions.empty()) merged = ReduceDocKeyValue(versions, group, level.deleteTime);

  if (!merged.field) {
    // The path was deleted if the whole root was, or if this level has a delete and either no
    // input holds the field or the level is the root.
    const bool wasDeleted = level.isWholeDelete || (level.deleteTime.IsValid() &&
                                                    (versions.empty() || level.result->isRoot_));
    if (!replicating_ || !wasDeleted) return true;
    merged = {GetMergedReplUpdateDocKeyValue(group, level.deleteTime)};
    if (!merged.field) return false;
    // No input holds the field, so there is no insertion number to take over.
    if (versions.empty()) merged.field->SetOrderOfField(kUnnumberedField);
  } else if (!merged.field->value()) {
    // The field came back without a value because the path goes through it. For "a.b" with a
    // deleted, the value becomes a document in which b is a deleted null, stamped with the field's
    // update time.
    const TimeAndUniq& updateTime = merged.field->timeDescriptor().GetUpdateTime();
    merged.field->SetValue(GetMergedReplUpdateDocValue(group.below, updateTime));
    if (!merged.field->value()) return false;
  }
  Append(level, merged, versions);
  return true;
}

// An element's position is known only once those before it are known to live.
bool DocumentMerger::ReduceProjectedElements(Level& level, Projection projection) {
  // Reduce copies this to the finished root, since the result of this level may be nested deep
  // inside it.
  jsonProjectionContainsArray_ = true;
  KeyWalk walk(level.inputs);
  FieldVersions versions;
  // Wider than wanted, so that position can pass even the largest 32-bit index and end the inner
  // loop.
  uint64_t position = 0;
  while (!projection.empty()) {
    const auto group = projection.TakeGroup();
    if (!group) return false;
    const uint32_t wanted = StringToIndex(group->segment.name);
    // The walk cannot go back. After index 3 position is 4, so a second path to 3 finds its
    // element in the result, while index 1 starts the walk over.
    if (wanted < position) {
      if (level.result->FindElementInArray(wanted) >= 0) continue;
      walk = KeyWalk(level.inputs);
      position = 0;
    }
    while (position <= wanted && walk.Next(&versions)) {
      // The elements before the wanted one are reduced whole, just to learn whether they live.
      const bool isWanted = position == wanted;
      const MergedField merged =
          ReduceDocKeyValue(versions, isWanted ? *group : Projection::Group(), level.deleteTime);
      // A deleted or filtered element takes no position: with elements x, a deleted one and y,
      // index 1 is y.
      if (!merged.keyExist) continue;
      ++position;
      if (!isWanted || !merged.field || !merged.field->value()) continue;
      merged.field->SetArrayAbsIndexAndValue(wanted, merged.field->value());
      level.result->AppendElement(merged.field, /*setOrder=*/false);
    }
  }
  return true;
}

void DocumentMerger::Append(Level& level, const MergedField& merged,
                            std::span<const FieldVersion> versions) {
  // A sole input already has a consistent order, so its number is copied. Otherwise the field is
  // listed under the input that created it, with numChild_ read before the append as the index the
  // field is about to get.
  if (level.inputs.size() == 1 && !versions.empty()) {
    merged.field->SetOrderOfField(versions[0].field->orderOfField());
  } else if (const FieldVersion* creator = merged.creator; creator && !level.order.empty()) {
    level.order[creator->input].elems.push_back({merged.field, level.result->numChild_,
                                                 creator->field->orderOfField(),
                                                 creator->times().GetCreateTime()});
  }
  level.result->AppendElement(merged.field, /*setOrder=*/false);
}

// ---- Fields -------------------------------------------------------------------------------------

DocumentMerger::MergedField DocumentMerger::ReduceDocKeyValue(
    std::span<const FieldVersion> versions, const Projection::Group& group,
    const TimeAndUniq& inDeleteTime) {
  // Reduces the versions of one key to one field. keyExist is true whenever a version survives,
  // even if the projection then leaves the field null, because ReduceProjectedElements counts
  // positions by it.
  const JsonReducerCallbacks& filter = reducer_.jsonFilterCB_;
  const bool filtering = reducer_.applyFilter_ && filter.StartNode;
  if (filtering && filter.StartNode(filter.ctx, versions[0].field) != 0) return {};
  // Set up only after StartNode has accepted the field, so a refused field is not cleaned up. It
  // runs on each return below, after the nested fields are done.
  const ScopeExit stopNode([&] {
    if (filtering) reducer_.CleanupFilterCtx();
  });

  const FieldOutcome outcome(versions, inDeleteTime);
  if (!options_.keepDeletes && !outcome.creator) return {};
  if (outcome.survivors.empty()) {
    return {ReduceDeleted(*versions[0].field, outcome, group, inDeleteTime)};
  }
  return {ReduceSurvivors(outcome, group, inDeleteTime), /*keyExist=*/true, outcome.creator};
}

// Here and below, a field without a value asks for the deletes of the paths that go through it.
DocKeyValue* DocumentMerger::ReduceDeleted(const DocKeyValue& first, const FieldOutcome& outcome,
                                           const Projection::Group& group,
                                           const TimeAndUniq& inDeleteTime) {
  const TimeAndUniq& deleteTime = outcome.deleteTime;
  // The enclosing delete already covers a field delete that is not newer. With inDeleteTime 30, a
  // field deleted at 20 or 30 says nothing new, while one at 40 counts if minDelEntryTS allows it.
  const bool stillMatters =
      deleteTime > inDeleteTime && deleteTime.Time() >= options_.minDelEntryTS;
  if (!options_.keepDeletes || !(stillMatters || replicating_)) return nullptr;
  if (replicating_ && group.segment.type == JsonFieldTypeDoc) {
    return NewField(first, nullptr, {{}, deleteTime, {}});
  }
  // ReduceRoot reads this at the end to flag the replicated root.
  replHasDeletes_ |= replicating_;
  return NewField(first, NewNull(), {{}, deleteTime, deleteTime});
}

DocKeyValue* DocumentMerger::ReduceSurvivors(const FieldOutcome& outcome,
                                             const Projection::Group& group,
                                             const TimeAndUniq& inDeleteTime) {
  const DocKeyValue& survivor = *outcome.survivors[0].field;
  const JsonFieldNameParserFieldType needed = group.segment.type;
  // The path wants an element but the value is no array. The field is left out, yet it still
  // counts as existing.
  if (needed == JsonFieldTypeArray && outcome.type != FIELD_TYPE_ARRAY) return nullptr;
  if (needed == JsonFieldTypeDoc && outcome.type != FIELD_TYPE_DOCUMENT) {
    // The delete time travels as the update time, where ReduceProjectedField picks it up for the
    // deletes it makes.
    return replicating_ ? NewField(survivor, nullptr, {{}, outcome.deleteTime, {}}) : nullptr;
  }
  // Before the final reduce an array is kept whole, since a later merge may still change which
  // elements live and so their positions.
  const bool descends = needed == JsonFieldTypeDoc || options_.isFinalReduce;
  const Projection below = descends ? group.below : Projection();

  // A container meeting all of these is taken over with its value shared and not walked.
  const bool passesThrough = outcome.survivors.size() == 1 && below.empty() &&
                             options_.keepDeletes &&
                             outcome.createTime().Time() > options_.minDelEntryTS;
  if (!passesThrough && outcome.isContainer()) {
    return ReduceContainers(outcome, below, inDeleteTime);
  }

  const TimeDescriptor& own = survivor.timeDescriptor();
  TimeAndUniq deleteTime = passesThrough ? own.GetDeleteTime() : TimeAndUniq();
  // A container gets this far only when it passes through; the others have returned above.
  if (outcome.isContainer() && (outcome.deleteTime > inDeleteTime || replicating_)) {
    deleteTime = std::max(deleteTime, outcome.deleteTime);
  }
  const TimeAndUniq updateTime = std::max(own.GetUpdateTime(), outcome.updateTime);
  return NewField(survivor, survivor.value(), {outcome.createTime(), updateTime, deleteTime});
}

DocKeyValue* DocumentMerger::ReduceContainers(const FieldOutcome& outcome, const Projection& below,
                                              const TimeAndUniq& inDeleteTime) {
  DocKeyValue& first = *outcome.survivors[0].field;
  const bool partlyReplicated = replicating_ && !below.empty();
  if (partlyReplicated && outcome.survivors.size() == 1 && outcome.type == FIELD_TYPE_DOCUMENT) {
    first.mutableTimeDescriptor().ResetDeleteTime();
  }
  Documents inputs;
  for (const FieldVersion& survivor : outcome.survivors) inputs.push_back(survivor.field->nested());
  // The field's delete time becomes the enclosing delete for all that is inside.
  Document* merged = ReduceDoc(inputs, below, outcome.deleteTime);
  if (!merged) return nullptr;

  TimeDescriptor times(outcome.createTime(), outcome.updateTime, outcome.deleteTime);
  // A delete equal to the enclosing one is already told by the level above.
  if (outcome.deleteTime == inDeleteTime) times.ResetDeleteTime();
  // When only some paths are replicated and none of the fields found was created, the container
  // must not claim to be created either.
  if (partlyReplicated && !HasCreatedField(*merged)) times.ResetCreateTime();
  return NewField(first, NewInArena<DocValue>(arena_, merged->asDocValue_), times);
}

// Makes a new field under the same key, so the input field keeps its own times. The value is
// shared, and may be null where a path goes through the field.
DocKeyValue* DocumentMerger::NewField(const DocKeyValue& named, DocValue* value,
                                      const TimeDescriptor& times) {
  DocKeyValue* field = named.AllocWithSameKey(arena_);
  field->SetValue(value);
  field->mutableTimeDescriptor() = times;
  return field;
}

DocValue* DocumentMerger::NewNull() {
  DocValue* value = JsonValueAlloc(arena_);
  value->SetNull();
  return value;
}

// ---- Replication --------------------------------------------------------------------------------

DocKeyValue* DocumentMerger::GetMergedReplUpdateDocKeyValue(const Projection::Group& group,
                                                            const TimeAndUniq& updateTime) {
  // Works in turn with GetMergedReplUpdateDocValue, one path segment per call. For "a.b.c" it
  // makes a holding b holding c, and only c, where the path ends, gets a delete time.
  DocValue* value = GetMergedReplUpdateDocValue(group.below, updateTime);
  if (!value) return nullptr;
  DocKeyValue* field = DocKeyValue::Alloc(arena_, /*isArrayElement=*/false);
  field->SetKeyValue(group.segment.name, value);
  field->mutableTimeDescriptor().SetUpdateTime(updateTime);
  if (group.below.empty()) {
    field->mutableTimeDescriptor().SetDeleteTime(updateTime);
    replHasDeletes_ = true;
  }
  return field;
}

DocValue* DocumentMerger::GetMergedReplUpdateDocValue(Projection projection,
                                                      const TimeAndUniq& updateTime) {
  if (projection.empty()) return NewNull();
  Document* document = Document::Alloc(arena_, /*isRoot=*/false, /*isArray=*/false);
  while (!projection.empty()) {
    const auto group = projection.TakeGroup();
    if (!group) return nullptr;
    // When "b" and "b.c" are both projected, the first to come makes the field.
    if (document->FindElement(group->segment.name) >= 0) continue;
    DocKeyValue* field = GetMergedReplUpdateDocKeyValue(*group, updateTime);
    if (!field) return nullptr;
    document->AppendElement(field, /*setOrder=*/false);
  }
  document->SortChildren();
  return document->asDocValue();
}

}  // namespace vesk::fs
