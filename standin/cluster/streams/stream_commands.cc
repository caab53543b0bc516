#include "standin/cluster/streams/stream_commands.h"

#include "standin/cluster/streams/stream_store.h"

namespace vesk::fs::standin::streams {
namespace {

// The families of a stream's table beside "default", which holds the messages. Each keeps its
// document under its own name.
constexpr const char* kFamilies[] = {"topicMeta", "cursors", "partitionAssigns"};

// A stream's first tablet holds its topics' metadata, assignments and cursors, the second the
// messages, so that the two live in different containers and on different servers.
standin::Table MakeStream(Cluster& cluster, Words& words) {
  Node& node = TakeNewEntry(cluster.store, words, FTKvstore);
  TableAttr attr;
  attr.set_json(true);
  attr.set_istovrintable(true);
  TovrinTableAttr& settings = *attr.mutable_tovrinattr();
  settings.set_autocreatetopics(false);
  settings.set_defaultnumfeedspertopic(1);
  for (const auto& [key, value] : words.Settings()) {
    if (key == "auto-create") {
      settings.set_autocreatetopics(ToNumber<int>(value) != 0);
    } else if (key == "partitions") {
      const auto partitions = ToNumber<int32_t>(value);
      if (partitions < 0) throw std::invalid_argument("a topic has no partition or more");
      settings.set_defaultnumfeedspertopic(partitions);
    } else if (key == "client-compression") {
      attr.set_clientcompression(ToNumber<int>(value) != 0);
    } else {
      throw std::invalid_argument("a stream has no setting '" + key + "'");
    }
  }
  node.attr.set_subtype(FSTKvTable);
  node.attr.set_keytype(VarKey);
  tables::Table& table =
      cluster.tables.AddTable(node, attr, {std::string(1, kStringKeyType) + "p"});
  for (const char* name : kFamilies) {
    tables::Schema& schema = table.schema;
    tables::Family family = tables::NewFamily(name);
    family.set_jsonfamilypath(name);
    family.mutable_schfamily()->set_id(++schema.lastFamilyId);
    schema.families[schema.lastFamilyId] = std::move(family);
  }
  return {FidRow(node.fid)};
}

constexpr Command kCommands[] = {
    {"stream", "PATH [auto-create=0|1] [partitions=N] -> FID", MakeStream},
};

}  // namespace

std::span<const Command> StreamCommands() { return kCommands; }

}  // namespace vesk::fs::standin::streams
