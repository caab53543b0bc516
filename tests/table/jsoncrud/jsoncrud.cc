// Drives the document operations end to end against a running cluster, whose RADI addresses it
// reads from standard input: records and values, a codec round trip, puts with callbacks, gets with
// and without projection, whole and ranged scans, a delete, conditional puts, and tables of several
// families. Every result is checked; a failed check aborts with its text. It expects the tables
// "/jsonCAPI" (the default family only, id 1), "/jsonCAPIMCF" and "/jsonCAPINMCF" (families on the
// fields it writes) and "/jsonCAPIMCFCAP" (family 2 at topicMeta), all empty.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ranges>
#include <string>

#include "api/posix/registry.h"
#include "base/arena.h"
#include "base/byte_reader.h"
#include "base/clock.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbfilters.pb.h"
#include "dbserver.pb.h"
#include "rowformat/document.h"
#include "rowformat/json_record.h"
#include "rowformat/row_encoder.h"
#include "table/json_codec.h"
#include "table/scanner.h"

using namespace vesk::fs;

namespace {

// Unlike assert, this is evaluated in every build, so calls with effects may stand inside it. The
// flush is needed because abort does not write out buffered output, and the message would be lost
// in a pipe.
#define CHECK_THAT(condition)                                              \
  do {                                                                     \
    if (!(condition)) {                                                    \
      printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      fflush(stdout);                                                      \
      abort();                                                             \
    }                                                                      \
  } while (false)

constexpr int kNumRecs = 7;
constexpr int numArrayElem = 4;
// In ascending byte order, so the scan tests can match row i with recs[i].
constexpr const char* keys[kNumRecs] = {"key0", "key1", "key2", "key3", "key4", "key5", "key6"};
// The lengths of the keys above, entry by entry; Key joins the two, so a changed key needs its
// length changed too.
constexpr unsigned keySzs[kNumRecs] = {4, 4, 4, 4, 4, 4, 4};
constexpr const char* s1 = "a";
constexpr const char* s2 = "aa";
constexpr const char* s21 = "abcd";
constexpr const char* s3 = "aaa";
constexpr const char* s4 = "aaaa";
// Names the one field of the document that carries a filter's reference value. The stored field
// being compared is named separately, by the filter's path.
constexpr StringRef DUMMY_FIELD_X("x", 1);

// Owns the records, values and results of the whole run, and is deleted at the end of main. Reads
// go on adding to it, so results stay valid between the tests.
Arena* arena = nullptr;
TulmClient* client = nullptr;
// The table that the put, get, scan and delete helpers work on. openTable replaces it, so what a
// helper does depends on the last table opened.
InodeRef inode;
// The records the gets and scans are compared with. testJsonRecordAndValue uses the array first
// and leaves it null; main then fills it again for the bulk put.
JsonRecord* recs[kNumRecs] = {};
JsonRecord* innerRec = nullptr;
// The flags are how cbFunc tells the main thread that work is done, hence atomic: the main thread
// polls them while the callback may run elsewhere.
std::atomic<bool> putDone = false;
std::atomic<bool> getDone = false;
// True while a single record is being put. It keeps cbFunc from expecting kNumRecs completions and
// from starting the gets that belong to the bulk put.
std::atomic<bool> notAllPuts = false;

// One per put, allocated by testJsonPut and deleted by the callback that reports the last record.
// The completions are added up here because they may come in several batches.
struct cbCtx {
  Inode* cb_inode;
  Arena* cb_arena;
  int num_issued;
  int num_compl;
};

// Polls once a second and has no time limit. A failed put does not leave it waiting, because the
// check in cbFunc aborts the process.
void WaitFor(const std::atomic<bool>& flag) {
  while (!flag) SleepFor(std::chrono::seconds(1));
}

// Counts the direct children of the root: a.b.c and a.b.d count once, under a. The standard fields
// give five: a, c, d, e and f.
int TopLevelFields(JsonRecord* rec) {
  Document* doc = rec->document();
  return doc == nullptr ? 0 : static_cast<int>(std::ranges::distance(doc->children()));
}

bool SameKey(JsonRecord* rec, StringRef key) { return rec->rowkey() == key; }

bool StringIs(JsonRecordBase* rec, StringRef field, StringRef expected) {
  const StringValue* value = rec->getString(field);
  // A field that cannot be read as a string gives null and counts as a mismatch, so callers need
  // not test for it first.
  return value != nullptr && value->view() == expected;
}

bool LongIs(JsonRecordBase* rec, StringRef field, int64_t expected) {
  int64_t value = 0;
  // The return code is tested first, so a missing field does not pass for an expected value of 0.
  return rec->getLong(field, value) == 0 && value == expected;
}

StringRef Key(int i) { return {keys[i], keySzs[i]}; }

JsonRecord* NewRecord(StringRef key) {
  // Built in the arena's memory, so it must not be deleted; the callers that finish with a record
  // early call destroy() on it.
  return new (arena->AllocateAligned(sizeof(JsonRecord))) JsonRecord(key, arena);
}

JsonValue* Value() { return JsonValueAlloc(arena); }

// Leaves of different depth with different texts, so a value that ended up at the wrong path is
// noticed. The get and scan checks rely on these paths and on the five top-level fields they make.
void setStandardFields(JsonRecord* rec) {
  rec->set("a.b.d", s2);
  rec->set("a.b.c", s1);
  rec->set("a.b.e.q", s21);
  rec->set("c.b.e", s3);
  rec->set("d.e", s4);
  rec->set("e.f.x", int64_t{44444});
  // One array with mixed types: two booleans, an integer and a text, to show that the elements
  // keep their own types.
  JsonValue* values[numArrayElem] = {Value(), Value(), Value(), Value()};
  values[0]->SetBool(true);
  values[1]->SetBool(false);
  values[2]->SetInt64(333444);
  values[3]->SetUtf8("xyzabc1");
  rec->setArray("f.g", values);
}

JsonRecord* setJsonRecord(int i) {
  JsonRecord* rec = NewRecord(Key(i));
  // Sets with an empty path and with none leave no trace.
  rec->set(StringRef(""), int64_t{111222});
  rec->set(StringRef(), int64_t{1122});
  setStandardFields(rec);
  return rec;
}

// ---- Puts and gets ----

int testJsonGet(Arena* a);

// Called once per batch with the statuses of that batch. When the batches add up to the number
// issued it signals the main thread, and for the bulk put it also runs the gets, from inside the
// callback.
void cbFunc(void* ctx, int* putErr, int* putIdx, int numElem) {
  (void)putIdx;
  auto* c = static_cast<cbCtx*>(ctx);
  c->num_compl += numElem;
  // putErr runs over this batch alone, so the loop goes to numElem and not to the number issued.
  for (int i = 0; i < numElem; ++i) CHECK_THAT(!putErr[i]);
  if (c->num_compl == c->num_issued) {
    putDone = true;
    if (!notAllPuts) {
      CHECK_THAT(c->num_compl == kNumRecs);
      // The rows are known to be stored here, so they can be read back. testJsonGet sets getDone
      // at its end, which is what main waits for.
      CHECK_THAT(!testJsonGet(c->cb_arena));
    }
    delete c;
  }
}

int testJsonPut(Arena* a, int num, JsonRecord** records = recs) {
  // Ownership passes to cbFunc, which deletes the context with the last report. Nothing here may
  // touch it after the call.
  auto* ctx = new cbCtx{inode.get(), a, num, 0};
  const int err = inode->jsonPut(a, client, records, static_cast<unsigned>(num), cbFunc, ctx);
  CHECK_THAT(err == 0);
  return err;
}

// Puts one record and waits for its callback.
void putOne(JsonRecord* rec, const char* message = nullptr) {
  // Both flags are set before the put, since the callback may come at any moment after it.
  // notAllPuts stays true on return, and a caller must clear it before a bulk put.
  notAllPuts = true;
  putDone = false;
  JsonRecord* one[1] = {rec};
  CHECK_THAT(!testJsonPut(arena, 1, one));
  if (message != nullptr) printf("%s\n", message);
  WaitFor(putDone);
}

JsonRecord* getOne(StringRef key, StringRef* fields = nullptr, unsigned nFields = 0) {
  int* errs = nullptr;
  JsonRecord* out[1] = {nullptr};
  const int err = inode->jsonGet(arena, client, &key, 1, fields, nFields, &errs, out);
  CHECK_THAT(!err);
  CHECK_THAT(errs != nullptr);
  CHECK_THAT(errs[0] == 0);
  // Null when the row does not exist, which is not an error. Without fields the whole document
  // comes back; with them, just the named paths.
  return out[0];
}

int testJsonGet(Arena* a) {
  StringRef ids[kNumRecs];
  for (int i = 0; i < kNumRecs; ++i) ids[i] = Key(i);
  int* errs = nullptr;
  JsonRecord* out[kNumRecs] = {};
  int err = inode->jsonGet(a, client, ids, kNumRecs, &errs, out);
  CHECK_THAT(!err);
  CHECK_THAT(errs != nullptr);
  for (int i = 0; i < kNumRecs; ++i) {
    CHECK_THAT(out[i] != nullptr && errs[i] == 0);
    // Reading recs from the callback works because main is waiting for getDone meanwhile and
    // leaves the array alone.
    CHECK_THAT(TopLevelFields(out[i]) == TopLevelFields(recs[i]));
    CHECK_THAT(SameKey(out[i], ids[i]));
    CHECK_THAT(StringIs(out[i], "c.b.e", s3));
    CHECK_THAT(LongIs(out[i], "e.f.x", 44444));
    int size = 0;
    JsonValue** values = out[i]->getArrayAndSize("f.g", size);
    CHECK_THAT(values != nullptr && size == numArrayElem);
    for (int k = 0; k < size; ++k) {
      // The end-of-document type is not a value's type, so finding it would mean that an element
      // was not decoded.
      CHECK_THAT(values[k] != nullptr && values[k]->GetType() != FIELD_TYPE_EOD);
    }
  }
  printf("gets done\n");

  StringRef fields[2] = {"c.b.e", "e.f.x"};
  JsonRecord* projected[kNumRecs] = {};
  err = inode->jsonGet(a, client, ids, kNumRecs, fields, 2, &errs, projected);
  CHECK_THAT(!err);
  for (int i = 0; i < kNumRecs; ++i) {
    CHECK_THAT(projected[i] != nullptr && errs[i] == 0);
    // The fields c.b.e and e.f.x lie under c and e, so a projected document has two top-level
    // fields instead of five.
    CHECK_THAT(TopLevelFields(projected[i]) == 2);
    CHECK_THAT(SameKey(projected[i], ids[i]));
    CHECK_THAT(StringIs(projected[i], "c.b.e", s3));
    CHECK_THAT(LongIs(projected[i], "e.f.x", 44444));
    CHECK_THAT(projected[i]->getValue("a.b.c") == nullptr);
  }
  printf("gets with projections done\n");
  // Set last, after the checks of both gets, because main goes on to scan and delete the same rows
  // as soon as it sees it.
  getDone = true;
  return 0;
}

// ---- Scans ----

int scanTable(StringRef start, StringRef stop, const RowConstraint& constraint, JsonRecord** kept,
              int keep) {
  // Returns how many rows the range held and keeps the first `keep` of them. Empty bounds mean the
  // whole table. Slots of `kept` without a row are left as the caller set them.
  Scanner scanner;
  CHECK_THAT(!scanner.Init(client, inode.get(), &start, &stop, constraint, /*shouldFlush=*/false,
                           /*shouldDecompress=*/true));
  int count = 0;
  while (JsonRecord* rec = scanner.jsonScanNext(arena)) {
    // Counting goes on past `keep`, so surplus rows show in the result without being written past
    // the end of the array.
    if (count < keep) kept[count] = rec;
    ++count;
  }
  CHECK_THAT(!scanner.Close());
  return count;
}

int testJsonScan() {
  JsonRecord* got[kNumRecs] = {};
  const int count = scanTable({}, {}, RowConstraint(), got, kNumRecs);
  // Printed before the check, so that a wrong count can be seen in the output of a run that
  // aborts.
  printf("scan got %d, exp %d ", count, kNumRecs);
  // The table must hold just the seven keys here, so put513 has to delete its row beforehand, and
  // the conditional puts, which add one, have to come later.
  CHECK_THAT(count == kNumRecs);
  for (int i = 0; i < kNumRecs; ++i) {
    CHECK_THAT(TopLevelFields(got[i]) == TopLevelFields(recs[i]));
    CHECK_THAT(SameKey(got[i], Key(i)));
  }
  return 0;
}

int testJsonScanSS() {
  JsonRecord* got[3] = {};
  // The start key is included and the stop key is not: key2, key3 and key4 come back, which are
  // recs[2] to recs[4].
  const int count = scanTable("key2", "key5", RowConstraint(), got, 3);
  printf("scanSS got %d, exp %d ", count, 3);
  CHECK_THAT(count == 3);
  for (int i = 0; i < 3; ++i) CHECK_THAT(TopLevelFields(got[i]) == TopLevelFields(recs[2 + i]));
  return 0;
}

int deleteOne(StringRef key) {
  int* errs = nullptr;
  const int err = inode->jsonDelete(arena, client, &key, 1, &errs);
  CHECK_THAT(!err);
  CHECK_THAT(errs != nullptr && errs[0] == 0);
  return err;
}

int testJsonDelete() {
  // Removes a row that both scans count, so this has to run after them.
  deleteOne(Key(0));
  CHECK_THAT(getOne(Key(0)) == nullptr);
  return 0;
}

int put513() {
  JsonRecord* rec = NewRecord("row513");
  constexpr int kCount = 513;
  JsonValue* values[kCount];
  for (int i = 0; i < kCount; ++i) {
    values[i] = Value();
    values[i]->SetInt64(i);
  }
  rec->setArray("feedIds", values);
  putOne(rec);
  JsonRecord* got = getOne("row513");
  CHECK_THAT(got != nullptr);
  int size = 0;
  JsonValue** read = got->getArrayAndSize("feedIds", size);
  // The size and a sample element are compared: element 1 must be 1, since each element was set to
  // its own index.
  CHECK_THAT(read != nullptr && size == kCount);
  CHECK_THAT(read[1] != nullptr && IsIntegerType(read[1]->GetType()) && read[1]->INT64Value() == 1);
  // Takes the extra row out again, because the full scan expects only the seven keys.
  const int err = deleteOne("row513");
  // Back to the bulk mode. Were this left true, cbFunc would skip the gets after the bulk put, and
  // main would wait for getDone for ever.
  notAllPuts = false;
  putDone = true;
  return err;
}

// ---- Records and values ----

Document* SubDocument() { return Document::Alloc(arena, /*isRoot=*/false, /*isArray=*/false); }

int testJsonRecordAndValue() {
  // Sixteen sub-documents in an array encode.
  {
    JsonRecord* rec = NewRecord("mesRow");
    JsonValue* elems[16];
    for (JsonValue*& elem : elems) {
      Document* sub = SubDocument();
      sub->set("k", AsBytes("kkkk"));
      sub->set("v", AsBytes("vvvv"));
      // Wraps the sub-document as a value so that it can be an array element; the loop variable is
      // a reference, so this fills the array itself.
      elem = sub->asDocValue();
    }
    rec->setArray("mes", elems);
    PerCFRowCol** cols = nullptr;
    int numCols = 0;
    CHECK_THAT(!JsonCoDec::encode(arena, inode.get(), rec, &cols, numCols));
    rec->destroy();
  }
  // Numbers, arrays of documents and a document read back.
  {
    JsonRecord* rec = NewRecord("tmRow");
    rec->set("tm.sn", int64_t{1111});
    JsonValue* elems[3];
    for (JsonValue*& elem : elems) {
      Document* sub = SubDocument();
      sub->set("k", AsBytes("myv"));
      elem = sub->asDocValue();
    }
    rec->setArray("tm.fid", elems);
    CHECK_THAT(LongIs(rec, "tm.sn", 1111));
    int size = 0;
    CHECK_THAT(!rec->getArraySize("tm.fid", size) && size == 3);
    JsonValue** read = rec->getArrayAndSize("tm.fid", size);
    CHECK_THAT(read != nullptr && size == 3);
    for (int i = 0; i < size; ++i) {
      CHECK_THAT(read[i] != nullptr && read[i]->GetType() == FIELD_TYPE_DOCUMENT);
      const BinaryValue* k = read[i]->GetDocument()->getBytes("k");
      CHECK_THAT(k != nullptr && k->len == 3);
    }
    const JsonValue* tm = rec->getValue("tm");
    CHECK_THAT(tm != nullptr && tm->GetType() == FIELD_TYPE_DOCUMENT);
    // Paths are relative to the document they are asked of: what the record calls tm.sn is sn
    // inside the tm document.
    CHECK_THAT(LongIs(tm->GetDocument(), "sn", 1111));
    rec->destroy();
  }
  for (int i = 0; i < kNumRecs; ++i) {
    JsonRecord* rec = NewRecord(Key(i));
    CHECK_THAT(rec->getTimeStamp() == 0);
    CHECK_THAT(SameKey(rec, Key(i)));
    setStandardFields(rec);
    innerRec = NewRecord(Key(i));
    innerRec->set("x.y.z", "xyz");
    innerRec->set("m.n.o", "mno");
    innerRec->set("p", int64_t{141414});
    // Sets a whole record as the value at g.h. Its document becomes a sub-document, and the checks
    // below find innerRec again through jsonCtx() and count its fields.
    rec->set("g.h", innerRec);
    CHECK_THAT(StringIs(rec, "a.b.d", s2));
    CHECK_THAT(StringIs(rec, "a.b.c", s1));
    CHECK_THAT(StringIs(rec, "a.b.e.q", s21));
    CHECK_THAT(StringIs(rec, "d.e", s4));
    CHECK_THAT(LongIs(rec, "e.f.x", 44444));
    int size = 0;
    JsonValue** values = rec->getArrayAndSize("f.g", size);
    CHECK_THAT(values != nullptr && size == numArrayElem);
    CHECK_THAT(values[0]->GetType() == FIELD_TYPE_BOOL && values[0]->BoolValue());
    CHECK_THAT(values[1]->GetType() == FIELD_TYPE_BOOL && !values[1]->BoolValue());
    CHECK_THAT(IsIntegerType(values[2]->GetType()) && values[2]->INT64Value() == 333444);
    CHECK_THAT(values[3]->GetType() == FIELD_TYPE_UTF8 && values[3]->GetStringValue().len == 7);
    const JsonValue* gh = rec->getValue("g.h");
    CHECK_THAT(gh != nullptr && gh->GetType() == FIELD_TYPE_DOCUMENT);
    CHECK_THAT(gh->GetDocument()->jsonCtx() == innerRec);
    CHECK_THAT(static_cast<int>(std::ranges::distance(gh->GetDocument()->children())) ==
               TopLevelFields(innerRec));
    // The deletion must leave nothing to be read at d.e. The records then go through the codec in
    // this changed state.
    CHECK_THAT(!rec->deleteField("d.e"));
    CHECK_THAT(rec->getValue("d.e") == nullptr);
    recs[i] = rec;
  }
  // The round trip through the codec.
  for (JsonRecord* rec : recs) {
    PerCFRowCol** cols = nullptr;
    int numCols = 0;
    CHECK_THAT(!JsonCoDec::encode(arena, inode.get(), rec, &cols, numCols));
    // One buffer per family, and "/jsonCAPI" has the default family alone. This check therefore
    // holds only while that table is the open one.
    CHECK_THAT(numCols == 1);
    // With init=false the record starts without a document, and decode supplies the one built from
    // the buffers.
    auto* decoded = new (arena->AllocateAligned(sizeof(JsonRecord)))
        JsonRecord(rec->rowkey(), arena, true, false, /*init=*/false);
    CHECK_THAT(!JsonCoDec::decode(arena, inode.get(), cols, numCols, decoded));
    CHECK_THAT(TopLevelFields(decoded) == TopLevelFields(rec));
    CHECK_THAT(SameKey(decoded, rec->rowkey()));
  }
  for (JsonRecord*& rec : recs) {
    rec->destroy();
    // Nulled after the destroy so that no pointer to a finished record remains; main puts new
    // records in these slots before the bulk put.
    rec = nullptr;
  }
  return 0;
}

// ---- Conditional puts ----

void RowPrinter(void* arg, const char* str, unsigned long len) {
  // The encoder's output function: arg is the string given to Init. It appends, so output that
  // arrives in several pieces is joined.
  static_cast<std::string*>(arg)->append(str, len);
}

// Builds the condition that the number at fieldPath in the family equals refVal. The path is the
// one inside the family, so it has to fit familyId. The caller owns the returned filter.
FilterMsg* FieldMatchLongValueFilter(Arena* a, const char* fieldPath, int familyId, long refVal) {
  Document* doc = Document::Alloc(a, /*isRoot=*/true, /*isArray=*/false);
  doc->set(DUMMY_FIELD_X, int64_t{refVal});
  std::string serialized;
  RowColEncoder encoder;
  encoder.Init(RowPrinter, &serialized, /*baseTS=*/0, /*compressTime=*/false, /*isJson=*/true,
               /*storeFullTs=*/false, a);
  encoder.SetJsonDoc(doc);
  // The encoder fills `serialized` during this call, so it has to come before the string is copied
  // into the comparator.
  CHECK_THAT(!encoder.SerializeJsonDoc());

  BinaryComparatorProto binary;
  binary.set_comparable(serialized);
  ComparatorProto comparator;
  comparator.set_name("45a94888");
  comparator.set_serializedcomparator(binary.SerializeAsString());
  FilterComparatorProto filterComparator;
  *filterComparator.mutable_comparator() = comparator;
  filterComparator.set_compareop(EQUAL);
  ConditionFilterProto condition;
  *condition.mutable_filtercomparator() = filterComparator;
  condition.set_fieldpath(fieldPath);
  condition.set_familyid(familyId);
  auto* filter = new FilterMsg();
  filter->set_id("8cbdcd12");
  filter->set_serializedstate(condition.SerializeAsString());
  return filter;
}

JsonRecord* TopicMetaRecord(int64_t crDel, int feeds, int64_t updateSeq) {
  JsonRecord* rec = NewRecord("capRow");
  rec->set("topicMeta.crDelTimeMillis", crDel);
  // Room for three elements, so feeds must not exceed 3. With 2 the last slot stays unset, and the
  // span below leaves it out.
  auto** values = reinterpret_cast<JsonValue**>(arena->AllocateAligned(sizeof(JsonValue*) * 3));
  for (int i = 0; i < feeds; ++i) {
    values[i] = Value();
    values[i]->SetInt64(i);
  }
  rec->setArray("topicMeta.feedIds", std::span<JsonValue* const>(values, feeds));
  rec->set("topicMeta.isDeleted", false);
  rec->set("topicMeta.updateSeq", updateSeq);
  return rec;
}

int testJsonCheckAndPut(Arena* a, bool isMCF) {
  // The starting row has update sequence 2 and two feed ids. The record put on condition has 3 and
  // three, so the array size tells which one is stored.
  putOne(TopicMetaRecord(0, 2, 2));
  CHECK_THAT(getOne("capRow") != nullptr);

  // The same stored field under two addresses: in family 2, which lies at topicMeta, it is
  // v.updateSeq; in the default family, 1, it keeps its full path.
  FilterMsg* filter = isMCF ? FieldMatchLongValueFilter(a, "v.updateSeq", 2, 2)
                            : FieldMatchLongValueFilter(a, "topicMeta.updateSeq", 1, 2);
  JsonRecord* rec = TopicMetaRecord(110, 3, 3);
  int* errs = nullptr;
  bool* executed = nullptr;
  (void)inode->jsonCheckAndPut(a, client, &filter, &rec, 1, &errs, &executed);
  printf("checkandput: (err put) - ");
  printf(" (%d %d) \n", errs[0], executed[0]);
  // Both are needed: the status says that the request went through, and `executed` says that the
  // condition held and the row was replaced.
  CHECK_THAT(errs[0] == 0 && executed[0]);
  JsonRecord* got = getOne("capRow");
  int size = 0;
  CHECK_THAT(got != nullptr && !got->getArraySize("topicMeta.feedIds", size) && size == 3);

  // The stored update sequence is 3 now: the condition no longer holds.
  (void)inode->jsonCheckAndPut(a, client, &filter, &rec, 1, &errs, &executed);
  printf("re checkandput : (err put) - ");
  printf(" (%d %d)\n", errs[0], executed[0]);
  // A condition that does not hold gives status 0 with `executed` false; it is not reported as an
  // error.
  CHECK_THAT(errs[0] == 0 && !executed[0]);
  CHECK_THAT(getOne("capRow") != nullptr);

  delete filter;
  rec->destroy();
  putDone = true;
  notAllPuts = false;
  return 0;
}

// ---- Several families ----

int openTable(const char* path) {
  InodeRef table;
  const int err = client->OpenTable(path, &table);
  CHECK_THAT(!err && table.get() != nullptr);
  // Replaces the table that the helpers use, so anything still to be done on the previous one must
  // be finished first.
  inode = table;
  return err;
}

int testJsonMultiCFCheckAnPut() {
  putDone = false;
  notAllPuts = true;
  openTable("/jsonCAPIMCFCAP");
  const int err = testJsonCheckAndPut(arena, /*isMCF=*/true);
  putDone = false;
  notAllPuts = false;
  return err;
}

int testJsonNestedMultiCF() {
  openTable("/jsonCAPINMCF");
  JsonRecord* rec = NewRecord("key0");
  // One value for each level. With families at a.b and a.b.c.d, the deepest one that covers a path
  // takes it: a.x stays in the default family, a.b.x and a.b.c.x go to a.b, and a.b.c.d.x to the
  // innermost.
  rec->set("a.x", "ax");
  rec->set("a.b.x", "abx");
  rec->set("a.b.c.x", "abcx");
  rec->set("a.b.c.d.x", "abcdx");
  putOne(rec, "mcf put done. waiting for callback...");
  StringRef fields[2] = {"a.x", "a.b.c.x"};
  JsonRecord* got = getOne("key0", fields, 2);
  CHECK_THAT(got != nullptr && StringIs(got, "a.x", "ax"));
  return 0;
}

bool HasAllFour(JsonRecord* rec, StringRef abcde = "abcde") {
  // The four fields lie in three families: a.b.c.d.e in that of a.b.c, p.q in that of p, and d.e
  // and c.x in the default one. The check fails if any of the parts was not merged.
  return StringIs(rec, "a.b.c.d.e", abcde) && StringIs(rec, "d.e", "de") &&
         StringIs(rec, "p.q", "pq") && StringIs(rec, "c.x", "cx");
}

int testJsonMultiCF() {
  openTable("/jsonCAPIMCF");
  JsonRecord* rec = NewRecord("key0");
  rec->set("a.b.c.d.e", "abcde");
  rec->set("d.e", "de");
  rec->set("p.q", "pq");
  rec->set("c.x", "cx");
  putOne(rec, "mcf put done. waiting for callback...");

  JsonRecord* got[1] = {};
  int count = scanTable({}, {}, RowConstraint(), got, 1);
  // A count of 0 is let through here because got[0] would be null; the count is then printed and
  // checked on its own.
  CHECK_THAT(count == 0 || HasAllFour(got[0]));
  printf("scan got %d, exp %d \n", count, 1);
  CHECK_THAT(count == 1);

  StringRef fields[3] = {"c.x", "a.b.c.d.e", "p.q"};
  RowConstraint projection;
  // Turns the fields into a constraint for the scan. It must be made for the table that is
  // scanned, since the fields are divided by that table's families.
  CHECK_THAT(!inode->getJsonRowConstraint(&projection, arena, client, fields, 3));
  count = scanTable({}, {}, projection, got, 1);
  CHECK_THAT(count == 0 ||
             (got[0]->getValue("d.e") == nullptr && StringIs(got[0], "c.x", "cx") &&
              StringIs(got[0], "a.b.c.d.e", "abcde") && StringIs(got[0], "p.q", "pq")));
  printf("scan with proj got %d, exp %d \n", count, 1);
  CHECK_THAT(count == 1);

  CHECK_THAT(HasAllFour(getOne("key0")));
  JsonRecord* projected = getOne("key0", fields, 3);
  // The three fields lie under c, a and p, one top-level field each; d must not appear, though its
  // family is read for c.x.
  CHECK_THAT(projected != nullptr && TopLevelFields(projected) == 3);
  CHECK_THAT(SameKey(projected, "key0"));
  CHECK_THAT(StringIs(projected, "c.x", "cx") && StringIs(projected, "a.b.c.d.e", "abcde") &&
             StringIs(projected, "p.q", "pq"));
  CHECK_THAT(projected->getValue("d.e") == nullptr);

  // Changes the same record and puts it again under its key, so the next get must show the new
  // text and the untouched c.x.
  rec->set("a.b.c.d.e", "abcdefgh");
  putOne(rec, "mcf 2 put done. waiting for callback...");
  JsonRecord* second = getOne("key0");
  CHECK_THAT(second != nullptr && StringIs(second, "c.x", "cx") &&
             StringIs(second, "a.b.c.d.e", "abcdefgh"));

  rec->set("a.b.c.d.e", "abcde");
  rec->set("d.e", int64_t{10});
  // The field changes from a text to a number and is then removed before the put.
  CHECK_THAT(!rec->deleteField("d.e"));
  rec->set("p.q", "pq");
  putOne(rec, "mcf 3 put done. waiting for callback...");
  CHECK_THAT(getOne("key0") != nullptr);
  return 0;
}

}  // namespace

int main() {
  // Progress shows line by line, also when the output is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  arena = new Arena();
  printf("Enter RADI IPs(<ip:port>[,<ip:port]: ");
  // The prompt has no newline, so line buffering alone would hold it back while the program waits
  // for input.
  fflush(stdout);
  char radis[1024];
  // The width 1023 leaves room for the terminating zero in the 1024 bytes. %s stops at white
  // space, so the address list must be written without blanks.
  const int read = scanf("%1023s", radis);
  if (read != 1) {
    printf("ERROR: Unable to parse input radis. Erroring out %d.\n", read);
    return -1;
  }
  client = posix::connectVeskDBCluster(radis);
  if (client == nullptr) {
    printf("ERROR: Cannot connect to db cluster %s\n", radis);
    return -1;
  }
  openTable("/jsonCAPI");

  // The order of these steps matters: they share the table, recs and the flags, and each leaves
  // the state that the next one starts from.
  CHECK_THAT(!put513());
  CHECK_THAT(!testJsonRecordAndValue());
  for (int i = 0; i < kNumRecs; ++i) recs[i] = setJsonRecord(i);
  CHECK_THAT(!testJsonPut(arena, kNumRecs));
  printf("puts done. waiting for callbacks...\n");
  fflush(stdout);
  // Waits for getDone and not putDone, because the callback of the bulk put goes on to read the
  // rows back, and the steps below must not start before it has finished.
  WaitFor(getDone);

  CHECK_THAT(!testJsonScan());
  printf("scan done.\n");
  CHECK_THAT(!testJsonScanSS());
  printf("scan range done.\n");
  CHECK_THAT(!testJsonDelete());
  printf("delete done.\n");

  CHECK_THAT(!testJsonCheckAndPut(arena, /*isMCF=*/false));
  printf("checkAndPut done.\n");
  (void)client->Close(std::move(inode), true);

  CHECK_THAT(!testJsonMultiCF());
  printf("multiCF done.\n");
  CHECK_THAT(!testJsonMultiCFCheckAnPut());
  printf("multiCF CaP done.\n");
  CHECK_THAT(!testJsonNestedMultiCF());
  printf("Nested multiCF done.\n");
  (void)client->Close(std::move(inode), true);

  // The records and results of the whole run live here, so this comes after the last use of them
  // and after the table is closed.
  delete arena;
  printf("jsoncrud done.\n");
  return 0;
}
