// The document crew: each worker puts (left in the buffers for a while, or written at once),
// conditionally puts, deletes, gets one by one and in batches, and scans the records of a JSON
// table of its own, through the document operations of an open table, and checks every answer
// against its model. The table's tablets split, merge and move meanwhile (the table crew's
// hazards), and the worker drops and makes the table again now and then.
//
// As for binary tables, an error is excused while a fault stands or strikes, and a row whose update
// failed, or whose conditional put may have been carried out before a lost reply, is taken as the
// servers show it next. Each record's number is that of the change that put it, so that a record
// read has to show the key's changes in the order made (ChangeOrder), failed or not; puts of one
// key wait in the buffers behind each other.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/errors.h"
#include "base/string_printf.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "dbfilters.pb.h"
#include "dbserver.pb.h"
#include "rowformat/json_record.h"
#include "soak/crew.h"
#include "soak/table_steps.h"
#include "table/scanner.h"

namespace vesk::fs::soak {
namespace {

constexpr int kDocumentWorkers = 2;
constexpr int kKeys = 40;
constexpr int kHotKeys = 4;
constexpr int kMostBatch = 5;
constexpr int kMostTries = 20;
constexpr size_t kRecentSteps = 20;
constexpr char kRowFilter[] = "469dbd04";
constexpr char kNullComparator[] = "8543f5eb";
const std::vector<std::string> kSplitKeys = {"k10", "k20", "k30"};

struct Document {
  int64_t number = 0;
  std::string text;
  int64_t measure = 0;  // In a family of its own.

  bool operator==(const Document&) const = default;
};

// The statuses of one put's records, reported on write-queue threads.
class Reports {
 public:
  static void Callback(void* reports, int* errs, int* idxs, int n) {
    auto* self = static_cast<Reports*>(reports);
    std::lock_guard lock(self->mutex_);
    for (int i = 0; i < n; ++i) self->statuses_[idxs[i]] = errs[i];
    self->changed_.notify_all();
  }

  // Until each of `count` records has its status.
  std::map<int, int> Await(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return statuses_.size() >= count; });
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, int> statuses_;
};

class DocumentWorker final : public TableTask {
 public:
  DocumentWorker(Stage& stage, int index)
      : TableTask(stage, "/tables/d" + std::to_string(index), index, "document") {
    stage.cluster.MakeTable(
        table_,
        {.json = true, .splitKeys = kSplitKeys, .families = {{.name = "m", .jsonPath = "m"}}});
    AddTable(stage.saboteur, table_);
    journal_.Note("connect");
    const std::vector<uint64_t> radis = stage.cluster.radiAddresses();
    int err = 0;
    client_ =
        TulmClient::GetClient({.clusterName = stage.cluster.name().c_str(), .ips = radis}, &err);
    if (client_ == nullptr) journal_.Fail("no client: %d", err);
    Open();
    journal_.Rest();
  }

 private:
  // Records that wait in the put buffers, with what they need until their statuses come.
  struct Pending {
    std::unique_ptr<Arena> arena = std::make_unique<Arena>();
    std::vector<std::string> keys;
    std::vector<Document> documents;
    std::unique_ptr<Reports> reports = std::make_unique<Reports>();
    Saboteur::Window window;
    bool stale = false;
  };

  void Step() override {
    struct Kind {
      void (DocumentWorker::*run)();
      size_t percent;
      bool changes;
    };
    static constexpr Kind kKinds[] = {
        {&DocumentWorker::PutNow, 16, true}, {&DocumentWorker::PutBuffered, 14, true},
        {&DocumentWorker::Flush, 4, true},   {&DocumentWorker::CheckAndPut, 10, true},
        {&DocumentWorker::Delete, 12, true}, {&DocumentWorker::Get, 26, false},
        {&DocumentWorker::Scan, 16, false},  {&DocumentWorker::Recreate, 2, true},
    };
    recent_.push_back(stage_.saboteur.OpenWindow());
    if (recent_.size() > kRecentSteps) recent_.pop_front();
    size_t roll = dice_.Below(100);
    const Kind* kind = kKinds;
    for (; roll >= kind->percent; ++kind) roll -= kind->percent;
    if (kind->changes && weather_ == Weather::kTimeOuts) return Get();
    if (kind->run != &DocumentWorker::PutBuffered) Flush();
    (this->*kind->run)();
  }

  // Half of them among a few keys of one tablet, so that their puts meet in the buffers.
  std::string SomeKey() {
    return StringPrintf("k%02zu", dice_.Below(dice_.OneIn(2) ? kHotKeys : kKeys));
  }
  // Distinct keys, in no order.
  std::vector<std::string> SomeKeys() {
    std::vector<std::string> keys;
    for (size_t n = dice_.Between(1, kMostBatch); n > 0; --n) {
      std::string key = SomeKey();
      if (std::ranges::find(keys, key) == keys.end()) keys.push_back(std::move(key));
    }
    return keys;
  }
  // The document of change `number`.
  Document SomeDocument(int number) {
    std::string text(dice_.Between(0, 200), '\0');
    for (char& byte : text) byte = static_cast<char>('a' + dice_.Below(26));
    return {.number = number,
            .text = std::move(text),
            .measure = static_cast<int64_t>(dice_.Below(1000))};
  }

  // The records point at the keys' and documents' bytes, which stay until they have completed.
  static std::vector<JsonRecord*> Records(Arena* arena, const std::vector<std::string>& keys,
                                          const std::vector<Document>& documents) {
    std::vector<JsonRecord*> records;
    for (size_t i = 0; i < keys.size(); ++i) {
      auto* record =
          new (arena->AllocateAligned(sizeof(JsonRecord))) JsonRecord(StringRef(keys[i]), arena);
      record->set("n", documents[i].number);
      record->set("t", StringRef(documents[i].text));
      record->set("m.v", documents[i].measure);
      records.push_back(record);
    }
    return records;
  }

  std::optional<Document> DocumentOf(const JsonRecord& record) {
    Document document;
    const StringValue* text = record.getString("t");
    if (record.getLong("n", document.number) != 0 || text == nullptr ||
        record.getLong("m.v", document.measure) != 0) {
      journal_.Fail("record %s lacks a field", std::string(record.rowkey()).c_str());
    }
    document.text = std::string(text->view());
    return document;
  }

  void Open() {
    journal_.Note("open %s", table_.c_str());
    for (int tries = 1;; ++tries) {
      const Saboteur::Window window = stage_.saboteur.OpenWindow();
      const bool stale = stale_;
      const int err = client_->OpenTable(table_, &inode_);
      if (!Excused(err, window, stale)) return;
      if (tries == kMostTries) journal_.Fail("the table does not open");
    }
  }

  // `stale` tells that the call began before the table was met again after it had been made again.
  bool Excused(int err, const Saboteur::Window& window, bool stale = false) {
    if (err < 0) err = -err;
    if (err == 0) return false;
    if (!stage_.saboteur.Excuses(window) && !(err == ESTALE && (stale || stale_)) &&
        !(err == EIO && !recent_.empty() && stage_.saboteur.Excuses(recent_.front()))) {
      journal_.Fail("got %d (%s), and no fault excuses it", err, STRERROR(err));
    }
    journal_.Note("  which failed with %d, excused", err);
    ++tally_.excusedErrors;
    // A table made again is met through a new handle, under a fid that the path no longer names
    // in the client's cache.
    if (err == ESTALE) {
      stale_ = false;
      client_->DeletePathFromCache(table_);
      Open();
    }
    return true;
  }

  void Adopt(const std::string& key, const std::optional<Document>& seen) {
    unknown_.erase(key);
    if (seen) {
      rows_[key] = *seen;
    } else {
      rows_.erase(key);
    }
  }

  void Check(const std::string& key, const std::optional<Document>& seen) {
    const std::string wrong = order_.Check(key, "", seen ? static_cast<int>(seen->number) : 0);
    if (!wrong.empty()) FailOrder(order_, key, wrong);
    if (unknown_.contains(key)) return Adopt(key, seen);
    const auto held = rows_.find(key);
    const bool expected = held != rows_.end();
    if (expected != seen.has_value() || (seen && *seen != held->second)) {
      journal_.Fail("record %s is %s and not %s", key.c_str(), seen ? "there" : "missing",
                    expected ? "as put" : "missing");
    }
  }

  void PutNow() {
    Put();
    Flush();
  }

  void PutBuffered() { Put(); }

  // A change of each key, to come; its outcome settles it.
  int Change(const std::string& key, bool deletes, const char* what) {
    const int number = ++changes_;
    order_.Change(key, "", number, deletes ? 0 : number);
    order_.Describe(key, number, what);
    return number;
  }
  void Put() {
    Pending& pending = pending_.emplace_back();
    pending.keys = SomeKeys();
    PutPending(pending);
  }

  void PutPending(Pending& pending) {
    for (const std::string& key : pending.keys) {
      pending.documents.push_back(SomeDocument(Change(key, false, "put")));
    }
    journal_.Note("put %zu records from %s, steps %ld to %ld", pending.keys.size(),
                  pending.keys[0].c_str(), pending.documents.front().number,
                  pending.documents.back().number);
    std::vector<JsonRecord*> records =
        Records(pending.arena.get(), pending.keys, pending.documents);
    pending.window = stage_.saboteur.OpenWindow();
    pending.stale = stale_;
    // Its error is also every record's status, which the callback gives.
    inode_->jsonPut(pending.arena.get(), client_.get(), records.data(), records.size(),
                    &Reports::Callback, pending.reports.get());
    tally_.figures["document puts"] += records.size();
  }

  void Flush() override {
    if (pending_.empty()) return;
    journal_.Note("flush the puts of %zu calls", pending_.size());
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    const bool stale = stale_;
    const int flushed = inode_->FlushPutBuffers(*client_);
    for (Pending& pending : pending_) {
      const std::map<int, int> statuses = pending.reports->Await(pending.keys.size());
      for (const auto& [index, status] : statuses) {
        const std::string& key = pending.keys[index];
        const bool failed = Excused(status, pending.window, stale || pending.stale);
        if (failed) {
          unknown_.insert(key);
        } else {
          rows_[key] = pending.documents[index];
        }
        order_.Settle(key, static_cast<int>(pending.documents[index].number), failed);
      }
    }
    pending_.clear();
    Excused(flushed, window, stale);
  }

  // A condition on the row's presence: that it is absent, or there.
  static FilterMsg Presence(bool absent) {
    RowFilterProto state;
    state.mutable_filtercomparator()->set_compareop(absent ? EQUAL : NOT_EQUAL);
    state.mutable_filtercomparator()->mutable_comparator()->set_name(kNullComparator);
    FilterMsg filter;
    filter.set_id(kRowFilter);
    filter.set_serializedstate(state.SerializeAsString());
    return filter;
  }

  void CheckAndPut() {
    Arena arena;
    const std::vector<std::string> keys = SomeKeys();
    std::vector<Document> documents;
    for (size_t i = 0; i < keys.size(); ++i) documents.push_back(SomeDocument(++changes_));
    std::vector<JsonRecord*> records = Records(&arena, keys, documents);
    const bool absent = dice_.OneIn(2);
    FilterMsg condition = Presence(absent);
    std::vector<FilterMsg*> conditions(keys.size(), &condition);
    const char* where = absent ? "absent" : "present";
    journal_.Note("put %zu records from %s where %s, steps %ld to %ld", keys.size(),
                  keys[0].c_str(), where, documents.front().number, documents.back().number);
    // Each is a change of its key from the moment it is sent; its outcome settles it, or shows
    // that it was not carried out.
    const auto number = [&](size_t i) { return static_cast<int>(documents[i].number); };
    for (size_t i = 0; i < keys.size(); ++i) {
      order_.Change(keys[i], "", number(i), number(i));
      order_.Describe(keys[i], number(i), std::string("put where ") + where);
    }
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    const Saboteur::Window losses = stage_.saboteur.OpenLossWindow();
    const bool stale = stale_;
    int* statuses = nullptr;
    bool* executed = nullptr;
    const int err = inode_->jsonCheckAndPut(&arena, client_.get(), conditions.data(),
                                            records.data(), records.size(), &statuses, &executed);
    tally_.figures["conditional puts"] += keys.size();
    // Carried out, or it may have been.
    const auto uncertain = [&](size_t i) {
      unknown_.insert(keys[i]);
      order_.Settle(keys[i], number(i), true);
    };
    if (statuses == nullptr) {
      if (!Excused(err, window, stale)) journal_.Fail("no statuses");
      for (size_t i = 0; i < keys.size(); ++i) uncertain(i);
      return;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string& key = keys[i];
      if (Excused(statuses[i], window, stale)) {
        uncertain(i);
        continue;
      }
      const bool known = !unknown_.contains(key);
      const bool holds = rows_.contains(key) != absent;  // The condition, as the model has it.
      if (executed[i]) {
        if (known && !holds) journal_.Fail("the put of %s was carried out", key.c_str());
        order_.Settle(key, number(i), false);
        Adopt(key, documents[i]);
        continue;
      }
      // A put whose reply was lost finds its own row when it is sent again.
      if (absent && (!known || holds) && stage_.saboteur.LossExcuses(losses)) {
        journal_.Note("  %s may have been put before, excused", key.c_str());
        ++tally_.excusedErrors;
        uncertain(i);
        continue;
      }
      if (known && holds) journal_.Fail("the put of %s was not carried out", key.c_str());
      order_.Withdraw(key, number(i));
    }
  }

  void Delete() {
    Arena arena;
    const std::vector<std::string> keys = SomeKeys();
    std::vector<StringRef> ids(keys.begin(), keys.end());
    std::vector<int> numbers;
    for (const std::string& key : keys) numbers.push_back(Change(key, true, "delete"));
    journal_.Note("delete %zu records from %s, steps %d to %d", keys.size(), keys[0].c_str(),
                  numbers.front(), numbers.back());
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    const bool stale = stale_;
    int* statuses = nullptr;
    const int err = inode_->jsonDelete(&arena, client_.get(), ids.data(), ids.size(), &statuses);
    tally_.figures["document deletes"] += keys.size();
    for (size_t i = 0; i < keys.size(); ++i) {
      const int status = statuses != nullptr ? statuses[i] : err;
      const bool failed = Excused(status != 0 ? status : err, window, stale);
      if (failed) {
        unknown_.insert(keys[i]);
      } else {
        rows_.erase(keys[i]);
      }
      order_.Settle(keys[i], numbers[i], failed);
    }
  }

  void Get() {
    Arena arena;
    const std::vector<std::string> keys = SomeKeys();
    std::vector<StringRef> ids(keys.begin(), keys.end());
    std::vector<JsonRecord*> records(keys.size(), nullptr);
    journal_.Note("get %zu records from %s", keys.size(), keys[0].c_str());
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    const bool stale = stale_;
    int* statuses = nullptr;
    const int err =
        inode_->jsonGet(&arena, client_.get(), ids.data(), ids.size(), &statuses, records.data());
    tally_.figures[keys.size() > 1 ? "batched gets" : "document gets"] += 1;
    if (Excused(err, window, stale)) return;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (statuses != nullptr && Excused(statuses[i], window, stale)) continue;
      Check(keys[i], records[i] != nullptr ? DocumentOf(*records[i]) : std::nullopt);
    }
  }

  void Scan() {
    std::string start = SomeKey();
    std::string end = SomeKey();
    if (end < start) std::swap(start, end);
    if (dice_.OneIn(4)) start.clear();
    if (dice_.OneIn(4)) end.clear();
    ScanRange(start, end);
  }

  // False when the scan has failed and is excused.
  bool ScanRange(const std::string& start, const std::string& end) {
    journal_.Note("scan the records of [%s, %s)", start.c_str(), end.c_str());
    ++tally_.figures["document scans"];
    const std::string stop = !end.empty() && end == start ? end + '\0' : end;
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    const bool stale = stale_;
    Arena arena;
    Scanner scanner;
    const StringRef from(start);
    const StringRef to(end);
    std::map<std::string, Document> seen;
    int err = scanner.Init(client_.get(), inode_.get(), &from, &to, RowConstraint(),
                           /*shouldFlush=*/false, /*shouldDecompress=*/true);
    if (err == 0) {
      while (JsonRecord* record = scanner.jsonScanNext(&arena)) {
        const std::string key(record->rowkey());
        if (key < start || (!stop.empty() && key >= stop) ||
            (!seen.empty() && key <= seen.rbegin()->first)) {
          journal_.Fail("the scan gave record %s", key.c_str());
        }
        seen[key] = *DocumentOf(*record);
      }
      // The end of the records, or the error that ended them.
      ScannedRow row;
      int rows = 0;
      err = scanner.Next(1, &row, &rows);
    }
    scanner.Close();
    if (Excused(err, window, stale)) return false;

    for (const auto& [key, document] : seen) Check(key, document);
    std::vector<std::string> missing;
    std::vector<std::string> keys = order_.Keys();
    for (const auto& [key, document] : rows_) keys.push_back(key);
    std::ranges::sort(keys);
    keys.erase(std::ranges::unique(keys).begin(), keys.end());
    for (const std::string& key : keys) {
      if (key >= start && (stop.empty() || key < stop) && !seen.contains(key)) {
        missing.push_back(key);
      }
    }
    for (const std::string& key : missing) Check(key, std::nullopt);
    return true;
  }

  void CompareWithServers() override {
    for (int tries = 1; !ScanRange("", ""); ++tries) {
      if (tries == kMostTries) journal_.Fail("no scan of the table gets through");
    }
  }

  void Recreate() override {
    journal_.Note("make %s again", table_.c_str());
    stage_.cluster.RecreateTable(table_);
    rows_.clear();
    unknown_.clear();
    order_.Clear();
    stale_ = true;
    ++tally_.figures["document tables made again"];
  }

  std::unique_ptr<TulmClient> client_;
  InodeRef inode_;
  std::map<std::string, Document> rows_;
  std::set<std::string> unknown_;
  ChangeOrder order_;  // Of the records' numbers.
  int changes_ = 0;
  std::deque<Pending> pending_;
  bool stale_ = false;  // The table has been made again, and no call has met it since.
  // Of the last steps. A put buffer that has failed to write in the background fails the next
  // put of its table with EIO, which the faults during those steps excuse.
  std::deque<Saboteur::Window> recent_;
};

const Crew kDocuments{"documents", kDocumentWorkers,
                      [](Stage& stage, int index) -> std::unique_ptr<Task> {
                        return std::make_unique<DocumentWorker>(stage, index);
                      }};

}  // namespace
}  // namespace vesk::fs::soak
