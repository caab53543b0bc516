/*
 * Turns text commands into changes and queries on a running Cluster. A handler takes its arguments
 * off Words strictly from left to right, acts on the cluster or its store, and returns a Table of
 * rows, empty where there is nothing to report. Bad arguments end in a thrown Failure or
 * std::invalid_argument. The Take helpers share the parsing of servers, selectors, containers and
 * faults, and kCommands at the end ties names and usage texts to handlers, handed out by
 * ServerCommands.
 */
#include "base/clock.h"
#include "base/program_id.h"
#include "fileserver.pb.h"
#include "standin/cluster/commands.h"

namespace vesk::fs::standin {
namespace {

// Null stands for all servers, not for a failed lookup, so a caller must pass it on as a wildcard
// and not dereference it.
Machine* TakeServers(Cluster& cluster, Words& words) {
  const std::string& name = words.Text();
  return name == "all" ? nullptr : &cluster.MachineNamed(name);
}

// The braces matter: a braced list is evaluated left to right, so server, program and procedure
// are taken in the order they were typed. Ordinary function arguments would give no such
// guarantee.
Selector TakeSelector(Cluster& cluster, Words& words) {
  return {{TakeServers(cluster, words), words.Number<uint16_t>(), words.Number<uint16_t>()}};
}

// Gives a reference, so an unknown cid has to end the command here with ENOENT.
Container& TakeContainer(Cluster& cluster, Words& words) {
  Container* container = cluster.store.FindContainer(words.Number<uint32_t>());
  FailIf(!container, ENOENT);
  return *container;
}

Fault& TakeFault(Cluster& cluster, Words& words) {
  return cluster.faults.Get(words.Number<size_t>());
}

Table ListServers(Cluster& cluster, Words&) {
  Table rows;
  for (const auto* machines : {&cluster.radis, &cluster.fileServers}) {
    for (const Machine& machine : *machines) {
      rows.push_back({machine.name, std::to_string(machine.address)});
    }
  }
  return rows;
}

Table Stop(Cluster& cluster, Words& words) {
  cluster.Stop(cluster.MachineNamed(words.Text()));
  return {};
}

Table Restart(Cluster& cluster, Words& words) {
  cluster.Restart(cluster.MachineNamed(words.Text()));
  return {};
}

// Procedures registered with needsMasterRadi compare their machine with this pointer and answer
// EROFS elsewhere, so the change takes effect from the next such call. A file server is refused
// with EINVAL, and the previous master then stays.
Table SetMasterRadi(Cluster& cluster, Words& words) {
  Machine& radi = cluster.MachineNamed(words.Text());
  FailIf(!radi.isRadi, EINVAL);
  cluster.masterRadi = &radi;
  return {};
}

// The master is simply the first entry of the container's server list; move-container changes it
// by putting another index first.
Table Master(Cluster& cluster, Words& words) {
  return {RowOf(TakeContainer(cluster, words).servers.front())};
}

Table MoveContainer(Cluster& cluster, Words& words) {
  Container& container = TakeContainer(cluster, words);
  const std::vector<int> servers = words.Numbers<int>();
  FailIf(servers.empty(), EINVAL);
  // Indexes count from 0, so with 3 file servers 0 to 2 pass and 3 is refused. The whole list is
  // checked before the assignment, so that a bad index leaves the container where it was.
  for (const int index : servers) FailIf(index < 0 || index >= cluster.options.fileServers, EINVAL);
  container.servers = servers;
  return {};
}

Table SetPageLimit(Cluster& cluster, Words& words) {
  // A limit below 1 is raised to 1: both 0 and -5 give pages of one entry.
  cluster.pageLimit = std::max(words.Number<int>(), 1);
  return {};
}

// Words are positional, so an ARGUMENT can only be given after both COUNT and AFTER. For instance,
// "delay all P Q 3 1 500" sets count 3, after 1 and number 500; leaving out the last three words
// would give count 1 and after 0, and then fail to supply the number that a delay takes.
Table AddFault(Cluster& cluster, Words& words) {
  static const std::map<std::string, Fault::Kind> kKinds = {
      {"fail", Fault::kFail},       {"answer", Fault::kAnswer},
      {"reject", Fault::kReject},   {"disconnect", Fault::kDisconnect},
      {"hold", Fault::kHold},       {"hold-reply", Fault::kHoldReply},
      {"delay", Fault::kDelay},     {"drop", Fault::kDrop},
      {"amend", Fault::kAmend},     {"damage", Fault::kDamage},
      {"shorten", Fault::kShorten}, {"hold-line", Fault::kHoldLine},
  };
  const auto kind = kKinds.find(words.Text());
  if (kind == kKinds.end()) throw std::invalid_argument("no such kind of fault");
  Fault fault = {.kind = kind->second,
                 .selector = TakeSelector(cluster, words),
                 .count = words.NumberOr(1),
                 .after = words.NumberOr(0)};
  // Answer and amend take text, fail, delay and shorten take a number, and the other kinds take no
  // argument. A new kind that needs one must be added to one of these two conditions.
  if (fault.kind == Fault::kAnswer || fault.kind == Fault::kAmend) fault.bytes = words.Text();
  if (fault.kind == Fault::kFail || fault.kind == Fault::kDelay || fault.kind == Fault::kShorten) {
    fault.number = words.Number<int64_t>();
  }
  return {RowOf(cluster.faults.Add(std::move(fault)))};
}

// Adds four separate faults, one per procedure, with a count of INT_MAX so that they do not run
// out in practice. Their ids are not reported.
Table RefuseNewer(Cluster& cluster, Words& words) {
  Machine* machine = TakeServers(cluster, words);
  for (const uint16_t id : {FileReadMCProc, FileWriteMCProc, MkdirSUProc, SetattrSUProc}) {
    cluster.faults.Add({.kind = Fault::kReject,
                        .selector = {{machine, ProgramId::FileServer, id}},
                        .count = INT_MAX});
  }
  return {};
}

Table ThenStop(Cluster& cluster, Words& words) {
  Fault& fault = TakeFault(cluster, words);
  fault.thenStop = true;
  // If the fault has already used up its count, no later hit is left to act on thenStop, so the
  // machine it last hit is stopped right now. With count 2 and 1 hit so far, only the flag is set.
  if (fault.lastHit && fault.hits == fault.count) cluster.Stop(*fault.lastHit);
  return {};
}

Table Hits(Cluster& cluster, Words& words) { return {RowOf(TakeFault(cluster, words).hits)}; }

// A call that a fault hit may be at work long after: held, or waiting for rows to fetch.
Table Unsettled(Cluster& cluster, Words& words) {
  // With 3 hits of which 1 has settled, the answer is 2; 0 means that no call hit by this fault is
  // still at work.
  const Fault& fault = TakeFault(cluster, words);
  return {RowOf(fault.hits - fault.settled)};
}

Table Release(Cluster& cluster, Words& words) {
  cluster.faults.Release(TakeFault(cluster, words));
  return {};
}

Table ClearFaults(Cluster& cluster, Words&) {
  cluster.faults.ReleaseAll();
  // Scripted row faults are kept apart from cluster.faults and need clearing on their own.
  cluster.tables.rowFaults.scripts.clear();
  return {};
}

std::vector<const Record*> SelectRequests(Cluster& cluster, Words& words) {
  // Without recording, an empty result would look like proof that no call was made, so the command
  // fails instead.
  if (!cluster.options.record) throw std::invalid_argument("the cluster runs without --record");
  const Selector selector = TakeSelector(cluster, words);
  std::vector<const Record*> selected;
  for (const auto& record : cluster.requests) {
    // These pointers are borrowed from cluster.requests, and must be used before ForgetRequests
    // clears it.
    if (selector.Selects(record->destination)) selected.push_back(record.get());
  }
  return selected;
}

Table ListRequests(Cluster& cluster, Words& words) {
  Table rows;
  for (const Record* record : SelectRequests(cluster, words)) {
    const Destination& to = record->destination;
    // The columns are put together in three steps: RowOf's values, the server name in front of
    // them, then the message and the claimed fields behind. Their order has to match the usage
    // text of "requests" in kCommands.
    Row& row = rows.emplace_back(RowOf(to.program, to.procedure, record->uid, record->status,
                                       record->requestData, record->replyData));
    row.insert(row.begin(), to.machine->name);
    row.push_back(record->message);
    std::string gids;
    // The groups share one column, joined by commas: 10 and 20 become "10,20", and a request
    // without claimed groups gives an empty column.
    for (const uint32_t gid : record->claimedGids)
      gids += (gids.empty() ? "" : ",") + std::to_string(gid);
    row.insert(row.end(), {record->data, std::to_string(record->claimedUid), gids,
                           std::to_string(record->isReplOp), std::to_string(record->arrival)});
  }
  return rows;
}

Table CountRequests(Cluster& cluster, Words& words) {
  return {RowOf(SelectRequests(cluster, words).size())};
}

Table ForgetRequests(Cluster& cluster, Words&) {
  cluster.requests.clear();
  return {};
}

Table AddUser(Cluster& cluster, Words& words) {
  const std::string& name = words.Text();
  // An existing user of that name is replaced. The right side is evaluated first, so `name` is
  // read after the numbers are taken, and the reference from Text must stay valid until then.
  cluster.users[name] = {words.Number<uint32_t>(), words.Numbers<uint32_t>()};
  return {};
}

Table IssueTicket(Cluster& cluster, Words& words) {
  if (!cluster.options.secure) throw std::invalid_argument("the cluster is not secure");
  TicketTerms terms;
  terms.canUserImpersonate = words.Number<int>();
  // The lifetime is relative to now, so a negative number makes a ticket that has already expired:
  // -60 puts its expiry a minute in the past.
  terms.expiryTime = WallSeconds() + words.Number<int64_t>();
  // An empty name leaves userName at the default of TicketTerms, but its word is still consumed,
  // which keeps UID and GID in their places.
  if (const std::string& name = words.Text(); !name.empty()) terms.userName = name;
  terms.uid = words.Number<uint32_t>();
  terms.gids = words.Numbers<uint32_t>();
  cluster.installation.WriteUserTicket(terms);
  return {};
}

Table WriteCoreSite(Cluster& cluster, Words& words) {
  cluster.installation.WriteCoreSite(words.Settings());
  return {};
}

// In a usage text, the words before "->" are arguments in the order the handler takes them, and
// those after it are the columns of a row. Change both together with the handler.
constexpr Command kCommands[] = {
    {"servers", "-> NAME ADDRESS-WORD", ListServers},
    {"stop", "SERVER", Stop},
    {"restart", "SERVER", Restart},
    {"master-radi", "SERVER", SetMasterRadi},
    {"master", "CID -> FILE-SERVER-INDEX", Master},
    {"move-container", "CID FILE-SERVER-INDEX...", MoveContainer},
    {"page-limit", "ENTRIES", SetPageLimit},
    {"fault", "KIND SERVER|all PROGRAM PROCEDURE [COUNT [AFTER [ARGUMENT]]] -> ID", AddFault},
    {"refuse-newer", "SERVER|all", RefuseNewer},
    {"then-stop", "ID", ThenStop},
    {"hits", "ID -> COUNT", Hits},
    {"unsettled", "ID -> COUNT", Unsettled},
    {"release", "ID", Release},
    {"clear-faults", "", ClearFaults},
    {"requests",
     "SERVER|all PROGRAM PROCEDURE -> SERVER PROGRAM PROCEDURE UID STATUS IN OUT MESSAGE DATA "
     "CLAIMED-UID CLAIMED-GIDS IS-REPL-OP ARRIVAL",
     ListRequests},
    {"count", "SERVER|all PROGRAM PROCEDURE -> COUNT", CountRequests},
    {"forget-requests", "", ForgetRequests},
    {"user", "NAME UID GID...", AddUser},
    {"ticket", "MAY-IMPERSONATE SECONDS NAME UID GID...", IssueTicket},
    {"core-site", "PROPERTY=VALUE...", WriteCoreSite},
};

}  // namespace

std::span<const Command> ServerCommands() { return kCommands; }

}  // namespace vesk::fs::standin
