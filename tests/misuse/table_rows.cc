// The table calls of vesk_hb.h. Each refuses a null handle or pointer and a handle of another kind
// with 22, and a length that no layer takes with 7 or 22, before anything is sent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "rows.h"
#include "vesk_hb.h"

namespace vesk::fs::test::misuse {
namespace {

// ---- Callbacks. A call that answers 0 is owed one, which a case waits for. ----

std::mutex mutex;
// Every callback in these tests ends in this one set of variables. `mutex` guards `calls`,
// `lastError` and `lastResult`, and `called` wakes whoever waits for `calls` to grow. The counter
// does not tell one call's callback from another's, so a case must have one call outstanding at a
// time: a second one would satisfy the wait of the first.
std::condition_variable called;
int calls = 0;
// Starts at -1, the value AwaitCallback also gives for no callback, so 0 can only come from a
// callback that reported success.
int lastError = -1;
hb_result_t lastResult = nullptr;

// Counts the callback and stores its error under one lock, so a waiter that sees the higher count
// also sees the error that belongs to it. `result` defaults to null for the callbacks that carry
// none.
void Called(int32_t err, hb_result_t result = nullptr) {
  std::lock_guard lock(mutex);
  ++calls;
  lastError = err;
  // A callback without a result leaves the stored one alone, so the end of a scanner, client or
  // admin does not wipe out what a get delivered.
  if (result != nullptr) lastResult = result;
  called.notify_all();
}
// The error of the next callback after `before` calls, or -1 when none comes.
int AwaitCallback(int before) {
  std::unique_lock lock(mutex);
  // The predicate compares counts and does not rely on the wake-up itself. A callback that ran
  // before the wait began is therefore seen at once, and a spurious wake-up goes back to waiting.
  // With `before` = 4, the wait ends as soon as `calls` is 5, or after ten seconds.
  called.wait_for(lock, std::chrono::seconds(10), [&] { return calls > before; });
  // Checks the count again, since the wait also ends by timeout. Without this a timeout would hand
  // back the error of an earlier callback.
  return calls > before ? lastError : -1;
}
// Takes the lock because callbacks may arrive on another thread. The value is meant to be read
// before a call is sent and then handed to AwaitCallback.
int Calls() {
  std::lock_guard lock(mutex);
  return calls;
}

// This and the callbacks below only adapt their signatures to Called. The handles and the user
// pointer are dropped, as the counter alone links a callback to its call.
void MutationDone(int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void*) {
  Called(err, result);
}
// Passes the result on, which is how Result() comes by its handle.
void GetDone(int32_t err, hb_client_t, hb_get_t, hb_result_t result, void*) { Called(err, result); }
// The array of results and its length are ignored: a scan is only judged by its error, and
// `lastResult` stays as the last get or mutation left it.
void ScanDone(int32_t err, hb_scanner_t, hb_result_t*, size_t, void*) { Called(err); }
void ScannerGone(int32_t err, hb_scanner_t, void*) { Called(err); }
void ClientDone(int32_t err, hb_client_t, void*) { Called(err); }
void AdminGone(int32_t err, hb_admin_t, void*) { Called(err); }

// A call that owes a callback when it answers 0.
template <typename Send>
Answer Sent(Send&& send) {
  // Must be read before the call goes out. A callback can run before the call has even returned;
  // counted afterwards, it would already be part of `before` and the wait would run its full ten
  // seconds for nothing.
  const int before = Calls();
  Answer answer = Ask(send);
  // An answer other than 0 is owed no callback, so there is no wait and `answer.callback` stays as
  // Ask left it. After a 0 it holds the callback's error, or -1 when none came in time.
  if (answer.value == 0) answer.callback = AwaitCallback(before);
  return answer;
}
// Wraps the expression in a lambda, so that it is evaluated inside Sent, after the count was read,
// and not before Sent is entered. It is for calls given a real callback; the cases that pass a
// null callback use ASK, as there is nothing to wait for.
#define SENT(expression) Sent([&] { return (expression); })

// ---- The handles of a case. ----

template <typename T>
T Made(int32_t err, const T& handle, const char* what) {  // Read after the create.
  // `handle` is a reference because the create sits in the same argument list, and C++ does not
  // fix the order in which arguments are evaluated. By value it could be copied while still null;
  // by reference it is read here, in the body, when the create has surely run.
  if (err != 0) SetupFailed(std::string(what) + " answers " + std::to_string(err));
  return handle;
}

// One connection, made on first use and shared by the clients and admins below. As a static local
// it is created when the first case needs it, not at program start, and its initialisation runs
// once even if threads meet here.
hb_connection_t Connection() {
  static hb_connection_t c = [] {
    hb_connection_t made = nullptr;
    return Made(hb_connection_create(nullptr, nullptr, &made), made, "hb_connection_create");
  }();
  return c;
}
// Makes a connection of its own to destroy, since the shared one carries Client() and Admin(). The
// pointer returned is stale on purpose: it may only go to calls that are expected to refuse it.
// The same holds for the other Closed functions.
hb_connection_t ClosedConnection() {
  hb_connection_t c = nullptr;
  Made(hb_connection_create(nullptr, nullptr, &c), c, "hb_connection_create");
  if (hb_connection_destroy(c) != 0) SetupFailed("hb_connection_destroy");
  return c;
}
// Shared like the connection. Most rows need a working client only as the companion of the
// argument under test, so one is enough.
hb_client_t Client() {
  static hb_client_t c = [] {
    hb_client_t made = nullptr;
    return Made(hb_client_create(Connection(), &made), made, "hb_client_create");
  }();
  return c;
}
hb_client_t ClosedClient() {
  hb_client_t c = nullptr;
  Made(hb_client_create(Connection(), &c), c, "hb_client_create");
  const int before = Calls();
  // Destroying a client is finished by a callback, so the handle counts as closed only once that
  // has come with 0. A timeout gives -1 and fails the setup too. The count is taken before the
  // destroy for the same reason as in Sent.
  if (hb_client_destroy(c, ClientDone, nullptr) != 0 || AwaitCallback(before) != 0) {
    SetupFailed("hb_client_destroy");
  }
  return c;
}
hb_admin_t Admin() {
  static hb_admin_t a = [] {
    hb_admin_t made = nullptr;
    return Made(hb_admin_create(Connection(), &made), made, "hb_admin_create");
  }();
  return a;
}
// Follows ClosedClient step for step: a fresh admin, the count, the destroy, then the wait for
// AdminGone.
hb_admin_t ClosedAdmin() {
  hb_admin_t a = nullptr;
  Made(hb_admin_create(Connection(), &a), a, "hb_admin_create");
  const int before = Calls();
  if (hb_admin_destroy(a, AdminGone, nullptr) != 0 || AwaitCallback(before) != 0) {
    SetupFailed("hb_admin_destroy");
  }
  return a;
}

// The arrays end in a terminator that the calls do not count: "r" is passed with length 1 and "/t"
// with length 2.
const byte_t kRow[] = "r";
// Eight bytes that serve as row, qualifier, value or filter. Ordinary calls claim 1 of them; the
// size cases claim far more than the array holds, so a call under test has to refuse by the length
// alone, without reading that far.
const byte_t kBytes[] = "abcdefgh";
const byte_t kF[] = "f";  // The family of the table, as bytes.
// The same family name as `kF`, as characters, for the calls that take it as `char` and not as
// bytes.
const char* const kName = "f";
const char kTable[] = "/t";

// Gives a new descriptor at each call, so ClosedFamily can destroy one without harm to the others.
hb_columndesc Family() {
  hb_columndesc d = nullptr;
  return Made(hb_coldesc_create(reinterpret_cast<const byte_t*>("f"), 1, &d), d,
              "hb_coldesc_create");
}
hb_columndesc ClosedFamily() {
  hb_columndesc d = Family();
  if (hb_coldesc_destroy(d) != 0) SetupFailed("hb_coldesc_destroy");
  return d;
}

// Common to the four kinds of mutation. It can take each of their creates, and the rows can pass
// each handle on as `void*`, only because the handle types are all the same pointer type; the
// compiler will not notice a put given where a delete belongs, which is what the cases of another
// kind make use of.
hb_mutation_t Mutation(int32_t (*create)(const byte_t*, size_t, hb_mutation_t*)) {
  hb_mutation_t m = nullptr;
  Made(create(kRow, 1, &m), m, "creating a mutation");
  // Names the table here, so that a mutation later sent by a size case lacks nothing but what the
  // case itself got wrong.
  if (hb_mutation_set_table(m, kTable, 2) != 0) SetupFailed("hb_mutation_set_table");
  return m;
}
hb_put_t Put() { return Mutation(hb_put_create); }
hb_delete_t Delete() { return Mutation(hb_delete_create); }
hb_increment_t Increment() { return Mutation(hb_increment_create); }
hb_append_t Append() { return Mutation(hb_append_create); }
// Also stands in as the destroyed handle of deletes, increments and appends, in the kinds below.
hb_put_t ClosedPut() {
  hb_put_t p = Put();
  if (hb_mutation_destroy(p) != 0) SetupFailed("hb_mutation_destroy");
  return p;
}

// A fresh get for row "r" with its table set, ready to send as it is. Gets and mutations are not
// shared between cases, because the cases alter them.
hb_get_t Get() {
  hb_get_t g = nullptr;
  Made(hb_get_create(kRow, 1, &g), g, "hb_get_create");
  if (hb_get_set_table(g, kTable, 2) != 0) SetupFailed("hb_get_set_table");
  return g;
}
hb_get_t ClosedGet() {
  hb_get_t g = Get();
  if (hb_get_destroy(g) != 0) SetupFailed("hb_get_destroy");
  return g;
}

// Made on the shared client and without a table; SendScanner names the table before it asks for
// rows.
hb_scanner_t Scanner() {
  hb_scanner_t s = nullptr;
  return Made(hb_scanner_create(Client(), &s), s, "hb_scanner_create");
}
hb_scanner_t ClosedScanner() {
  hb_scanner_t s = Scanner();
  const int before = Calls();
  if (hb_scanner_destroy(s, ScannerGone, nullptr) != 0 || AwaitCallback(before) != 0) {
    SetupFailed("hb_scanner_destroy");
  }
  return s;
}

// The row of a get: a result with no cells.
hb_result_t Result() {
  const int before = Calls();
  if (hb_get_send(Client(), Get(), GetDone, nullptr) != 0 || AwaitCallback(before) != 0) {
    SetupFailed("hb_get_send");
  }
  // AwaitCallback has given up its lock on return, so taking the mutex again cannot deadlock. The
  // lock is needed because `lastResult` is written by the callback's thread.
  std::lock_guard lock(mutex);
  if (lastResult == nullptr) SetupFailed("a get without a result");
  return lastResult;
}
hb_result_t ClosedResult() {
  hb_result_t r = Result();
  if (hb_result_destroy(r) != 0) SetupFailed("hb_result_destroy");
  return r;
}

// ---- Rows built from the kind of handle a call takes. ----

// How to come by a handle of one kind: live, closed, and one of another kind.
struct Kind {
  const char* name;
  // These are functions and not handles, so that building the table opens nothing: a connection,
  // client or get is made only when a case that needs it runs.
  void* (*live)();
  void* (*closed)();
  // A live handle, so that its kind is the only thing wrong with it.
  void* (*other)();
  const char* otherName;
  // Null for kinds that are not sent, such as a family or a result; SendOf then takes the setter's
  // answer as final.
  int32_t (*send)(void*) = nullptr;  // What hands the handle to the cluster, if anything.
};

// The kinds are namespace constants because the cases keep pointers to them, and RowSizes tells a
// get by its address. Pass these objects themselves, not copies.
const Kind kConnection{"connection", Connection, ClosedConnection, Client, "client"};
const Kind kClient{"client", Client, ClosedClient, Admin, "admin"};
const Kind kAdmin{"admin", Admin, ClosedAdmin, Client, "client"};
const Kind kFamily{"family", Family, ClosedFamily, Put, "put"};
// A cell of the family "f" whose field `field` claims `length` bytes.
hb_cell_t CellWith(size_t hb_cell_t::* field, size_t length) {
  // Value-initialised, so the members not set below are zero.
  hb_cell_t cell{};
  cell.row = const_cast<byte_t*>(kRow);
  cell.row_len = 1;
  cell.family = const_cast<byte_t*>(kF);
  cell.family_len = 1;
  cell.qualifier = const_cast<byte_t*>(kBytes);
  cell.qualifier_len = 1;
  cell.value = const_cast<byte_t*>(kBytes);
  cell.value_len = 1;
  cell.*field = length;
  return cell;
}

// Each kind of mutation sent with a cell of its own, so that only the size under test is amiss.
int32_t SendGet(void* g) { return hb_get_send(Client(), g, GetDone, nullptr); }
int32_t SendPut(void* m) {
  // Adds a good column besides whatever the case put in. A put whose only fault is, say, an
  // oversized table name is then not refused for being empty, and a refusal can be laid to the
  // size.
  hb_put_add_column(m, kName, 1, kBytes, 1, kBytes, 1);
  return hb_mutation_send(Client(), m, MutationDone, nullptr);
}
// Adds no column, unlike its neighbours: the delete goes out with just what the case set on it.
int32_t SendDelete(void* m) { return hb_mutation_send(Client(), m, MutationDone, nullptr); }
int32_t SendIncrement(void* m) {
  const hb_cell_t cell = CellWith(&hb_cell_t::value_len, 1);
  // The count of 1 matches the single cell that is passed.
  hb_increment_add_column(m, &cell, 1);
  return hb_mutation_send(Client(), m, MutationDone, nullptr);
}
int32_t SendAppend(void* m) {
  const hb_cell_t cell = CellWith(&hb_cell_t::value_len, 1);
  hb_append_add_column(m, &cell);
  return hb_mutation_send(Client(), m, MutationDone, nullptr);
}
int32_t SendScanner(void* s) {
  // Set here because Scanner() leaves the table out. The scanner is then asked for its first rows,
  // and ScanDone brings the answer.
  hb_scanner_set_table(s, kTable, 2);
  return hb_scanner_next(s, ScanDone, nullptr);
}

const Kind kGet{"get", Get, ClosedGet, Put, "put", SendGet};
// The other kind is a get and not, say, a delete: a call that takes any mutation would rightly
// accept a delete. The narrower kinds below use another mutation as the wrong one, which tests
// that the calls tell mutations apart.
const Kind kMutation{"mutation", Put, ClosedPut, Get, "get", SendPut};
const Kind kPut{"put", Put, ClosedPut, Delete, "delete", SendPut};
const Kind kDelete{"delete", Delete, ClosedPut, Put, "put", SendDelete};
const Kind kIncrement{"increment", Increment, ClosedPut, Append, "append", SendIncrement};
const Kind kAppend{"append", Append, ClosedPut, Increment, "increment", SendAppend};
const Kind kScanner{"scanner", Scanner, ClosedScanner, Get, "get", SendScanner};
const Kind kResult{"result", Result, ClosedResult, Put, "put"};

using Call = Answer (*)(void*);

// Gives three cases for one handle argument. For kClient they are "null client", "destroyed
// client" and "admin as client". `null` sets what is wanted of the first alone: calls that owe a
// callback pass kEinvalCalledBack there, while the other two always want kEinval.
std::vector<Case> On(const Kind& kind, Call call, Want null = kEinval) {
  const std::string name = kind.name;
  // The closures copy this pointer and run after On has returned, so the Kind must outlive them.
  // The handles are made inside the closures, one per run.
  const Kind* k = &kind;
  return {{"null " + name, null, [=] { return call(nullptr); }},
          {"destroyed " + name, kEinval, [=] { return call(k->closed()); }},
          {std::string(kind.otherName) + " as " + name, kEinval, [=] { return call(k->other()); }}};
}

// A case for each size that no layer takes. A setter may take the size and leave the refusal to
// the send: then the send's answer, or its callback's, counts.
Answer SendOf(const Kind& kind, void* handle, Answer set) {
  // The setter refused, or there is nothing to send: its answer decides.
  if (set.value != 0 || kind.send == nullptr) return set;
  Answer sent = Sent([&] { return kind.send(handle); });
  // Folds a late refusal into `value`, where the case looks for it. If the setter answers 0, the
  // send answers 0 and the callback brings 7, the case sees 7. When no callback came, `callback`
  // is -1 and `value` stays 0, so silence is not taken for a refusal.
  if (sent.value == 0 && sent.callback != -1) sent.value = sent.callback;
  return sent;
}

// Tries two sizes, as they go wrong in different ways. Arithmetic on 2^40 stays correct in 64
// bits, so it tests a plain upper bound; SIZE_MAX wraps as soon as anything is added, SIZE_MAX + 2
// being 1, so it tests that a check is not fooled by a small sum. The names come out as "2^40 row"
// and "SIZE_MAX row" for `what` = "row".
std::vector<Case> Sizes(const Kind& kind, const std::string& what, Answer (*call)(void*, size_t)) {
  const Kind* k = &kind;
  std::vector<Case> cases;
  for (const auto& [name, size] :
       {std::pair{"2^40 ", kTerabyte}, std::pair{"SIZE_MAX ", SIZE_MAX}}) {
    cases.push_back({name + what, kTooLarge, [=] {
                       // Made once and kept, because the handle given the size must be the very
                       // one that SendOf sends.
                       void* handle = k->live();
                       return SendOf(*k, handle, call(handle, size));
                     }});
  }
  return cases;
}

// The same for a create that takes the row key.
std::vector<Case> RowSizes(const Kind& kind, int32_t (*create)(const byte_t*, size_t, void**)) {
  const Kind* k = &kind;
  std::vector<Case> cases;
  for (const auto& [name, size] :
       {std::pair{"2^40 row", kTerabyte}, std::pair{"SIZE_MAX row", SIZE_MAX}}) {
    cases.push_back({name, kTooLarge, [=] {
                       void* handle = nullptr;
                       const Answer made = ASK(create(kBytes, size, &handle));
                       if (made.value == 0) {
                         // The create did not mind the size, so the handle is completed with a
                         // table as Get() and Mutation() do it, and the send gets its chance to
                         // refuse. Gets and mutations have different setters; the address of the
                         // kind picks the right one.
                         if (k == &kGet) {
                           hb_get_set_table(handle, kTable, 2);
                         } else {
                           hb_mutation_set_table(handle, kTable, 2);
                         }
                       }
                       // If the create refused, SendOf returns that answer before it uses
                       // `handle`, so no send is tried without one.
                       return SendOf(*k, handle, made);
                     }});
  }
  return cases;
}

// Lets a row be written as a sum of its groups of cases. The cases of `a` stay in front and those
// of `b` are moved behind them, so a row runs in the order in which it is written.
std::vector<Case> operator+(std::vector<Case> a, std::vector<Case> b) {
  for (Case& c : b) a.push_back(std::move(c));
  return a;
}

// Overwrites what each case wants, the null one included, for a call whose refusals do not follow
// the usual codes.
std::vector<Case> Refused(std::vector<Case> cases) {
  for (Case& c : cases) c.want = kError;
  return cases;
}

// One case outside the common groups. `call` is a plain function pointer, so the lambdas given
// here cannot capture and must make their handles themselves.
Case Also(std::string what, Answer (*call)(), Want want = kEinval) {
  return {std::move(what), want, call};
}

}  // namespace

// Pairs the name of each call with its cases. Building the table sends nothing, since each handle
// is made inside a lambda when its case runs. In a case one argument is wrong and the rest are
// good, so that a refusal can only be due to that argument; keep to this when adding rows.
Rows TableRows() {
  return {
      {"hb_connection_create",
       {Also("null out", [] { return ASK(hb_connection_create(nullptr, nullptr, nullptr)); })}},
      {"hb_connection_create_as_user",
       {Also("null out",
             [] { return ASK(hb_connection_create_as_user(nullptr, nullptr, "u", nullptr)); }),
        Also("null user", [] {
          hb_connection_t c = nullptr;
          return ASK(hb_connection_create_as_user(nullptr, nullptr, nullptr, &c));
        }, kSurvives)}},
      {"hb_connection_destroy",
       On(kConnection, [](void* h) { return ASK(hb_connection_destroy(h)); })},
      {"hb_client_create",
       On(kConnection,
          [](void* h) {
            hb_client_t c = nullptr;
            return ASK(hb_client_create(h, &c));
          }) +
           std::vector<Case>{Also("null out", [] { return ASK(hb_client_create(Connection(), nullptr)); })}},
      {"hb_client_flush",
       On(kClient, [](void* h) { return SENT(hb_client_flush(h, ClientDone, nullptr)); }, kEinvalCalledBack) +
           std::vector<Case>{Also("no callback", [] { return ASK(hb_client_flush(Client(), nullptr, nullptr)); })}},
      {"hb_client_destroy",
       On(kClient, [](void* h) { return SENT(hb_client_destroy(h, ClientDone, nullptr)); }, kEinvalCalledBack) +
           std::vector<Case>{Also("no callback", [] { return ASK(hb_client_destroy(Client(), nullptr, nullptr)); })}},
      {"hb_admin_create",
       On(kConnection,
          [](void* h) {
            hb_admin_t a = nullptr;
            return ASK(hb_admin_create(h, &a));
          }) +
           std::vector<Case>{Also("null out", [] { return ASK(hb_admin_create(Connection(), nullptr)); })}},
      {"hb_admin_destroy", On(kAdmin, [](void* h) { return SENT(hb_admin_destroy(h, AdminGone, nullptr)); }, kEinvalCalledBack)},
      {"hb_admin_table_exists",
       On(kAdmin, [](void* h) { return ASK(hb_admin_table_exists(h, nullptr, kTable)); }) +
           std::vector<Case>{Also("null name", [] { return ASK(hb_admin_table_exists(Admin(), nullptr, nullptr)); })}},
      {"hb_admin_table_enabled",
       On(kAdmin, [](void* h) { return ASK(hb_admin_table_enabled(h, nullptr, kTable)); }) +
           std::vector<Case>{Also("null name", [] { return ASK(hb_admin_table_enabled(Admin(), nullptr, nullptr)); })}},
      {"hb_admin_table_create",
       On(kAdmin,
          [](void* h) {
            // A live family, so that only the admin handle is at fault. The cases below turn this
            // round: a good admin with a family that is null, destroyed or of another kind.
            hb_columndesc families[] = {Family()};
            return ASK(hb_admin_table_create(h, nullptr, "/t2", families, 1));
          }) +
           std::vector<Case>{
               Also("null families",
                    [] { return ASK(hb_admin_table_create(Admin(), nullptr, "/t2", nullptr, 1)); }),
               Also("null family",
                    [] {
                      // The array itself is good and its one element is null, which differs from
                      // the null array of the case before: the call has to look at each element.
                      hb_columndesc families[] = {nullptr};
                      return ASK(hb_admin_table_create(Admin(), nullptr, "/t2", families, 1));
                    }),
               Also("destroyed family",
                    [] {
                      hb_columndesc families[] = {ClosedFamily()};
                      return ASK(hb_admin_table_create(Admin(), nullptr, "/t2", families, 1));
                    }),
               Also("put as family",
                    [] {
                      hb_columndesc families[] = {Put()};
                      return ASK(hb_admin_table_create(Admin(), nullptr, "/t2", families, 1));
                    })}},
      {"hb_admin_table_add_column_family",
       On(kAdmin,
          [](void* h) {
            return ASK(hb_admin_table_add_column_family(h, nullptr, kTable, Family()));
          }) +
           On(kFamily, [](void* d) {
             // The second group turns to the other handle of the call: the admin is live and the
             // family is the one that varies.
             return ASK(hb_admin_table_add_column_family(Admin(), nullptr, kTable, d));
           })},
      {"hb_admin_table_modify_column_family",
       On(kAdmin,
          [](void* h) {
            return ASK(hb_admin_table_modify_column_family(h, nullptr, kTable, Family()));
          }) +
           On(kFamily, [](void* d) {
             return ASK(hb_admin_table_modify_column_family(Admin(), nullptr, kTable, d));
           })},
      {"hb_admin_table_disable",
       On(kAdmin, [](void* h) { return ASK(hb_admin_table_disable(h, nullptr, kTable)); })},
      {"hb_admin_table_enable",
       On(kAdmin, [](void* h) { return ASK(hb_admin_table_enable(h, nullptr, kTable)); })},
      {"hb_admin_table_delete",
       On(kAdmin, [](void* h) { return ASK(hb_admin_table_delete(h, nullptr, "/none")); }) +
           std::vector<Case>{Also("null name", [] { return ASK(hb_admin_table_delete(Admin(), nullptr, nullptr)); })}},
      {"hb_coldesc_create",
       Sizes(kFamily, "name", [](void*, size_t n) {
         // The descriptor that Sizes makes is ignored, as the create makes its own. A family has
         // no send, so the create itself must refuse the length.
         hb_columndesc d = nullptr;
         return ASK(hb_coldesc_create(kBytes, n, &d));
       }) + std::vector<Case>{Also("null name",
                                   [] {
                                     hb_columndesc d = nullptr;
                                     return ASK(hb_coldesc_create(nullptr, 1, &d));
                                   }),
                              Also("null out", [] { return ASK(hb_coldesc_create(kBytes, 1, nullptr)); })}},
      {"hb_coldesc_destroy", On(kFamily, [](void* d) { return ASK(hb_coldesc_destroy(d)); })},
      {"hb_coldesc_set_maxversions",
       On(kFamily, [](void* d) { return ASK(hb_coldesc_set_maxversions(d, 1)); })},
      {"hb_coldesc_set_minversions",
       On(kFamily, [](void* d) { return ASK(hb_coldesc_set_minversions(d, 1)); })},
      {"hb_coldesc_set_ttl", On(kFamily, [](void* d) { return ASK(hb_coldesc_set_ttl(d, 1)); })},
      {"hb_coldesc_set_inmemory",
       On(kFamily, [](void* d) { return ASK(hb_coldesc_set_inmemory(d, 1)); })},

      {"hb_get_create",
       RowSizes(kGet, hb_get_create) +
           std::vector<Case>{Also("null out", [] { return ASK(hb_get_create(kRow, 1, nullptr)); })}},
      {"hb_get_send",
       On(kClient, [](void* h) { return SENT(hb_get_send(h, Get(), GetDone, nullptr)); }, kEinvalCalledBack) +
           On(kGet, [](void* g) { return SENT(hb_get_send(Client(), g, GetDone, nullptr)); }, kEinvalCalledBack)},
      {"hb_get_set_table",
       On(kGet, [](void* g) { return ASK(hb_get_set_table(g, kTable, 2)); }) +
           Sizes(kGet, "table", [](void* h, size_t n) { return ASK(hb_get_set_table(h, kTable, n)); })},
      {"hb_get_set_namespace",
       On(kGet, [](void* g) { return ASK(hb_get_set_namespace(g, "n", 1)); }) +
           Sizes(kGet, "namespace", [](void* h, size_t n) { return ASK(hb_get_set_namespace(h, "n", n)); })},
      {"hb_get_destroy", On(kGet, [](void* g) { return ASK(hb_get_destroy(g)); })},
      {"hb_get_set_row",
       On(kGet, [](void* g) { return ASK(hb_get_set_row(g, kRow, 1)); }) +
           Sizes(kGet, "row", [](void* h, size_t n) { return ASK(hb_get_set_row(h, kBytes, n)); })},
      {"hb_get_add_column",
       On(kGet, [](void* g) { return ASK(hb_get_add_column(g, kName, 1, kBytes, 1)); }) +
           Sizes(kGet, "family", [](void* h, size_t n) { return ASK(hb_get_add_column(h, kName, n, kBytes, 1)); }) +
           Sizes(kGet, "qualifier", [](void* h, size_t n) { return ASK(hb_get_add_column(h, kName, 1, kBytes, n)); })},
      {"hb_get_set_filter",
       On(kGet, [](void* g) { return ASK(hb_get_set_filter(g, kBytes, 1)); }) +
           std::vector<Case>{
               // A filter text has no bound of its own: a length beyond the caller's bytes is the
               // caller's to keep true.
               Also("negative length", [] { return ASK(hb_get_set_filter(Get(), kBytes, INT32_MIN)); })}},
      {"hb_get_set_num_versions",
       On(kGet, [](void* g) { return ASK(hb_get_set_num_versions(g, 1)); })},
      {"hb_get_set_timestamp", On(kGet, [](void* g) { return ASK(hb_get_set_timestamp(g, 1)); }) +
                                   std::vector<Case>{Also("negative", [] {
                                     // The lowest 64-bit value, so a check that negates the
                                     // timestamp would overflow.
                                     return ASK(hb_get_set_timestamp(Get(), INT64_MIN));
                                   })}},
      {"hb_get_set_timerange", On(kGet, [](void* g) { return ASK(hb_get_set_timerange(g, 1, 2)); }) +
                                   std::vector<Case>{Also("negative", [] {
                                     // Only the lower end is negative and the range still ascends,
                                     // so the refusal is owed to the sign and not to the order of
                                     // the ends.
                                     return ASK(hb_get_set_timerange(Get(), INT64_MIN, 1));
                                   })}},

      {"hb_put_create", RowSizes(kPut, hb_put_create) + std::vector<Case>{Also("null out", [] { return ASK(hb_put_create(kRow, 1, nullptr)); })}},
      {"hb_delete_create", RowSizes(kDelete, hb_delete_create) + std::vector<Case>{Also("null out", [] { return ASK(hb_delete_create(kRow, 1, nullptr)); })}},
      {"hb_increment_create", RowSizes(kIncrement, hb_increment_create) + std::vector<Case>{Also("null out", [] { return ASK(hb_increment_create(kRow, 1, nullptr)); })}},
      {"hb_append_create", RowSizes(kAppend, hb_append_create) + std::vector<Case>{Also("null out", [] { return ASK(hb_append_create(kRow, 1, nullptr)); })}},
      {"hb_mutation_send",
       On(kClient, [](void* h) { return SENT(hb_mutation_send(h, Put(), MutationDone, nullptr)); }, kEinvalCalledBack) +
           On(kMutation,
              [](void* m) { return SENT(hb_mutation_send(Client(), m, MutationDone, nullptr)); }, kEinvalCalledBack) +
           std::vector<Case>{
               Also("admin as mutation",
                    [] { return SENT(hb_mutation_send(Client(), Admin(), MutationDone, nullptr)); })}},
      {"hb_mutation_destroy", On(kMutation, [](void* m) { return ASK(hb_mutation_destroy(m)); })},
      {"hb_mutation_set_namespace",
       On(kMutation, [](void* m) { return ASK(hb_mutation_set_namespace(m, "n", 1)); }) +
           Sizes(kPut, "namespace", [](void* h, size_t n) { return ASK(hb_mutation_set_namespace(h, "n", n)); })},
      {"hb_mutation_set_table",
       On(kMutation, [](void* m) { return ASK(hb_mutation_set_table(m, kTable, 2)); }) +
           Sizes(kPut, "table", [](void* h, size_t n) { return ASK(hb_mutation_set_table(h, kTable, n)); })},
      {"hb_mutation_set_bufferable",
       On(kMutation, [](void* m) { return ASK(hb_mutation_set_bufferable(m, 1)); })},
      {"hb_mutation_set_row",
       On(kMutation, [](void* m) { return ASK(hb_mutation_set_row(m, kRow, 1)); }) +
           Sizes(kPut, "row", [](void* h, size_t n) { return ASK(hb_mutation_set_row(h, kBytes, n)); })},
      // "Always 95", whatever the handle: any refusal will do.
      {"hb_mutation_set_durability", Refused(On(kMutation, [](void* m) {
         return ASK(hb_mutation_set_durability(m, DURABILITY_USE_DEFAULT));
       }))},
      {"hb_put_add_cell",
       On(kPut,
          [](void* p) {
            // A plain cell with each length 1, so that the handle is all there is to refuse.
            const hb_cell_t cell = CellWith(&hb_cell_t::value_len, 1);
            return ASK(hb_put_add_cell(p, &cell));
          }) +
           std::vector<Case>{
               Also("null cell", [] { return ASK(hb_put_add_cell(Put(), nullptr)); }),
               Also("huge family", [] {
                 // The put is kept in a variable because SendOf must send the same one if the call
                 // takes the cell.
                 void* m = Put();
const hb_cell_t cell = CellWith(&hb_cell_t::family_len, kTerabyte);
                 return SendOf(kPut, m, ASK(hb_put_add_cell(m, &cell)));
               }, kTooLarge),
               Also("huge qualifier", [] {
                 void* m = Put();
const hb_cell_t cell = CellWith(&hb_cell_t::qualifier_len, SIZE_MAX);
                 // If the cell is accepted, SendPut adds its good column and sends both, and the
                 // answer of the send or of its callback has to be the refusal.
                 return SendOf(kPut, m, ASK(hb_put_add_cell(m, &cell)));
               }, kTooLarge),
               Also("huge value", [] {
                 void* m = Put();
const hb_cell_t cell = CellWith(&hb_cell_t::value_len, kTerabyte);
                 return SendOf(kPut, m, ASK(hb_put_add_cell(m, &cell)));
               }, kTooLarge)}},
      {"hb_put_add_column",
       On(kPut, [](void* p) { return ASK(hb_put_add_column(p, kName, 1, kBytes, 1, kBytes, 1)); }) +
           Sizes(kPut, "family", [](void* h, size_t n) { return ASK(hb_put_add_column(h, kName, n, kBytes, 1, kBytes, 1)); }) +
           Sizes(kPut, "qualifier", [](void* h, size_t n) { return ASK(hb_put_add_column(h, kName, 1, kBytes, n, kBytes, 1)); }) +
           Sizes(kPut, "value", [](void* h, size_t n) { return ASK(hb_put_add_column(h, kName, 1, kBytes, 1, kBytes, n)); })},
      {"hb_put_add_ts_column",
       On(kPut,
          [](void* p) { return ASK(hb_put_add_ts_column(p, kName, 1, kBytes, 1, kBytes, 1, 1)); }) +
           Sizes(kPut, "family", [](void* h, size_t n) {
             return ASK(hb_put_add_ts_column(h, kName, n, kBytes, 1, kBytes, 1, 1));
           }) + std::vector<Case>{Also("negative timestamp", [] {
             // Every length is 1 and the put is fresh; the timestamp in last place is the only bad
             // argument.
             return ASK(hb_put_add_ts_column(Put(), kName, 1, kBytes, 1, kBytes, 1, INT64_MIN));
           })}},
      {"hb_delete_add_column",
       On(kDelete, [](void* d) { return ASK(hb_delete_add_column(d, kName, 1, kBytes, 1, 1)); }) +
           Sizes(kDelete, "family", [](void* h, size_t n) { return ASK(hb_delete_add_column(h, kName, n, kBytes, 1, 1)); }) +
           Sizes(kDelete, "qualifier", [](void* h, size_t n) { return ASK(hb_delete_add_column(h, kName, 1, kBytes, n, 1)); })},
      {"hb_delete_add_column_exact",
       On(kDelete,
          [](void* d) { return ASK(hb_delete_add_column_exact(d, kName, 1, kBytes, 1, 1)); }) +
           Sizes(kDelete, "family", [](void* h, size_t n) {
             return ASK(hb_delete_add_column_exact(h, kName, n, kBytes, 1, 1));
           })},
      {"hb_delete_set_timestamp",
       On(kDelete, [](void* d) { return ASK(hb_delete_set_timestamp(d, 1)); }) +
           std::vector<Case>{Also("negative", [] { return ASK(hb_delete_set_timestamp(Delete(), INT64_MIN)); })}},
      {"hb_increment_add_column",
       On(kIncrement,
          [](void* i) {
            const hb_cell_t cell = CellWith(&hb_cell_t::value_len, 1);
            return ASK(hb_increment_add_column(i, &cell, 1));
          }) +
           std::vector<Case>{
               Also("null cell", [] { return ASK(hb_increment_add_column(Increment(), nullptr, 1)); }),
               Also("huge qualifier", [] {
                 void* m = Increment();
// The size lies in the cell and not in an argument of the call, so this case is written out
// instead of using Sizes.
const hb_cell_t cell = CellWith(&hb_cell_t::qualifier_len, kTerabyte);
                 return SendOf(kIncrement, m, ASK(hb_increment_add_column(m, &cell, 1)));
               }, kTooLarge)}},
      {"hb_append_add_column",
       On(kAppend,
          [](void* a) {
            const hb_cell_t cell = CellWith(&hb_cell_t::value_len, 1);
            return ASK(hb_append_add_column(a, &cell));
          }) +
           std::vector<Case>{
               Also("null cell", [] { return ASK(hb_append_add_column(Append(), nullptr)); }),
               Also("huge value", [] {
                 void* m = Append();
const hb_cell_t cell = CellWith(&hb_cell_t::value_len, SIZE_MAX);
                 return SendOf(kAppend, m, ASK(hb_append_add_column(m, &cell)));
               }, kTooLarge)}},

      {"hb_result_get_key",
       On(kResult,
          [](void* r) {
            // Good places for the answer, so that only the handle is at fault. The "null outs"
            // case does the opposite, with a live result and nowhere to write.
            const byte_t* key = nullptr;
            size_t length = 0;
            return ASK(hb_result_get_key(r, &key, &length));
          }) +
           std::vector<Case>{Also("null outs", [] { return ASK(hb_result_get_key(Result(), nullptr, nullptr)); })}},
      {"hb_result_get_table",
       On(kResult,
          [](void* r) {
            const char* table = nullptr;
            size_t length = 0;
            return ASK(hb_result_get_table(r, &table, &length));
          }) +
           std::vector<Case>{Also("null outs", [] { return ASK(hb_result_get_table(Result(), nullptr, nullptr)); })}},
      {"hb_result_get_namespace",
       On(kResult,
          [](void* r) {
            const char* name = nullptr;
            size_t length = 0;
            return ASK(hb_result_get_namespace(r, &name, &length));
          }) +
           std::vector<Case>{Also("null outs", [] {
             return ASK(hb_result_get_namespace(Result(), nullptr, nullptr));
           })}},
      {"hb_result_get_cell_count",
       On(kResult,
          [](void* r) {
            size_t count = 0;
            return ASK(hb_result_get_cell_count(r, &count));
          }) +
           std::vector<Case>{Also("null out", [] { return ASK(hb_result_get_cell_count(Result(), nullptr)); })}},
      {"hb_result_get_cell",
       On(kResult,
          [](void* r) {
            const hb_cell_t* cell = nullptr;
            return ASK(hb_result_get_cell(r, kBytes, 1, kBytes, 1, &cell));
          }) +
           Sizes(kResult, "family", [](void* h, size_t n) {
                   // A result is never sent, so the lookup must refuse the length itself. Finding
                   // no such family would not do, as the case wants kTooLarge.
                   const hb_cell_t* cell = nullptr;
                   return ASK(hb_result_get_cell(h, kBytes, n, kBytes, 1, &cell));
                 }) +
           std::vector<Case>{Also("null out", [] {
             return ASK(hb_result_get_cell(Result(), kBytes, 1, kBytes, 1, nullptr));
           })}},
      {"hb_result_get_cell_at",
       On(kResult,
          [](void* r) {
            const hb_cell_t* cell = nullptr;
            // The index is the lowest there is, and the handle is to be refused before the index
            // matters.
            return ASK(hb_result_get_cell_at(r, 0, &cell));
          }) +
           std::vector<Case>{Also("SIZE_MAX index", [] {
             const hb_cell_t* cell = nullptr;
             // No result has a cell at this index. kError is wanted in place of kEinval, as the
             // handle and the pointer are good and only the position does not exist.
             return ASK(hb_result_get_cell_at(Result(), SIZE_MAX, &cell));
           }, kError)}},
      {"hb_result_get_cells",
       On(kResult,
          [](void* r) {
            const hb_cell_t** cells = nullptr;
            size_t count = 0;
            return ASK(hb_result_get_cells(r, &cells, &count));
          }) +
           std::vector<Case>{Also("null outs", [] { return ASK(hb_result_get_cells(Result(), nullptr, nullptr)); })}},
      {"hb_result_destroy", On(kResult, [](void* r) { return ASK(hb_result_destroy(r)); })},

      {"hb_scanner_create",
       On(kClient,
          [](void* h) {
            // Receives the scanner if one were made; the case looks only at the answer.
            hb_scanner_t s = nullptr;
            return ASK(hb_scanner_create(h, &s));
          }) +
           std::vector<Case>{Also("null out", [] { return ASK(hb_scanner_create(Client(), nullptr)); })}},
      {"hb_scanner_next",
       On(kScanner, [](void* s) { return SENT(hb_scanner_next(s, ScanDone, nullptr)); }, kEinvalCalledBack) +
           std::vector<Case>{Also("no callback", [] { return ASK(hb_scanner_next(Scanner(), nullptr, nullptr)); })}},
      {"hb_scanner_destroy",
       On(kScanner, [](void* s) { return SENT(hb_scanner_destroy(s, ScannerGone, nullptr)); }, kEinvalCalledBack)},
      {"hb_scanner_set_table",
       On(kScanner, [](void* s) { return ASK(hb_scanner_set_table(s, kTable, 2)); }) +
           Sizes(kScanner, "table", [](void* h, size_t n) { return ASK(hb_scanner_set_table(h, kTable, n)); })},
      {"hb_scanner_set_namespace",
       On(kScanner, [](void* s) { return ASK(hb_scanner_set_namespace(s, "n", 1)); }) +
           Sizes(kScanner, "namespace", [](void* h, size_t n) { return ASK(hb_scanner_set_namespace(h, "n", n)); })},
      {"hb_scanner_set_start_row",
       On(kScanner, [](void* s) { return ASK(hb_scanner_set_start_row(s, kRow, 1)); }) +
           Sizes(kScanner, "row", [](void* h, size_t n) { return ASK(hb_scanner_set_start_row(h, kBytes, n)); })},
      {"hb_scanner_set_end_row",
       On(kScanner, [](void* s) { return ASK(hb_scanner_set_end_row(s, kRow, 1)); }) +
           Sizes(kScanner, "row", [](void* h, size_t n) { return ASK(hb_scanner_set_end_row(h, kBytes, n)); })},
      {"hb_scanner_set_num_versions",
       On(kScanner, [](void* s) { return ASK(hb_scanner_set_num_versions(s, 1)); })},
      {"hb_scanner_set_num_max_rows",
       On(kScanner, [](void* s) { return ASK(hb_scanner_set_num_max_rows(s, 1)); })},
      {"hb_scanner_set_filter",
       On(kScanner, [](void* s) { return ASK(hb_scanner_set_filter(s, kBytes, 1)); }) +
           std::vector<Case>{
               Also("negative length",
                    [] { return ASK(hb_scanner_set_filter(Scanner(), kBytes, INT32_MIN)); })}},
      {"hb_scanner_add_column",
       On(kScanner, [](void* s) { return ASK(hb_scanner_add_column(s, kF, 1, kBytes, 1)); }) +
           Sizes(kScanner, "family", [](void* h, size_t n) { return ASK(hb_scanner_add_column(h, kBytes, n, kBytes, 1)); }) +
           Sizes(kScanner, "qualifier", [](void* h, size_t n) { return ASK(hb_scanner_add_column(h, kF, 1, kBytes, n)); })},
      {"hb_scanner_set_timestamp",
       On(kScanner, [](void* s) { return ASK(hb_scanner_set_timestamp(s, 1)); })},
      {"hb_scanner_set_timerange",
       On(kScanner, [](void* s) { return ASK(hb_scanner_set_timerange(s, 1, 2)); })},

      {"hb_log_message",
       {Also("null texts",
             [] { return ASK(hb_log_message(HBASE_LOG_LEVEL_ERROR, -1, nullptr, nullptr, nullptr)); },
             kSurvives),
        Also("level out of range",
             [] { return ASK(hb_log_message(static_cast<HBaseLogLevel>(INT32_MAX), 1, "f", "g", "m")); },
             kSurvives)}},
      {"hb_format_log_message",
       {Also("null format", [] { return ASK(hb_format_log_message(nullptr)); }, kSurvives)}},
      {"hb_log_set_stream", {Also("null stream", [] { return ASK(hb_log_set_stream(nullptr)); }, kSurvives)}},
      {"hb_log_get_level", {Also("no arguments", [] { return ASK(hb_log_get_level()); }, kSurvives)}},
      {"hb_log_set_level",
       {Also("level out of range",
             [] { return ASK(hb_log_set_level(static_cast<HBaseLogLevel>(-1))); }, kSurvives)}},
  };
}

}  // namespace vesk::fs::test::misuse
