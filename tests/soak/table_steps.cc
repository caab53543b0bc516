// The table crew: each worker puts (buffered or at once), deletes by row, family, column and
// version, increments, appends, gets and scans the rows of a binary table of its own through the
// asynchronous table interface, checks and puts and gets rows of several tablets at once through
// the C row objects, and checks every answer against its model (table_rows.h). Its hazards split,
// merge and move the tablets of the crew's tables in the middle of calls, and fail, lose and delay
// table calls; the workers drop and make their tables again now and then, behind the back of their
// clients.
//
// An error is excused while a fault stands or strikes (Saboteur::Excuses). An increment, an append
// or a checked put is never carried out twice: one that is answered holds its effect once, and
// one that ends ETIMEDOUT (its outcome not known) at most once, which the row read back at once
// shows; the row is known from then on, so that a copy carried out later would show too. A
// checked put is never told that its condition failed where it held. Under time-outs, these and
// puts at once go on in place of the other changes, and their replies are held past the time-out.
// A row whose update failed otherwise is taken as the servers show it next; every row else has to
// hold exactly what the model holds.
// Beside that, the cells of family "o", which the server times, have to show each key's changes
// in the order the worker made them (ChangeOrder), failed or not: the puts, deletes and updates of
// a key go out without a flush between them, in bursts of a few keys among filler rows, over put
// buffers small enough that several of one key range are in flight at once.

#include "soak/table_steps.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "base/errors.h"
#include "base/program_id.h"
#include "base/string_printf.h"
#include "client/inode.h"
#include "client/settings.h"
#include "client/tulm_client.h"
#include "dbserver.pb.h"
#include "soak/crew.h"
#include "soak/table_rows.h"
#include "table/api_common.h"
#include "table/c_row_mutations.h"
#include "table/c_row_reads.h"
#include "table/c_row_result.h"
#include "table/conditional_calls.h"
#include "table/tablet_entry.h"
#include "vesk_hb.h"

namespace vesk::fs::soak {
namespace {

constexpr int kTableWorkers = 2;
constexpr int kKeys = 40;
constexpr int kQualifiers = 4;
constexpr size_t kLongestValue = 300;
constexpr int kMostScanTries = 20;
constexpr size_t kRecentSteps = 20;
constexpr int kPutFamilyId = 1;  // "f", the first family.
constexpr int kHotKeys = 3;
constexpr int kStepsOfHotKeys = 64;
constexpr size_t kLongestBurst = 8;
// For each step of another round; enough for dozens of replies held past their time-out a run.
constexpr int kStepsUnderTimeOuts = 3;
// A few puts fill a buffer.
constexpr uint64_t kPutBufferBytes = 1 << 10;
// Far below the server's clock in milliseconds, far above the cells that one worker writes.
constexpr int64_t kTimesOfAWorker = 1'000'000'000;
// Every key of the worker's rows begins with one of these, so that split keys fall among them.
const std::vector<std::string> kSplitKeys = {"k10", "k20", "k30"};

constexpr test::Procedure TableCall(uint16_t id) { return {ProgramId::DBServer, id}; }

const byte_t* B(const std::string& bytes) { return reinterpret_cast<const byte_t*>(bytes.data()); }
std::string Text(const byte_t* bytes, size_t length) {
  return bytes == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char*>(bytes), length);
}

std::string Counter(int64_t value) {
  std::string bytes(sizeof value, '\0');
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}
int64_t CounterValue(const std::string& bytes) {
  int64_t value = 0;
  if (bytes.size() == sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// One callback of the interface, awaited by the worker.
struct Reply {
  void Done(int32_t err, hb_result_t result = nullptr, hb_result_t* batch = nullptr,
            size_t count = 0) {
    std::lock_guard lock(mutex);
    this->err = err;
    this->result = result;
    if (batch != nullptr) rows.assign(batch, batch + count);
    done = true;
    changed.notify_all();
  }
  void Await() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
  }

  static void Mutation(int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* reply) {
    static_cast<Reply*>(reply)->Done(err, result);
  }
  static void Get(int32_t err, hb_client_t, hb_get_t, hb_result_t result, void* reply) {
    static_cast<Reply*>(reply)->Done(err, result);
  }
  static void Batch(int32_t err, hb_scanner_t, hb_result_t* results, size_t count, void* reply) {
    static_cast<Reply*>(reply)->Done(err, nullptr, results, count);
  }
  static void ScannerGone(int32_t err, hb_scanner_t, void* reply) {
    static_cast<Reply*>(reply)->Done(err);
  }
  static void ClientDone(int32_t err, hb_client_t, void* reply) {
    static_cast<Reply*>(reply)->Done(err);
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  int32_t err = 0;
  hb_result_t result = nullptr;
  std::vector<hb_result_t> rows;
};

// The cells of a result by column, and destroys it.
TableRows::Row RowOf(hb_result_t result) {
  TableRows::Row row;
  size_t count = 0;
  hb_result_get_cell_count(result, &count);
  for (size_t i = 0; i < count; ++i) {
    const hb_cell_t* cell = nullptr;
    if (hb_result_get_cell_at(result, i, &cell) != 0 || cell == nullptr) break;
    const std::string column =
        Text(cell->family, cell->family_len) + ":" + Text(cell->qualifier, cell->qualifier_len);
    row[column] = {.value = Text(cell->value, cell->value_len), .ts = cell->ts, .versions = 1};
  }
  return row;
}

std::string KeyOf(hb_result_t result) {
  const byte_t* key = nullptr;
  size_t length = 0;
  hb_result_get_key(result, &key, &length);
  return Text(key, length);
}

// The tables of all workers, for the hazards. Filled while the workers are made.
std::vector<std::string>& Tables() {
  static std::vector<std::string> tables;
  return tables;
}

void AddHazards(Saboteur& saboteur);

}  // namespace

void AddTable(Saboteur& saboteur, const std::string& table) {
  if (Tables().empty()) AddHazards(saboteur);
  Tables().push_back(table);
}

std::string TableTask::HeldRow(const std::string& key) const {
  try {
    for (const std::vector<std::string>& row : stage_.cluster.RowsOf(table_)) {
      if (row.empty() || row[0] != key) continue;
      std::string words;
      for (const std::string& word : row) words += (words.empty() ? "" : " ") + word;
      return words;
    }
  } catch (const std::runtime_error& error) {
    return std::string("nothing that they show: ") + error.what();
  }
  return "no row " + key;
}

void TableTask::FailOrder(const ChangeOrder& order, const std::string& key,
                          const std::string& wrong) {
  journal_.Note("the last changes of %s, oldest first:", key.c_str());
  for (const std::string& line : order.History(key)) journal_.Note("  %s", line.c_str());
  journal_.Fail("%s; the servers hold %s", wrong.c_str(), HeldRow(key).c_str());
}

namespace {

void AddHazards(Saboteur& saboteur) {
  const auto tablets = [](Saboteur& s, const char* what, auto change) {
    const std::string& table = s.dice().Among(Tables());
    s.journal().Note("%s a tablet of %s", what, table.c_str());
    const std::vector<test::Tablet> all = s.cluster().TabletsOf(table);
    const test::Tablet& tablet = s.dice().Among(all);
    try {
      change(s, table, tablet, all.size());
    } catch (const std::runtime_error&) {
      return;  // A tablet too small to split, or the table being made again.
    }
    s.Count(what);
  };
  saboteur.AddHazard(
      {.weight = 1, .strike = [=](Saboteur& s, Weather) {
         tablets(s, "split tablets",
                 [](Saboteur& s, const std::string& table, const test::Tablet& tablet, size_t) {
                   const std::string key = StringPrintf("k%02zu%c", s.dice().Below(kKeys),
                                                        static_cast<char>('a' + s.dice().Below(3)));
                   if (key <= tablet.start || (!tablet.end.empty() && key >= tablet.end)) {
                     throw std::runtime_error("not in the tablet");
                   }
                   s.cluster().SplitTablet(table, key);
                 });
       }});
  saboteur.AddHazard({.weight = 1, .strike = [=](Saboteur& s, Weather) {
                        tablets(s, "merged tablets",
                                [](Saboteur& s, const std::string& table,
                                   const test::Tablet& tablet, size_t count) {
                                  if (count < 2) throw std::runtime_error("one tablet");
                                  s.cluster().MergeTablets(table, tablet.start);
                                });
                      }});
  saboteur.AddHazard(
      {.weight = 1, .strike = [=](Saboteur& s, Weather) {
         tablets(s, "moved tablets",
                 [](Saboteur& s, const std::string& table, const test::Tablet& tablet, size_t) {
                   const std::vector<uint32_t> containers = s.cluster().VolumeNamed().containers;
                   s.cluster().MoveTablet(table, tablet.start, s.dice().Among(containers));
                 });
       }});
  // A row of a put, the first, one in the middle or the last, is answered with a status that the
  // library takes up again (11: once more later, 34: to the key's tablet, 116: after looking the
  // tablet up again) or reports (22). One script at a time, counted at the calm once it has struck.
  struct RowStatus {
    Saboteur* saboteur = nullptr;
    std::string kind;  // Of the script that waits, if any.
    std::string table;
  };
  const auto rowStatus = std::make_shared<RowStatus>(RowStatus{.saboteur = &saboteur});
  saboteur.AddHazard(
      {.weight = 2,
       .strike =
           [rowStatus](Saboteur& s, Weather) {
             if (!rowStatus->kind.empty()) return;
             const int status = s.dice().OneOf<int>({EAGAIN, ERANGE, ESTALE, EINVAL});
             const std::string& table = s.dice().Among(Tables());
             const char* row = s.dice().OneOf<const char*>({"first", "middle", "last"});
             rowStatus->kind = StringPrintf("put rows answered %d (%s)", status, row);
             rowStatus->table = table;
             s.journal().Note("%s, of %s", rowStatus->kind.c_str(), table.c_str());
             const bool middle = std::string_view(row) == "middle";
             try {
               s.cluster().ScriptTablePutRowStatuses(
                   table, middle ? std::vector<int>{0, status, 0} : std::vector<int>{status, 0},
                   /*fromLast=*/std::string_view(row) == "last");
             } catch (const std::runtime_error&) {
               rowStatus->kind.clear();  // The table being made again.
             }
           },
       .calm =
           [rowStatus] {
             if (rowStatus->kind.empty()) return;
             if (rowStatus->saboteur->cluster().ClearTablePutRowStatuses(rowStatus->table) == 0) {
               rowStatus->saboteur->Count(rowStatus->kind.c_str());
             }
             rowStatus->kind.clear();
           }});
  // The calls that a second copy would change lose their replies often enough to be seen each run.
  // Under time-outs, where storms are few, most of them hold the reply of one such call, or of a
  // put, which is sent again, past its time-out.
  saboteur.AddHazard(
      {.weight = 3, .weightUnderTimeOuts = 12, .strike = [](Saboteur& s, Weather weather) {
         if (weather == Weather::kTimeOuts) {
           return s.HoldReplies("held update replies",
                                TableCall(s.dice().OneOf<uint16_t>(
                                    {IncrementProc, AppendProc, CheckAndPutProc, PutProc})));
         }
         const test::Procedure call =
             TableCall(s.dice().OneOf<uint16_t>({IncrementProc, AppendProc, CheckAndPutProc}));
         const test::Times few(static_cast<int>(s.dice().Between(1, 3)));
         s.Cut("dropped update replies", [&] { return s.cluster().DropNextReply(call, few); });
       }});
  // One put waits at the server until the calm, while the later ones go.
  saboteur.AddHazard({.weight = 1, .weightUnderTimeOuts = 0, .strike = [](Saboteur& s, Weather) {
                        s.Set("held puts",
                              [&] { return s.cluster().HoldNext(TableCall(PutProc)); });
                      }});
  saboteur.AddHazard(
      {.weight = 2, .strike = [](Saboteur& s, Weather weather) {
         const uint16_t procedure =
             s.dice().OneOf<uint16_t>({PutProc, GetProc, ScanProc, IncrementProc, AppendProc,
                                       CheckAndPutProc, TabletLookupProc, 0});
         const test::Times few(static_cast<int>(s.dice().Between(1, 3)));
         const test::Procedure call = TableCall(procedure);
         // Those that a second copy would change: their losses are counted apart.
         const bool update =
             procedure == IncrementProc || procedure == AppendProc || procedure == CheckAndPutProc;
         if (weather == Weather::kTimeOuts && s.dice().OneIn(3)) {
           return s.HoldReplies(update ? "held update replies" : "held table replies", call);
         }
         switch (s.dice().Below(4)) {
           case 0:
             return s.Cut(update ? "dropped update replies" : "dropped table replies",
                          [&] { return s.cluster().DropNextReply(call, few); });
           case 1:
             return s.Cut("lost table requests",
                          [&] { return s.cluster().DisconnectNext(call, few); });
           case 2: {
             const int status = s.dice().OneOf<int>({ESRCH, ENODEV, kErrServerRetry, ERANGE});
             return s.Refuse("refused table calls",
                             [&] { return s.cluster().FailNext(call, status, few); });
           }
           default:
             const std::chrono::milliseconds delay(s.dice().Between(1, 30));
             return s.Set("delayed table replies",
                          [&] { return s.cluster().DelayNextReply(call, delay, few); });
         }
       }});
}

class TableWorker final : public TableTask {
 public:
  TableWorker(Stage& stage, int index)
      : TableTask(stage, "/tables/t" + std::to_string(index), index, "table"),
        clock_(int64_t{index} * kTimesOfAWorker) {
    stepsUnderTimeOuts_ = kStepsUnderTimeOuts;
    stage.cluster.MakeTable(
        table_, {.splitKeys = kSplitKeys,
                 .families = {{.name = "f"}, {.name = "c"}, {.name = "a"}, {.name = "o"}}});
    stage.cluster.MakeTable(busyTable_, {.splitKeys = kSplitKeys, .families = {{.name = "f"}}});
    Settings().TARGET_PUTBUFFER_SIZE = kPutBufferBytes;
    AddTable(stage.saboteur, table_);
    journal_.Note("connect");
    if (hb_connection_create(nullptr, nullptr, &connection_) != 0 ||
        hb_client_create(connection_, &client_) != 0) {
      journal_.Fail("no client");
    }
    const std::vector<uint64_t> radis = stage.cluster.radiAddresses();
    int err = 0;
    rowClient_ =
        TulmClient::GetClient({.clusterName = stage.cluster.name().c_str(), .ips = radis}, &err);
    if (rowClient_ == nullptr) journal_.Fail("no client: %d", err);
    OpenRowTable();
    journal_.Rest();
  }

  ~TableWorker() override {
    Reply gone;
    if (hb_client_destroy(client_, Reply::ClientDone, &gone) == 0) gone.Await();
    hb_connection_destroy(connection_);
  }

 private:
  struct BufferedPut {
    int number;
    std::string key;
    std::vector<TableCell> cells;
    Saboteur::Window window;
    hb_put_t put = nullptr;
    Reply reply;
  };

  void Step() override {
    struct Kind {
      void (TableWorker::*run)();
      size_t percent;
      bool changes;
      // The worker's buffered puts are written first: the call reads, or goes through the row
      // objects' client, another writer, or drops the table.
      bool flushes;
    };
    static constexpr Kind kKinds[] = {
        {&TableWorker::PutNow, 10, true, false},
        {&TableWorker::PutBuffered, 12, true, false},
        {&TableWorker::Burst, 8, true, false},
        {&TableWorker::Flush, 4, true, true},
        {&TableWorker::Delete, 10, true, false},
        {&TableWorker::Increment, 10, true, false},
        {&TableWorker::Append, 6, true, false},
        {&TableWorker::Get, 12, false, true},
        {&TableWorker::Scan, 10, false, true},
        {&TableWorker::CheckAndPut, 6, true, true},
        {&TableWorker::BatchedGet, 6, false, true},
        {&TableWorker::Recreate, 2, true, true},
        {&TableWorker::PutNow, 2, true, true},
        {&TableWorker::BesideBusyWriters, 2, false, true},
    };
    recent_.push_back(stage_.saboteur.OpenWindow());
    if (recent_.size() > kRecentSteps) recent_.pop_front();
    if (steps_++ % kStepsOfHotKeys == 0) {
      hotKeys_.clear();
      for (int i = 0; i < kHotKeys; ++i)
        hotKeys_.push_back(StringPrintf("k%02zu", dice_.Below(kKeys)));
    }
    size_t roll = dice_.Below(100);
    const Kind* kind = kKinds;
    for (; roll >= kind->percent; ++kind) roll -= kind->percent;
    // Under time-outs, only the changes whose outcome is read back when it is not known, and puts
    // at once, which are sent again and have to stay behind the next change of their cells, go on;
    // they stand in for the others, so that the holds of the few storms find them.
    if (kind->changes && weather_ == Weather::kTimeOuts) {
      static constexpr void (TableWorker::* kUnderTimeOuts[])() = {
          &TableWorker::Increment, &TableWorker::Append, &TableWorker::CheckAndPut,
          &TableWorker::PutNow};
      if (std::ranges::find(kUnderTimeOuts, kind->run) == std::end(kUnderTimeOuts)) {
        Flush();
        return (this->*dice_.Among(kUnderTimeOuts))();
      }
    }
    if (kind->flushes) Flush();
    (this->*kind->run)();
  }

  // Half of the changes go to a few keys, which change hands every so many steps.
  std::string SomeKey() {
    return dice_.OneIn(2) ? dice_.Among(hotKeys_) : StringPrintf("k%02zu", dice_.Below(kKeys));
  }
  std::string SomeQualifier(char letter) {
    return StringPrintf("%c%zu", letter, dice_.Below(kQualifiers));
  }
  std::string SomeValue() {
    std::string value(dice_.Between(1, kLongestValue), '\0');
    for (char& byte : value) byte = static_cast<char>(dice_.Bits());
    return value;
  }

  // The worker's own times are far below the server's clock, which deletes carry. Cells of "o"
  // hold the number of the change that put them; a counter put here is incremented later.
  std::vector<TableCell> SomeCells(int number) {
    std::vector<TableCell> cells;
    for (size_t n = dice_.Between(1, 3); n > 0; --n) {
      cells.push_back({.column = "f:" + SomeQualifier('q'), .value = SomeValue(), .ts = ++clock_});
    }
    for (size_t n = dice_.Below(3); n > 0; --n) {
      const std::string column = "o:" + SomeQualifier('q');
      if (std::ranges::any_of(cells, [&](const TableCell& c) { return c.column == column; })) {
        continue;
      }
      cells.push_back({.column = column,
                       .value = StringPrintf("step %d", number) +
                                std::string(dice_.Below(kLongestValue), '.')});
    }
    if (dice_.OneIn(6)) {
      cells.push_back({.column = "c:" + SomeQualifier('n'),
                       .value = Counter(static_cast<int64_t>(dice_.Below(1000)))});
    }
    return cells;
  }

  // The number of the change whose value an "o" cell holds, 0 for none, -1 for a stranger's.
  static int NumberIn(const TableRows::Row& row, const std::string& column) {
    const auto cell = row.find(column);
    if (cell == row.end()) return 0;
    int number = -1;
    return std::sscanf(cell->second.value.c_str(), "step %d", &number) == 1 ? number : -1;
  }

  // Change `number` of `key`, to come: what it leaves in the "o" cells (`column` as a delete
  // names it, or the cells of a put).
  void OrderDelete(const std::string& key, int number, const std::string& column) {
    if (!column.empty() && !column.starts_with("o:")) return;
    for (int i = 0; i < kQualifiers; ++i) {
      const std::string each = StringPrintf("o:q%d", i);
      if (column.size() <= 2 || column == each) order_.Change(key, each, number, 0);
    }
  }
  void OrderPut(const std::string& key, int number, const std::vector<TableCell>& cells) {
    for (const TableCell& cell : cells) {
      if (cell.column.starts_with("o:")) order_.Change(key, cell.column, number, number);
    }
  }

  // The columns and times of the cells, for the journal: "f:q0@12 f:q3@13".
  static std::string Named(const std::vector<TableCell>& cells) {
    std::string names;
    for (const TableCell& cell : cells) {
      names += StringPrintf("%s%s@%ld", names.empty() ? "" : " ", cell.column.c_str(), cell.ts);
    }
    return names;
  }

  // Where the row objects send the key, beside the tablets of the table, for a failure's report.
  std::string TabletsFor(const std::string& key) {
    TabletEntry sentTo;
    std::string text = rowTable_->GetTabletEntry(*rowClient_, StringRef(key), &sentTo) == 0
                           ? "the client sends it to " + sentTo.fid.ToString()
                           : std::string("the client finds no tablet for it");
    text += " of " + rowTable_->primaryFid().ToString() + ", and the table's tablets are";
    try {
      for (const test::Tablet& tablet : stage_.cluster.TabletsOf(table_)) {
        text += " " + tablet.fid.ToString() + " [" + tablet.start + ", " + tablet.end + ")";
      }
    } catch (const std::runtime_error& error) {
      text += std::string(" not known: ") + error.what();
    }
    return text;
  }

  hb_put_t MakePut(const std::string& key, const std::vector<TableCell>& cells) {
    hb_put_t put = nullptr;
    if (hb_put_create(B(key), key.size(), &put) != 0 || OnTable(put) != 0) journal_.Fail("put");
    // The put points at the bytes of `cells`, which stay until it has completed. Cells without a
    // time of their own take the server's.
    for (const TableCell& cell : cells) {
      const int32_t refused =
          cell.ts != 0
              ? hb_put_add_ts_column(put, cell.column.c_str(), 1, B(cell.column) + 2,
                                     cell.column.size() - 2, B(cell.value), cell.value.size(),
                                     cell.ts)
              : hb_put_add_column(put, cell.column.c_str(), 1, B(cell.column) + 2,
                                  cell.column.size() - 2, B(cell.value), cell.value.size());
      if (refused != 0) journal_.Fail("a cell of the put is refused");
    }
    return put;
  }

  int32_t OnTable(hb_mutation_t mutation) {
    return hb_mutation_set_table(mutation, table_.c_str(), table_.size());
  }

  // Sends and waits; the callback's error, and its result in `*result` (or destroyed).
  int32_t Send(hb_mutation_t mutation, hb_result_t* result = nullptr) {
    Reply reply;
    if (int32_t err = hb_mutation_send(client_, mutation, Reply::Mutation, &reply)) {
      journal_.Fail("the send is refused: %d", err);
    }
    reply.Await();
    hb_mutation_destroy(mutation);
    if (result != nullptr) {
      *result = reply.result;
    } else if (reply.result != nullptr) {
      hb_result_destroy(reply.result);
    }
    return reply.err;
  }

  // Whether the error is one that a fault excuses; fails the run otherwise. Its row is then
  // taken as the servers show it.
  bool Excused(int32_t err, const Saboteur::Window& window, const std::string& key = {}) {
    if (err == 0) {
      stale_ = false;
      return false;
    }
    if (!stage_.saboteur.Excuses(window) && !(err == ESTALE && stale_) &&
        !(err == EIO && !recent_.empty() && stage_.saboteur.Excuses(recent_.front()))) {
      journal_.Fail("got %d (%s), and no fault excuses it", err, STRERROR(err));
    }
    journal_.Note("  which failed with %d, excused", err);
    ++tally_.excusedErrors;
    if (!key.empty()) rows_.Forget(key);
    return true;
  }

  // Notes the change in the journal and in the key's history.
  [[gnu::format(printf, 4, 5)]] void NoteChange(const std::string& key, int number,
                                                const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string what = StringVPrintf(format, args);
    va_end(args);
    journal_.Note("step %d: %s", number, what.c_str());
    order_.Describe(key, number, what);
  }

  void PutNow() {
    const int number = ++changes_;
    const std::string key = SomeKey();
    const std::vector<TableCell> cells = SomeCells(number);
    NoteChange(key, number, "put %s, cells %s, at once", key.c_str(), Named(cells).c_str());
    hb_put_t put = MakePut(key, cells);
    hb_mutation_set_bufferable(put, 0);
    OrderPut(key, number, cells);
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    const bool failed = Excused(Send(put), window, key);
    if (!failed) rows_.Put(key, cells);
    order_.Settle(key, number, failed);
    ++tally_.figures["puts"];
  }

  // Overwrites and deletes of the few keys, among filler rows, without a flush between them.
  void Burst() {
    journal_.Note("a burst");
    for (size_t n = dice_.Between(2, kLongestBurst); n > 0; --n) {
      if (dice_.OneIn(5)) {
        Delete();
      } else {
        PutBuffered();
      }
    }
    ++tally_.figures["bursts"];
  }

  // Into the model at once, so that what follows applies to it; a failure makes the row unknown.
  void PutBuffered() {
    BufferedPut& pending = buffered_.emplace_back();
    pending.number = ++changes_;
    pending.key = SomeKey();
    pending.cells = SomeCells(pending.number);
    NoteChange(pending.key, pending.number, "put %s, cells %s, buffered", pending.key.c_str(),
               Named(pending.cells).c_str());
    rows_.Put(pending.key, pending.cells);
    OrderPut(pending.key, pending.number, pending.cells);
    pending.put = MakePut(pending.key, pending.cells);
    hb_mutation_set_bufferable(pending.put, 1);
    pending.window = stage_.saboteur.OpenWindow();
    if (int32_t err = hb_mutation_send(client_, pending.put, Reply::Mutation, &pending.reply)) {
      journal_.Fail("the send is refused: %d", err);
    }
    ++tally_.figures["buffered puts"];
  }

  // Writes the buffered puts and takes in their outcomes.
  void Flush() override {
    if (buffered_.empty()) return;
    journal_.Note("flush %zu puts", buffered_.size());
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    Reply flushed;
    if (int32_t err = hb_client_flush(client_, Reply::ClientDone, &flushed)) {
      journal_.Fail("the flush is refused: %d", err);
    }
    flushed.Await();
    for (BufferedPut& pending : buffered_) {
      pending.reply.Await();
      hb_mutation_destroy(pending.put);
      if (pending.reply.result != nullptr) hb_result_destroy(pending.reply.result);
      journal_.Note("  step %d, put %s, gave %d", pending.number, pending.key.c_str(),
                    pending.reply.err);
      order_.Settle(pending.key, pending.number,
                    Excused(pending.reply.err, pending.window, pending.key));
    }
    buffered_.clear();
    Excused(flushed.err, window);
  }

  void Delete() {
    const int number = ++changes_;
    const std::string key = SomeKey();
    const TableRows::Row* row = rows_.Find(key);
    hb_delete_t del = nullptr;
    if (hb_delete_create(B(key), key.size(), &del) != 0 || OnTable(del) != 0) {
      journal_.Fail("delete");
    }
    // The delete points at these until it has completed.
    std::string column;
    std::string qualifier;
    int32_t refused = 0;
    switch (dice_.Below(4)) {
      case 0:
        NoteChange(key, number, "delete row %s", key.c_str());
        break;
      case 1: {
        column = dice_.OneOf<std::string>({"f:", "c:", "a:", "o:"});
        NoteChange(key, number, "delete family %s of %s", column.c_str(), key.c_str());
        refused = hb_delete_add_column(del, column.c_str(), 1, nullptr, 0, INT64_MAX);
        break;
      }
      case 2: {
        column = dice_.OneOf<std::string>({"f:", "c:", "a:", "o:"});
        qualifier = SomeQualifier(column[0] == 'c' ? 'n' : column[0] == 'a' ? 's' : 'q');
        column += qualifier;
        NoteChange(key, number, "delete column %s of %s", column.c_str(), key.c_str());
        refused =
            hb_delete_add_column(del, column.c_str(), 1, B(qualifier), qualifier.size(), INT64_MAX);
        break;
      }
      default: {
        // The version that a cell alone holds, or none.
        qualifier = SomeQualifier('q');
        column = "f:" + qualifier;
        int64_t ts = clock_ + 1;
        if (row != nullptr && row->contains(column) && row->at(column).versions == 1 &&
            rows_.IsKnown(key)) {
          ts = row->at(column).ts;
        }
        NoteChange(key, number, "delete version %ld of %s of %s", ts, column.c_str(), key.c_str());
        refused = hb_delete_add_column_exact(del, "f", 1, B(qualifier), qualifier.size(), ts);
        if (ts > clock_) column = "none";
      }
    }
    if (refused != 0) journal_.Fail("the delete is refused: %d", refused);
    hb_mutation_set_bufferable(del, 0);
    if (column != "none") OrderDelete(key, number, column);
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    const bool failed = Excused(Send(del), window, key);
    if (!failed && column != "none") rows_.Delete(key, column);
    order_.Settle(key, number, failed);
    ++tally_.figures["deletes"];
  }

  // A cell of the one-letter family of `column` ("c:q") and `qualifier`, pointing into both.
  static hb_cell_t CellOf(const std::string& column, const std::string& qualifier) {
    hb_cell_t cell = {};
    cell.family = const_cast<byte_t*>(B(column));
    cell.family_len = 1;
    cell.qualifier = const_cast<byte_t*>(B(qualifier));
    cell.qualifier_len = qualifier.size();
    return cell;
  }

  void Increment() {
    const std::string key = SomeKey();
    const std::string column = "c:" + SomeQualifier('n');
    const int64_t amount = static_cast<int64_t>(dice_.Between(1, 2000)) - 1000;
    journal_.Note("increment %s of %s by %ld", column.c_str(), key.c_str(), amount);
    hb_increment_t inc = nullptr;
    if (hb_increment_create(B(key), key.size(), &inc) != 0 || OnTable(inc) != 0) {
      journal_.Fail("increment");
    }
    const std::string qualifier = column.substr(2);
    hb_cell_t cell = CellOf(column, qualifier);
    if (hb_increment_add_column(inc, &cell, amount) != 0) journal_.Fail("the column is refused");
    UpdateCounter(inc, key, column, [&](const std::string& before, int times) {
      return Counter(CounterValue(before) + times * amount);
    });
    ++tally_.figures["increments"];
  }

  void Append() {
    const std::string key = SomeKey();
    const std::string column = "a:" + SomeQualifier('s');
    const std::string value = SomeValue().substr(0, dice_.Between(1, 40));
    journal_.Note("append %zu bytes to %s of %s", value.size(), column.c_str(), key.c_str());
    hb_append_t append = nullptr;
    if (hb_append_create(B(key), key.size(), &append) != 0 || OnTable(append) != 0) {
      journal_.Fail("append");
    }
    const std::string qualifier = column.substr(2);
    hb_cell_t cell = CellOf(column, qualifier);
    cell.value = const_cast<byte_t*>(B(value));
    cell.value_len = value.size();
    if (hb_append_add_column(append, &cell) != 0) journal_.Fail("the column is refused");
    UpdateCounter(append, key, column, [&](const std::string& before, int times) {
      std::string after = before;
      for (int i = 0; i < times; ++i) after += value;
      return after;
    });
    ++tally_.figures["appends"];
  }

  // An increment or append: the new value has to be `next(before, 1)`. One that ends ETIMEDOUT
  // may have been carried out, once: the row read back holds `before` or `next(before, 1)`, and
  // is known from then on, so that a copy carried out later would show.
  template <typename Next>
  void UpdateCounter(hb_mutation_t mutation, const std::string& key, const std::string& column,
                     Next next) {
    const TableRows::Row* row = rows_.Find(key);
    // The update writes the row's buffered puts first, which may fail meanwhile.
    const bool known =
        rows_.IsKnown(key) && std::ranges::none_of(buffered_, [&](const BufferedPut& pending) {
          return pending.key == key && stage_.saboteur.Excuses(pending.window);
        });
    const std::string before = row != nullptr && row->contains(column) ? row->at(column).value : "";
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    hb_result_t result = nullptr;
    const int32_t err = Send(mutation, &result);
    if (Excused(err, window, key)) {
      if (result != nullptr) hb_result_destroy(result);
      if (err == ETIMEDOUT) Saboteur::NoteGivenUp();
      if (err == ETIMEDOUT && known) {
        const auto cell = [&](const std::string& value) {
          return value.empty() ? TableRows::Row{} : TableRows::Row{{column, {.value = value}}};
        };
        ReadBackUnknown(key, cell(before), cell(next(before, 1)));
      }
      return;
    }
    if (result == nullptr) journal_.Fail("no result");
    TableRows::Row seen = RowOf(result);
    hb_result_destroy(result);
    const auto cell = seen.find(column);
    if (cell == seen.end()) journal_.Fail("the result lacks %s", column.c_str());
    if (known && cell->second.value != next(before, 1)) {
      journal_.Fail("%s of %s holds %zu bytes after the update (%ld), not %zu (%ld)",
                    column.c_str(), key.c_str(), cell->second.value.size(),
                    CounterValue(cell->second.value), next(before, 1).size(),
                    CounterValue(next(before, 1)));
    }
    if (known) {
      rows_.Set(key, column, cell->second.value);
    } else {
      rows_.Forget(key);
    }
  }

  // After an update whose outcome is not known: the columns of `before` and `after` hold what
  // one of them holds, every column, and a column that neither names is absent. The row is then
  // known again as read, where no buffered put of it may still be on its way. A read that fails
  // under the faults leaves the row unknown.
  void ReadBackUnknown(const std::string& key, const TableRows::Row& before,
                       const TableRows::Row& after) {
    ++tally_.figures["updates of unknown outcome"];
    hb_get_t get = nullptr;
    if (hb_get_create(B(key), key.size(), &get) != 0 ||
        hb_get_set_table(get, table_.c_str(), table_.size()) != 0) {
      journal_.Fail("get");
    }
    Reply reply;
    if (int32_t err = hb_get_send(client_, get, Reply::Get, &reply)) {
      journal_.Fail("the get is refused: %d", err);
    }
    reply.Await();
    hb_get_destroy(get);
    if (reply.err != 0 || reply.result == nullptr) {
      if (reply.result != nullptr) hb_result_destroy(reply.result);
      return;
    }
    const TableRows::Row seen = RowOf(reply.result);
    hb_result_destroy(reply.result);
    const auto holds = [&](const TableRows::Row& cells) {
      for (const TableRows::Row* side : {&before, &after}) {
        for (const auto& [column, unused] : *side) {
          const auto want = cells.find(column);
          const auto got = seen.find(column);
          if ((want == cells.end()) != (got == seen.end())) return false;
          if (want == cells.end()) continue;
          const bool timed = column.starts_with("f:");
          if (got->second.value != want->second.value ||
              (timed && got->second.ts != want->second.ts)) {
            return false;
          }
        }
      }
      return true;
    };
    const bool carriedOut = holds(after);
    if (!carriedOut && !holds(before)) {
      std::string columns;
      for (const auto& [column, cell] : after) {
        const auto got = seen.find(column);
        columns += StringPrintf(" %s: %zu bytes (%ld)", column.c_str(),
                                got == seen.end() ? 0 : got->second.value.size(),
                                got == seen.end() ? 0 : CounterValue(got->second.value));
      }
      journal_.Fail(
          "row %s holds, after an update of unknown outcome, neither what it held before nor "
          "what the update writes:%s; the servers hold %s",
          key.c_str(), columns.c_str(), HeldRow(key).c_str());
    }
    journal_.Note("  read back: %s", carriedOut ? "carried out" : "not carried out");
    const bool onItsWay = std::ranges::any_of(
        buffered_, [&](const BufferedPut& pending) { return pending.key == key; });
    if (!onItsWay) Check(key, seen);
  }

  void Get() {
    const std::string key = SomeKey();
    journal_.Note("get %s", key.c_str());
    hb_get_t get = nullptr;
    if (hb_get_create(B(key), key.size(), &get) != 0 ||
        hb_get_set_table(get, table_.c_str(), table_.size()) != 0) {
      journal_.Fail("get");
    }
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    Reply reply;
    if (int32_t err = hb_get_send(client_, get, Reply::Get, &reply)) {
      journal_.Fail("the get is refused: %d", err);
    }
    reply.Await();
    hb_get_destroy(get);
    ++tally_.figures["gets"];
    if (Excused(reply.err, window)) {
      if (reply.result != nullptr) hb_result_destroy(reply.result);
      return;
    }
    if (reply.result == nullptr) journal_.Fail("no result");
    const TableRows::Row seen = RowOf(reply.result);
    hb_result_destroy(reply.result);
    Check(key, seen);
  }

  // The cells of "o" by the order of the key's changes, and the rest by the model's rows.
  void Check(const std::string& key, TableRows::Row seen) {
    for (int i = 0; i < kQualifiers; ++i) {
      const std::string column = StringPrintf("o:q%d", i);
      const std::string wrong = order_.Check(key, column, NumberIn(seen, column));
      if (!wrong.empty()) FailOrder(order_, key, wrong);
    }
    std::erase_if(seen, [](const auto& cell) { return cell.first.starts_with("o:"); });
    if (!rows_.IsKnown(key)) return rows_.Adopt(key, seen);
    const std::string wrong = rows_.Compare(key, seen);
    if (!wrong.empty()) journal_.Fail("row %s: %s", key.c_str(), wrong.c_str());
  }

  // Writers that do not pause keep put buffers of a table beside this one in flight at every
  // moment. A flush and a scan of that table still end: each waits for the puts made before it,
  // never for the later ones. The table is not modelled; its puts must each be called back once.
  void BesideBusyWriters() {
    constexpr int kWriters = 3;
    constexpr int kMostOutstanding = 256;
    constexpr auto kLongestWait = std::chrono::seconds(120);
    struct Writers {
      std::mutex mutex;
      std::condition_variable changed;
      int64_t sent = 0;
      int64_t answered = 0;
      bool stop = false;
    } writers;
    // A put points at the bytes of its key and cell, which stay until it has completed.
    struct BusyPut {
      Writers* writers;
      std::string key;
      static void Answered(int32_t, hb_client_t, hb_mutation_t mutation, hb_result_t result,
                           void* context) {
        hb_mutation_destroy(mutation);
        if (result != nullptr) hb_result_destroy(result);
        std::unique_ptr<BusyPut> put(static_cast<BusyPut*>(context));
        std::lock_guard lock(put->writers->mutex);
        ++put->writers->answered;
        put->writers->changed.notify_all();
      }
    };
    journal_.Note("flush and scan %s beside %d writers", busyTable_.c_str(), kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0;; ++i) {
          {
            std::unique_lock lock(writers.mutex);
            writers.changed.wait(lock, [&] {
              return writers.stop || writers.sent - writers.answered < kMostOutstanding;
            });
            if (writers.stop) return;
            ++writers.sent;
          }
          auto* busy = new BusyPut{&writers, StringPrintf("k%02d-%d-%d", i % kKeys, w, i)};
          const std::string& key = busy->key;
          hb_put_t put = nullptr;
          hb_put_create(B(key), key.size(), &put);
          hb_mutation_set_table(put, busyTable_.c_str(), busyTable_.size());
          hb_put_add_column(put, "f", 1, B(key), key.size(), B(key), key.size());
          if (hb_mutation_send(client_, put, BusyPut::Answered, busy) != 0) {
            BusyPut::Answered(0, client_, put, nullptr, busy);
          }
        }
      });
    }
    const auto stopWriters = [&] {
      {
        std::lock_guard lock(writers.mutex);
        writers.stop = true;
        writers.changed.notify_all();
      }
      for (std::thread& thread : threads) thread.join();
      std::unique_lock lock(writers.mutex);
      writers.changed.wait(lock, [&] { return writers.answered == writers.sent; });
    };
    const auto endsBesideWriters = [&](Reply& reply, const char* what) {
      std::unique_lock lock(reply.mutex);
      if (reply.changed.wait_for(lock, kLongestWait, [&] { return reply.done; })) return;
      lock.unlock();
      stopWriters();
      journal_.Fail("a %s beside writers that do not pause has not ended", what);
    };
    {
      std::unique_lock lock(writers.mutex);
      writers.changed.wait(lock, [&] { return writers.answered >= 100; });
    }
    int64_t before = 0;
    {
      std::lock_guard lock(writers.mutex);
      before = writers.sent;
    }
    Reply flushed;
    if (int32_t err = hb_client_flush(client_, Reply::ClientDone, &flushed)) {
      journal_.Fail("the flush is refused: %d", err);
    }
    endsBesideWriters(flushed, "flush");
    {
      std::lock_guard lock(writers.mutex);
      // The writers' puts made before the flush have been answered; a put of theirs still being
      // sent when it was counted may have been numbered after the flush.
      if (writers.answered < before - kWriters) {
        journal_.Fail("the flush ended with %lld of the %lld puts before it answered",
                      static_cast<long long>(writers.answered), static_cast<long long>(before));
      }
    }
    hb_scanner_t scanner = nullptr;
    if (hb_scanner_create(client_, &scanner) != 0 ||
        hb_scanner_set_table(scanner, busyTable_.c_str(), busyTable_.size()) != 0 ||
        hb_scanner_set_num_max_rows(scanner, 10) != 0) {
      journal_.Fail("scanner");
    }
    Reply batch;
    if (int32_t err = hb_scanner_next(scanner, Reply::Batch, &batch)) {
      journal_.Fail("the scan is refused: %d", err);
    }
    endsBesideWriters(batch, "scan");
    for (hb_result_t result : batch.rows) hb_result_destroy(result);
    Reply gone;
    if (hb_scanner_destroy(scanner, Reply::ScannerGone, &gone) == 0) gone.Await();
    stopWriters();
    ++tally_.figures["flushes and scans beside busy writers"];
    tally_.figures["puts of busy writers"] += writers.sent;
  }

  void Scan() {
    std::string start = SomeKey();
    std::string end = SomeKey();
    if (end < start) std::swap(start, end);
    if (dice_.OneIn(4)) start.clear();
    if (dice_.OneIn(4)) end.clear();
    ScanRange(start, end, dice_.Between(1, 5));
  }

  // False when the scan has failed and is excused.
  bool ScanRange(const std::string& start, const std::string& end, size_t batch) {
    journal_.Note("scan [%s, %s) by %zu", start.c_str(), end.c_str(), batch);
    ++tally_.figures["scans"];
    hb_scanner_t scanner = nullptr;
    if (hb_scanner_create(client_, &scanner) != 0 ||
        hb_scanner_set_table(scanner, table_.c_str(), table_.size()) != 0 ||
        hb_scanner_set_num_max_rows(scanner, batch) != 0 ||
        (!start.empty() && hb_scanner_set_start_row(scanner, B(start), start.size()) != 0) ||
        (!end.empty() && hb_scanner_set_end_row(scanner, B(end), end.size()) != 0)) {
      journal_.Fail("scanner");
    }
    // Ending where it starts, a scan reads the one row there.
    const std::string stop = !end.empty() && end == start ? end + '\0' : end;
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    std::map<std::string, TableRows::Row> seen;
    bool failed = false;
    for (;;) {
      Reply reply;
      if (int32_t err = hb_scanner_next(scanner, Reply::Batch, &reply)) {
        journal_.Fail("the scan is refused: %d", err);
      }
      reply.Await();
      std::string last = seen.empty() ? std::string() : seen.rbegin()->first;
      for (hb_result_t result : reply.rows) {
        const std::string key = KeyOf(result);
        if (key < start || (!stop.empty() && key >= stop) || (!last.empty() && key <= last)) {
          journal_.Fail("the scan gave row %s after %s", key.c_str(), last.c_str());
        }
        seen[key] = RowOf(result);
        last = key;
        hb_result_destroy(result);
      }
      if (reply.err != 0) {
        failed = Excused(reply.err, window);
        break;
      }
      if (reply.rows.empty()) break;
    }
    Reply gone;
    if (hb_scanner_destroy(scanner, Reply::ScannerGone, &gone) == 0) gone.Await();
    if (failed) return false;

    for (const auto& [key, row] : seen) Check(key, row);
    const auto outside = [&](const std::string& key) {
      return key < start || (!stop.empty() && key >= stop) || seen.contains(key);
    };
    for (const std::string& key : order_.Keys()) {
      if (!outside(key)) Check(key, {});
    }
    // Adopting a row the scan did not find forgets it, so the keys are taken first.
    std::vector<std::string> missing;
    for (const auto& [key, row] : rows_.rows()) {
      if (!outside(key)) missing.push_back(key);
    }
    for (const std::string& key : missing) {
      if (rows_.IsKnown(key)) journal_.Fail("the scan lacks row %s", key.c_str());
      rows_.Adopt(key, {});
    }
    return true;
  }

  // A scanner opens the table that the client has cached, which stays stale after the table has
  // been made again until a get or an update has met it.
  void CompareWithServers() override {
    for (int tries = 1; !ScanRange("", "", 100); ++tries) {
      if (tries == kMostScanTries) journal_.Fail("no scan of the table gets through");
      if (stale_) Get();
    }
  }

  // ---- Through the C row objects, as the bindings drive them ----

  void OpenRowTable() {
    journal_.Note("open %s", table_.c_str());
    for (int tries = 1;; ++tries) {
      const Saboteur::Window window = stage_.saboteur.OpenWindow();
      // A table made again has a fid that the path no longer names.
      rowClient_->DeletePathFromCache(table_);
      const int err = rowClient_->OpenTable(table_, &rowTable_);
      if (err == 0 && !RowTableIsStale()) {
        journal_.Note("  which opened %s", rowTable_->primaryFid().ToString().c_str());
        return;
      }
      if (err == 0) {
        // The client's caches still name the table that was dropped.
        journal_.Note("  which opened the table that was dropped");
        ++tally_.figures["stale opens"];
        continue;
      }
      if (!stage_.saboteur.Excuses(window)) journal_.Fail("the table does not open: %d", err);
      if (tries == kMostScanTries) journal_.Fail("the table does not open");
    }
  }

  bool RowTableIsStale() const {
    return rowTable_ && !(rowTable_->primaryFid() == stage_.cluster.FidOf(table_));
  }

  // As Excused, where the row objects' own handle of the table may be stale; it is opened again.
  bool RowCallExcused(int err, const Saboteur::Window& window, const std::string& key = {}) {
    if (err < 0) err = -err;
    const bool stale =
        std::exchange(stale_, rowTableStale_ || (err == ESTALE && RowTableIsStale()));
    const bool excused = Excused(err, window, key);
    stale_ = stale;
    rowTableStale_ = false;
    if (err == ESTALE) OpenRowTable();
    return excused;
  }

  // The cell holds the value, or with none is absent: then the put is carried out.
  void CheckAndPut() {
    const std::string key = SomeKey();
    const std::string qualifier = SomeQualifier('q');
    const std::string column = "f:" + qualifier;
    const TableRows::Row* row = rows_.Find(key);
    const bool known = rows_.IsKnown(key);
    std::optional<std::string> value;
    if (row != nullptr && row->contains(column) && !dice_.OneIn(4)) value = row->at(column).value;
    if (dice_.OneIn(5)) value = SomeValue();
    const bool holds = row == nullptr || !row->contains(column)
                           ? !value.has_value()
                           : value.has_value() && *value == row->at(column).value;
    // Cells of "f" alone: the row objects' put here gives every family the first one's id.
    std::vector<TableCell> cells = SomeCells(0);
    std::erase_if(cells, [](const TableCell& cell) { return !cell.column.starts_with("f:"); });
    journal_.Note("put %s, cells %s, where %s %s", key.c_str(), Named(cells).c_str(),
                  column.c_str(), value ? "holds a value" : "is absent");
    VeskCPut put(kPutSync, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                 /*isJson=*/false);
    for (const TableCell& cell : cells) {
      put.addCell("f", 1, reinterpret_cast<const uint8_t*>(cell.column.data()) + 2,
                  cell.column.size() - 2, reinterpret_cast<const uint8_t*>(cell.value.data()),
                  cell.value.size(), cell.ts, false);
    }
    for (VeskCColumnFamily* family : put.getRowConstraint()->columnFamilies) {
      family->setFamilyId(kPutFamilyId);
      family->preparePutRequest();
    }
    StringRef keyRef(key);
    StringRef columnRef(qualifier);
    StringRef valueRef = value ? StringRef(*value) : StringRef();
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    const int err = apiCommonCheckAndPutOrDeleteRPC(&put, rowTable_.get(), rowClient_.get(),
                                                    /*shouldFlush=*/false, &keyRef, kPutFamilyId,
                                                    &columnRef, value ? &valueRef : nullptr,
                                                    /*useCf=*/true);
    ++tally_.figures["checked puts"];
    const bool unknownOutcome = std::abs(err) == ETIMEDOUT;
    if (RowCallExcused(err, window, key)) {
      if (unknownOutcome) Saboteur::NoteGivenUp();
      // The put's cells as they were, and as it writes them where its condition held.
      if (unknownOutcome && known) {
        TableRows model;
        if (const TableRows::Row* was = rows_.Find(key)) model.Adopt(key, *was);
        const TableRows::Row was = model.Find(key) ? *model.Find(key) : TableRows::Row{};
        if (holds) model.Put(key, cells);
        const TableRows::Row is = model.Find(key) ? *model.Find(key) : TableRows::Row{};
        TableRows::Row before;
        TableRows::Row after;
        for (const TableCell& cell : cells) {
          if (was.contains(cell.column)) before[cell.column] = was.at(cell.column);
          if (is.contains(cell.column)) after[cell.column] = is.at(cell.column);
        }
        ReadBackUnknown(key, before, after);
      }
      return;
    }
    const bool executed = put.getStatus();
    if (!known) {
      rows_.Forget(key);
    } else if (executed == holds) {
      if (executed) rows_.Put(key, cells);
    } else {
      journal_.Fail("the put was %scarried out; the servers hold %s; %s", executed ? "" : "not ",
                    HeldRow(key).c_str(), TabletsFor(key).c_str());
    }
  }

  // Rows of several tablets in one call, batched by tablet on the write-queue threads.
  void BatchedGet() {
    std::vector<std::string> keys;
    for (size_t n = dice_.Between(2, 12); n > 0; --n) keys.push_back(SomeKey());
    journal_.Note("get %zu rows from %s at once", keys.size(), keys[0].c_str());
    std::vector<std::unique_ptr<VeskCGet>> gets;
    std::vector<ApiCommonGet*> list;
    for (const std::string& key : keys) {
      gets.push_back(
          std::make_unique<VeskCGet>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
      gets.back()->setTable(table_.c_str(), table_.size());
      list.push_back(gets.back().get());
    }
    const Saboteur::Window window = stage_.saboteur.OpenWindow();
    const int err =
        apiCommonGet(list, /*shouldFlush=*/false, rowTable_.get(), rowClient_.get(), nullptr);
    ++tally_.figures["batched gets"];
    std::vector<std::optional<TableRows::Row>> seen;
    for (const std::unique_ptr<VeskCGet>& get : gets) {
      VeskCResult* result = get->getResult();
      seen.push_back(result != nullptr ? std::optional(CellsOf(*result)) : std::nullopt);
      delete result;
    }
    if (!gets.empty() && gets.front()->getAllocator() != nullptr) {
      apiCommonFreeArenas(gets.front()->getAllocator());
    }
    if (RowCallExcused(err, window)) return;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!seen[i]) journal_.Fail("row %s has no result", keys[i].c_str());
      Check(keys[i], *seen[i]);
    }
  }

  static TableRows::Row CellsOf(VeskCResult& result) {
    static const char* const kFamilies[] = {"", "f", "c", "a", "o"};
    TableRows::Row row;
    VeskCCell cell;
    for (uint32_t i = 0; result.getCellAt(i, &cell) == 0; ++i) {
      const int id = cell.getFamilyId();
      const std::string column =
          std::string(id > 0 && id <= 4 ? kFamilies[id] : "?") + ":" +
          std::string(reinterpret_cast<const char*>(cell.getQualifier()), cell.getQualLen());
      row[column] = {
          .value = std::string(reinterpret_cast<const char*>(cell.getValue()), cell.getValLen()),
          .ts = cell.getTs(),
          .versions = 1};
    }
    return row;
  }

  void Recreate() override {
    journal_.Note("make %s again", table_.c_str());
    journal_.Note("  which is now %s", stage_.cluster.RecreateTable(table_).ToString().c_str());
    rows_.Clear();
    order_.Clear();
    stale_ = true;
    rowTableStale_ = true;
    ++tally_.figures["tables made again"];
  }

  hb_connection_t connection_ = nullptr;
  hb_client_t client_ = nullptr;
  std::unique_ptr<TulmClient> rowClient_;
  InodeRef rowTable_;
  TableRows rows_;
  ChangeOrder order_;
  int changes_ = 0;  // Numbers the worker's changes.
  uint64_t steps_ = 0;
  std::vector<std::string> hotKeys_;
  std::deque<BufferedPut> buffered_;
  // The times of each worker's cells lie apart, so that a cell names the worker that wrote it.
  int64_t clock_;
  bool stale_ = false;  // The table has been made again, and no call has met it since.
  // Of the last steps. A put buffer that has failed to write in the background fails the next
  // put of its table with EIO, which the faults during those steps excuse.
  std::deque<Saboteur::Window> recent_;
  bool rowTableStale_ = false;  // Likewise for `rowTable_`.
  // Written by threads of its own in BesideBusyWriters, and by nothing else.
  const std::string busyTable_ = table_ + "-busy";
};

const Crew kTables{"tables", kTableWorkers, [](Stage& stage, int index) -> std::unique_ptr<Task> {
                     return std::make_unique<TableWorker>(stage, index);
                   }};

}  // namespace
}  // namespace vesk::fs::soak
