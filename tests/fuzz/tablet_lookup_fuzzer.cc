// Input: a row key, then a tablet lookup reply message. The key's tablet is looked up and the
// reply taken as a server's; a lookup that succeeds hands out a tablet that holds the key. Then the
// server tells the truth, one tablet for the whole table: whatever the first reply left in the
// cache, every key finds that tablet.

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "base/messages.h"
#include "client/inode.h"
#include "dbserver_tablets.pb.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scripted_server.h"
#include "fuzz/table_inode.h"
#include "table/table_state.h"
#include "table/tablet_cache.h"
#include "table/tablet_entry.h"

namespace vesk::fs::test {
namespace {

constexpr Fid kWholeTable = {ScriptedServer::kRoot.cid, 300, 1};

void AddTablet(TabletLookupResponse* reply, const Fid& fid, std::string_view start,
               std::string_view end) {
  TabletDesc* tablet = reply->add_desc();
  fid.CopyTo(tablet->mutable_fid());
  tablet->set_startkey(std::string(start));
  tablet->set_endkey(std::string(end));
}

std::string Seed(std::string_view key, const TabletLookupResponse& reply) {
  return JoinParts({key, reply.SerializeAsString()});
}

}  // namespace

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  TabletLookupResponse reply;
  reply.set_status(0);
  AddTablet(&reply, kWholeTable, "", "");
  seeds.push_back(Seed("k", reply));
  reply.Clear();
  reply.set_status(0);
  AddTablet(&reply, {ScriptedServer::kRoot.cid, 301, 1}, "g", "p");
  AddTablet(&reply, {ScriptedServer::kRoot.cid, 302, 1}, "p", "");
  seeds.push_back(Seed("h", reply));
  return seeds;
}

void TryInput(std::string_view input) {
  Parts parts(input);
  const std::string_view key = parts.Next();
  const std::string_view message = parts.Next();

  bool answered = false;
  ScriptedServer server(
      [&](const MessageLite& request, MessageLite* response, const BulkData& /*data*/) {
        if (dynamic_cast<const TabletLookupRequest*>(&request) == nullptr) return ENOENT;
        auto* reply = static_cast<TabletLookupResponse*>(response);
        if (!std::exchange(answered, true)) return ParseMessage(message, reply);
        reply->set_status(0);
        AddTablet(reply, kWholeTable, "", "");
        return 0;
      });
  Inode& table = TableInode(kBinaryTable);
  ClearTablets(TableOf(table));

  TabletEntry te;
  if (table.GetTabletEntry(ScriptedServer::client(), key, &te) == 0) VESK_CHECK(te.Covers(key));
  for (const std::string_view other :
       {key, std::string_view(), std::string_view("m"), std::string_view("\xff\xff")}) {
    VESK_CHECK(table.GetTabletEntry(ScriptedServer::client(), other, &te) == 0);
    VESK_CHECK(te.Covers(other));
  }
  ClearTablets(TableOf(table));
}

}  // namespace vesk::fs::test
