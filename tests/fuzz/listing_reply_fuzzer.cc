// Input: a byte of flags, and then a reply message for each request of a listing, or of a
// recursive delete. No name that is listed may lead out of its directory.

#include "base/byte_reader.h"
#include "client/file_attr.h"
#include "fileserver.pb.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scripted_server.h"
#include "namespace/options.h"

namespace vesk::fs::test {
namespace {

enum Flags : uint8_t { kShowVolumes = 1, kOnePage = 2, kWithoutCache = 4, kRemove = 8 };

constexpr Fid kRoot = ScriptedServer::kRoot;

// The first letter of a name serves as its cookie and file number, so "file" gets 102; names in
// one listing need different first letters to stay apart.
std::string Page(std::initializer_list<std::pair<const char*, FileType>> entries, bool last) {
  ReaddirResponse page;
  page.set_status(0);
  page.set_eod(last);
  for (const auto& [name, type] : entries) {
    ReaddirEnt* entry = page.add_ent();
    entry->set_name(name);
    entry->set_cookie(name[0]);
    Fid{kRoot.cid, static_cast<uint32_t>(name[0]), 1}.CopyTo(entry->mutable_node());
    AttrMsg* attr = entry->mutable_attr();
    attr->set_type(type);
    attr->set_size(100);
    MillisToFileTime(7001, attr->mutable_mtime());
    if (type == FTVolLink) attr->set_volname("v");
  }
  return page.SerializeAsString();
}

}  // namespace

std::vector<std::string> Seeds() {
  const std::string first = Page({{".", FTDirectory}, {"file", FTRegular}}, false);
  const std::string last = Page({{"dir", FTDirectory}, {"link", FTSymlink}}, true);
  // Byte 8 is the protobuf tag of field 1 as a varint, and 0 is its value. The braces keep the
  // zero, which would end a string literal.
  const std::string done = {8, 0};  // Status 0, in any reply.
  PathWalkPlusResponse found;
  found.set_status(0);
  kRoot.CopyTo(found.add_presult()->mutable_node());
  found.mutable_presult(0)->mutable_attr()->set_type(FTDirectory);
  // The first listing needs two replies because its first page is not marked as the last; the
  // one-page seed makes do with that page alone.
  return {JoinParts({"", first, last}), JoinParts({"\x02", first}),
          JoinParts({"\x01", Page({{"volume", FTVolLink}}, true)}),
          JoinParts(
              {"\x08", first, done, last, found.SerializeAsString(), Page({}, true), done, done})};
}

void TryInput(std::string_view input) {
  Parts parts(input);
  const uint8_t flags = ByteReader(parts.Next()).ReadByte();
  // Each request takes the next part, whatever it asks for, and an empty message once the parts
  // run out.
  ScriptedServer server([&](const MessageLite&, MessageLite* response, const BulkData&) {
    return ParseMessage(parts.Next(), response);
  });
  if (flags & kRemove) {
    static_cast<void>(server.client().RmdirsBatched(kRoot, std::nullopt));
    return;
  }

  ReaddirOptions options = {.showVols = (flags & kShowVolumes) != 0,
                            .dontCacheFids = (flags & kWithoutCache) != 0};
  if (flags & kOnePage) options.page = {.inCookie = 1, .bufsize = 4096};
  std::vector<TulmClntFileAttr> records;
  if (server.client().Readdir(kRoot, "/d", &records, options) != 0) return;
  for (const TulmClntFileAttr& record : records) {
    // A zero byte ends the name here: "a\0/b" counts as "a", while a name that starts with one
    // counts as empty and fails the check.
    const std::string_view name = record.name.c_str();  // As C callers see it.
    VESK_CHECK(!name.empty() && name.find('/') == name.npos);
    // A whole listing must have dropped the dot entries, which a reply can contain, as in the
    // first seed; a single page may keep them.
    VESK_CHECK(options.page || (name != "." && name != ".."));
  }
}

}  // namespace vesk::fs::test
