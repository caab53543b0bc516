// Topic metadata rows: one document row per topic in the family "topicMeta", read with a
// multi-get and changed only by conditional puts, so that concurrent writers never overwrite each
// other's changes.

#include <cerrno>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/errors.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbfilters.pb.h"
#include "rowformat/arena_objects.h"
#include "rowformat/doc_key_value.h"
#include "rowformat/doc_value.h"
#include "rowformat/document.h"
#include "rowformat/json_record.h"
#include "rowformat/row_encoder.h"
#include "stream/stream_keys.h"
#include "stream/tovrin_client.h"
#include "tovrinserver.pb.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The ids the table servers know these filters and comparators by.
constexpr char kRowFilterId[] = "469dbd04";
constexpr char kNullComparatorId[] = "8543f5eb";
constexpr char kConditionFilterId[] = "8cbdcd12";
constexpr char kBinaryComparatorId[] = "45a94888";
constexpr char kFilterListId[] = "a42ebf64";

// The field of the comparison document; the server compares with its only field.
constexpr char kComparisonField[] = "X";

// Keys print as their printable bytes.
class PrintableKey {
 public:
  // The text lives inside the object, so the pointer from c_str() must not outlast it.
  explicit PrintableKey(StringRef key) { DumpPrintableString(key, text_, sizeof(text_)); }
  const char* c_str() const { return text_; }

 private:
  char text_[300];
};

// Adds a terminating zero that the returned length does not count. Empty input skips memcpy, since
// its data pointer may be null, and still yields a valid pointer with length 0.
StringRef CopyToArena(Arena* arena, StringRef bytes) {
  char* copy = arena->Allocate(bytes.size() + 1);
  if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  return {copy, bytes.size()};
}

// Appends each piece the encoder writes.
void AppendToString(void* arg, const char* bytes, size_t len) {
  // `arg` is the string that EncodeComparisonDocument hands to the encoder's Init; the pieces must
  // arrive in order to form the document.
  static_cast<std::string*>(arg)->append(bytes, len);
}

// The encoded document {"X": value}, as the binary comparator compares documents.
bool EncodeComparisonDocument(int64_t value, Arena* arena, std::string* out) {
  // Only the encoded bytes in `out` leave this function; the document itself stays in the arena.
  // On false, `out` may already hold some pieces and must not be used.
  Document* document = Document::Alloc(arena, /*isRoot=*/true, /*isArray=*/false);
  document->set(StringRef(kComparisonField), value);
  RowColEncoder encoder;
  encoder.Init(AppendToString, out, /*baseTS=*/0, /*compressTime=*/false, /*isJson=*/true,
               /*storeFullTs=*/false, arena);
  encoder.SetJsonDoc(document);
  return encoder.SerializeJsonDoc() == 0;
}

const TovrinInternalDefaults& Defaults() { return TovrinDefaults(); }

}  // namespace

// ---- Conditions ----

void TovrinClient::BuildFilterForDocExistence(FilterMsg* filter, bool ifExists,
                                              uint32_t /*familyId*/) {
  // Existence is expressed as a comparison of the row's value with null: EQUAL passes when there
  // is no row, NOT_EQUAL when there is one. CheckAndPutTopicEntry uses the EQUAL form, so that a
  // first creation succeeds only while the topic has no row.
  NullComparatorProto nullComparator;
  RowFilterProto rowFilter;
  FilterComparatorProto* comparison = rowFilter.mutable_filtercomparator();
  comparison->set_compareop(ifExists ? NOT_EQUAL : EQUAL);
  comparison->mutable_comparator()->set_name(kNullComparatorId);
  comparison->mutable_comparator()->set_serializedcomparator(nullComparator.SerializeAsString());
  comparison->set_comparatormode(CMP_VALUE);
  filter->set_id(kRowFilterId);
  filter->set_serializedstate(rowFilter.SerializeAsString());
}

// Builds the filter from the inside out: the value becomes an encoded document, that becomes the
// comparator's state, the comparator goes into the condition, and the condition into `filter`.
// Each layer is serialized into the next, so an inner one must be complete before it is wrapped.
// On EINVAL `filter` has not been touched.
int TovrinClient::BuildFilterForLongValueMatch(FilterMsg* filter, CompareOpProto op,
                                               uint32_t familyId, StringRef fieldName,
                                               int64_t lvalue, Arena* arena) {
  std::string comparable;
  if (!EncodeComparisonDocument(lvalue, arena, &comparable)) return EINVAL;
  BinaryComparatorProto binary;
  binary.set_comparable(comparable);
  ConditionFilterProto condition;
  condition.set_familyid(static_cast<int32_t>(familyId));
  condition.set_fieldpath(fieldName.data(), fieldName.size());
  FilterComparatorProto* comparison = condition.mutable_filtercomparator();
  comparison->set_compareop(op);
  comparison->mutable_comparator()->set_name(kBinaryComparatorId);
  comparison->mutable_comparator()->set_serializedcomparator(binary.SerializeAsString());
  filter->set_id(kConditionFilterId);
  filter->set_serializedstate(condition.SerializeAsString());
  return 0;
}

// Passes a row when at least one of the two filters does. Both are copied into the list before
// `dfilter` is written, so `dfilter` may be the same object as one of them.
void TovrinClient::BuildFilterUnion(FilterMsg* dfilter, const FilterMsg& sfilter1,
                                    const FilterMsg& sfilter2) {
  FilterListProto list;
  list.set_operator_(FilterListProto::MUST_PASS_ONE);
  *list.add_filters() = sfilter1;
  *list.add_filters() = sfilter2;
  dfilter->set_id(kFilterListId);
  dfilter->set_serializedstate(list.SerializeAsString());
}

// ---- Rows and entries ----

JsonRecord* TovrinClient::TopicMetaEntryToJsonRec(StringRef topicKey,
                                                  const TovrinTopicMetaEntry& te, Arena* arena) {
  // The record, its key and its values live in `arena` and are valid only as long as it is. The
  // per-partition maximum sequence numbers are not stored; JsonRecToTopicMeta fills them in when a
  // row is read.
  const TovrinInternalDefaults& d = Defaults();
  auto* record = NewInArena<JsonRecord>(arena, CopyToArena(arena, topicKey), arena);
  Document* meta = Document::Alloc(arena, /*isRoot=*/false, /*isArray=*/false);
  meta->set(StringRef(d.ftopicuniq()), static_cast<int64_t>(te.topicuniq()));
  meta->set(StringRef(d.ftopicupdateseq()), static_cast<int64_t>(te.updateseq()));
  meta->set(StringRef(d.ftopicisdeleted()), te.isdeleted());
  std::span<JsonValue*> ids = NewArrayInArena<JsonValue*>(arena, te.feedids_size());
  for (int i = 0; i < te.feedids_size(); ++i) {
    // The array holds pointers, so each id needs a value object of its own in the arena. A topic
    // without partitions stores an empty array.
    ids[i] = JsonValueAlloc(arena);
    ids[i]->SetInt64(te.feedids(i));
  }
  meta->setArray(StringRef(d.ftopicfeedids()), ids);
  record->set(StringRef(d.cftopicmeta()), meta);
  return record;
}

// Adds to `te` without clearing it, so the caller passes an empty entry. On false the entry may be
// half filled: LookupTopicMetaEntries clears it again. `topicName` matters only with
// `populateMaxSeqNum`, where it becomes part of the message keys.
bool TovrinClient::JsonRecToTopicMeta(TovrinStreamInfo* sinfo, StringRef topicName,
                                      JsonRecord* jrec, TovrinTopicMetaEntry* te,
                                      bool populateMaxSeqNum) {
  const TovrinInternalDefaults& d = Defaults();
  const JsonValue* metaValue = jrec->getValue(StringRef(d.cftopicmeta()));
  if (metaValue == nullptr || metaValue->GetType() != FIELD_TYPE_DOCUMENT) return false;
  const Document* meta = metaValue->GetDocument();

  int64_t number = 0;
  bool flag = false;
  // The getters return 0 on success. A field that can't be read is skipped and leaves the entry's
  // default, so it does not make the row invalid.
  if (meta->getLong(StringRef(d.ftopicuniq()), number) == 0) {
    te->set_topicuniq(static_cast<int32_t>(number));
  }
  if (meta->getLong(StringRef(d.ftopicupdateseq()), number) == 0) te->set_updateseq(number);
  if (meta->getBoolean(StringRef(d.ftopicisdeleted()), flag) == 0) te->set_isdeleted(flag);

  const Document* ids = meta->getArrayDoc(StringRef(d.ftopicfeedids()));
  // A row without the array is still valid and reads as a topic with no partitions.
  if (ids == nullptr) return true;
  for (const DocKeyValue* slot : ids->children()) {
    // A partition id that is no integer names no partition: the row is not one to read.
    if (!IsIntegerType(slot->type())) return false;
    const int32_t feedId = static_cast<int32_t>(slot->value()->INT64Value());
    te->add_feedids(feedId);
    int64_t maxSeq = 0;
    if (populateMaxSeqNum) {
      // The two keys bracket the partition's messages, from sequence number 0 up to the key built
      // without one. They contain `topicuniq`, which is why it must be read before this loop:
      // messages of an earlier topic with the same name, deleted since, have another value and
      // fall outside the range.
      const std::string start = keyFormat().EncodeMsgKey(topicName, feedId, te->topicuniq(), 0);
      const std::string end = keyFormat().EncodeMsgKey(topicName, feedId, te->topicuniq());
      TopicFeedStatInfo stat;
      // A failed stat does not fail the row; the partition's maximum then stays 0.
      if (sinfo->tulmClient()->TovrinTopicFeedStat(*sinfo->inode(), start, end, &stat) == 0) {
        maxSeq = stat.maxseq();
      }
    }
    // Appended even when no maximum was asked for, so that index i here and in the partition ids
    // means the same partition.
    te->add_perfeedmaxseqnum(maxSeq);
  }
  return true;
}

// ---- Reading ----

int TovrinClient::LookupTopicMetaEntries(TovrinStreamInfo* sinfo, const StringRef* topicKeys,
                                         const StringRef* topicNames, uint32_t nTopics,
                                         bool populateMaxSeqNum, TovrinTopicMetaEntry* topicEntries,
                                         int* retErrs) {
  // Reports errors on two levels. When the multi-get as a whole fails, its error is returned and
  // copied to every slot of `retErrs`, and the entries are left as they were. Otherwise the result
  // is 0 even if single rows failed, so callers must also look at `retErrs`. With three topics of
  // which the second has no row, it returns 0 and `retErrs` holds 0, ENOENT, 0.
  const TovrinInternalDefaults& d = Defaults();
  // Owns the records that jsonGet returns; what callers need is copied into `topicEntries` before
  // it goes out of scope.
  Arena arena(ArenaDbg::TagTovrin);
  std::vector<StringRef> keys(topicKeys, topicKeys + nTopics);
  StringRef field(d.cftopicmeta());
  std::vector<JsonRecord*> records(nTopics, nullptr);
  int* errs = nullptr;
  const int err = sinfo->inode()->jsonGet(&arena, sinfo->tulmClient(), keys.data(), nTopics, &field,
                                          1, &errs, records.data());
  if (err != 0) {
    TRACE(StreamsClient, Err, "GET operation on stream %s failed with err %s (%lld)",
          sinfo->streamName(), STRERROR(err), err);
    for (uint32_t i = 0; i < nTopics; ++i) retErrs[i] = err;
    return err;
  }
  for (uint32_t i = 0; i < nTopics; ++i) {
    // Callers may pass entries that were used before, and JsonRecToTopicMeta would append to their
    // partition lists.
    topicEntries[i].Clear();
    retErrs[i] = errs[i];
    if (errs[i] != 0) {
      TRACE(StreamsClient, Err, "GET operation for topic %s failed with err %s (%lld)",
            PrintableKey(topicKeys[i]).c_str(), STRERROR(errs[i]), errs[i]);
      continue;
    }
    if (records[i] == nullptr) {
      TRACE(StreamsClient, Debug, "GET operation for topic %s returned empty rec",
            PrintableKey(topicKeys[i]).c_str());
      // An absent row comes back as a null record without an error. CreateTopicInternal and the
      // read-back in CheckAndPutTopicEntry rely on ENOENT meaning just this.
      retErrs[i] = ENOENT;
      continue;
    }
    // `topicNames` may be null; the names are needed only to look up maximum sequence numbers.
    const StringRef name = topicNames != nullptr ? topicNames[i] : StringRef();
    if (!JsonRecToTopicMeta(sinfo, name, records[i], &topicEntries[i], populateMaxSeqNum)) {
      TRACE(StreamsClient, Err, "GET operation for topic %s returned an invalid record",
            PrintableKey(topicKeys[i]).c_str());
      topicEntries[i].Clear();
      // EIO keeps an unreadable row apart from an absent one: CreateTopicInternal stops on it
      // instead of taking the name as free.
      retErrs[i] = EIO;
    }
  }
  return 0;
}

int TovrinClient::LookupTopicMetaEntry(TovrinStreamInfo* sinfo, StringRef topicKey,
                                       StringRef topicName, bool populateMaxSeqNum,
                                       TovrinTopicMetaEntry* topicEntry) {
  int rowErr = 0;
  const int err = LookupTopicMetaEntries(sinfo, &topicKey, &topicName, 1, populateMaxSeqNum,
                                         topicEntry, &rowErr);
  // Folds both levels of error into one: the failure of the call first, then that of the single
  // row.
  return err != 0 ? err : rowErr;
}

// ---- Writing ----

int TovrinClient::CheckAndPutTopicEntry(TovrinStreamInfo* sinfo, StringRef topicKey,
                                        uint32_t topicMetaFamilyId,
                                        const TovrinTopicMetaEntry* oldEntry,
                                        const TovrinTopicMetaEntry& newEntry, bool* putExecutedp) {
  *putExecutedp = false;
  // Writes `newEntry` only if the row is still as the caller read it: with the sequence number of
  // `oldEntry`, or absent when `oldEntry` is null. A return of 0 means only that the outcome is
  // known; `*putExecutedp` tells whether the row was written. If the caller read number 4 and
  // another writer has since stored 5, the condition fails and the result is 0 with false.
  Arena arena(ArenaDbg::TagTovrin);
  FilterMsg condition;
  if (oldEntry != nullptr) {
    // The update sequence number stands for the whole row, so this works only if every writer
    // raises it with each change, as CreateTopicInternal does.
    if (int err = BuildFilterForLongValueMatch(&condition, EQUAL, topicMetaFamilyId,
                                               StringRef(Defaults().ftopicupdateseqwithv()),
                                               oldEntry->updateseq(), &arena)) {
      return err;
    }
  } else {
    BuildFilterForDocExistence(&condition, /*ifExists=*/false, topicMetaFamilyId);
  }
  FilterMsg* filters[] = {&condition};
  JsonRecord* records[] = {TopicMetaEntryToJsonRec(topicKey, newEntry, &arena)};
  int* rowErrs = nullptr;
  bool* executed = nullptr;
  const int err = sinfo->inode()->jsonCheckAndPut(&arena, sinfo->tulmClient(), filters, records, 1,
                                                  &rowErrs, &executed);
  // The row errors may not have been set when the call itself failed, hence the null test.
  const int rowErr = rowErrs != nullptr ? rowErrs[0] : 0;
  if (err == 0 && rowErr == 0) {
    *putExecutedp = executed != nullptr && executed[0];
    return 0;
  }
  const int result = err != 0 ? err : rowErr;
  // The write's reply was lost, and it is not sent again: the row read back tells whether it was
  // written. One that was not never will be, and reads as another writer's having come first.
  if (result == ETIMEDOUT) {
    TovrinTopicMetaEntry stored;
    // No topic name is needed, because maximum sequence numbers are not requested. If this read
    // fails with anything but ENOENT, the outcome stays unknown, and the original ETIMEDOUT is
    // returned below with `*putExecutedp` still false.
    const int readErr = LookupTopicMetaEntry(sinfo, topicKey, StringRef(), false, &stored);
    if (readErr == 0 || readErr == ENOENT) {
      *putExecutedp = readErr == 0 && stored.updateseq() == newEntry.updateseq() &&
                      stored.topicuniq() == newEntry.topicuniq() &&
                      stored.isdeleted() == newEntry.isdeleted() &&
                      stored.feedids_size() == newEntry.feedids_size();
      TRACE(StreamsClient, Info, "jsonCheckAndPut for stream %s lost its reply; read back: %s",
            sinfo->streamName(), *putExecutedp ? "written" : "not written");
      return 0;
    }
  }
  TRACE(StreamsClient, Err, "jsonCheckAndPut for stream %s failed with err %s (%lld)",
        sinfo->streamName(), STRERROR(result), result);
  return result;
}

// ---- Creating ----

int TovrinClient::CreateTopicInternal(StringRef streamName, StringRef topicName, int32_t numFeeds,
                                      bool isAutoCreate, TovrinTopicMetaEntry* entryp) {
  // `entryp` may be null. It receives the new entry on success and the stored one with EEXIST; on
  // other errors it stays cleared.
  if (entryp != nullptr) entryp->Clear();
  TovrinStreamInfo* sinfo = nullptr;
  uint32_t familyId = 0;
  bool autoCreate = false;
  int32_t defaultFeeds = 0;
  int result = GetStreamInodeAndDefaults(streamName, /*canCache=*/true, &sinfo, &familyId,
                                         &autoCreate, &defaultFeeds);
  if (result != 0) {
    TRACE(StreamsClient, Err, "GetStreamInode for stream %s failed with err %d", streamName,
          result);
    // CloseStream is called on each way out, here too after a failed lookup, and is given the
    // result of the operation.
    CloseStream(sinfo, result);
    return result;
  }
  // Zero asks for the stream's default: with `numFeeds` 0 and a default of 3 the topic gets
  // partitions 0, 1 and 2.
  const int64_t count = numFeeds != 0 ? numFeeds : defaultFeeds;
  if (!IsValidTopicName(topicName)) {
    TRACE(StreamsClient, Err, "Invalid topicName %s", topicName);
    CloseStream(sinfo, EINVAL);
    return EINVAL;
  }
  // The ids of a topic's partitions must fit the keys of its messages.
  if (count > kPartitionIdLimit) {
    TRACE(StreamsClient, Err, "Topic %s cannot have %lld partitions, at most %lld", topicName,
          count, kPartitionIdLimit);
    CloseStream(sinfo, EINVAL);
    return EINVAL;
  }

  const std::string topicKey = keyFormat().EncodeTopicMetaKey(topicName);
  // Read, decide, write conditionally, and start over if another writer came first. Nothing is
  // locked between the read and the write, so each round has to read the row again and decide from
  // what it finds.
  for (;;) {
    TovrinTopicMetaEntry stored;
    const int readErr = LookupTopicMetaEntry(sinfo, topicKey, topicName, false, &stored);
    // ENOENT is the normal case of a new name; other errors leave the topic's state unknown and
    // end the attempt.
    if (readErr != 0 && readErr != ENOENT) {
      result = readErr;
      break;
    }
    const bool firstCreation = readErr == ENOENT;
    TovrinTopicMetaEntry entry;
    if (firstCreation) {
      // A first creation starts both counters at 1, and its put is conditional on the row's
      // absence.
      entry.set_topicuniq(1);
      entry.set_updateseq(1);
    } else if (!stored.isdeleted()) {
      TRACE(StreamsClient, Info, "topic %s already exists in stream %s", topicName, streamName);
      // This comes before the test for automatic creation, so an automatic request for an existing
      // topic gets EEXIST and the entry, even on a stream that does not allow automatic creation.
      if (entryp != nullptr) *entryp = stored;
      result = EEXIST;
      break;
    } else {
      // A deleted topic keeps its row, and creating it again goes on from its counters: a row with
      // `topicuniq` 1 and `updateseq` 2 becomes 2 and 3. The new `topicuniq` separates the message
      // keys from those of the deleted topic, and the raised `updateseq` makes the conditional put
      // of a concurrent writer fail.
      entry.set_topicuniq(stored.topicuniq() + 1);
      entry.set_updateseq(stored.updateseq() + 1);
    }
    // Only automatic requests need the stream's consent; an explicit one skips this test.
    if (isAutoCreate && !autoCreate) {
      TRACE(StreamsClient, Info, "Cannot create topic %s, Stream %s not configured for autoCreate",
            topicName, streamName);
      result = EPERM;
      break;
    }
    entry.set_isdeleted(false);
    for (int32_t id = 0; id < count; ++id) entry.add_feedids(id);

    bool executed = false;
    // The condition must match the read of this round: null demands that no row exists, `stored`
    // that its sequence number is unchanged.
    result = CheckAndPutTopicEntry(sinfo, topicKey, familyId, firstCreation ? nullptr : &stored,
                                   entry, &executed);
    if (result != 0) {
      TRACE(StreamsClient, Info, "Create topic %s, stream %s, partition %d failed with error %d",
            topicName, streamName, count, result);
      break;
    }
    // No error, but another writer changed the row after the read. If it created the topic, the
    // next round finds that entry and ends with EEXIST.
    if (!executed) {
      TRACE(StreamsClient, Info, "checkAndPut hit a race, retrying op");
      continue;
    }
    TRACE(StreamsClient, Info, "Created topic %s, stream %s, partition %d", topicName, streamName,
          count);
    // This entry was built here and not read back, so unlike a looked-up one it has no list of
    // maximum sequence numbers.
    if (entryp != nullptr) *entryp = entry;
    break;
  }
  CloseStream(sinfo, result);
  return result;
}

}  // namespace vesk::fs
