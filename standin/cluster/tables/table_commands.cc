/*
 * Carries out the text commands that create, inspect, reshape and recreate tables. Each command
 * takes its words in order, finds its table or tablet, works directly on the cluster's store and
 * tables rather than through a server call, and returns rows of text. Bad input is reported by
 * throwing std::invalid_argument. Keys are escaped on the way out and unescaped on the way in, so
 * a printed key can be given back as a word.
 */
#include "standin/cluster/tables/table_commands.h"

#include <cctype>

#include "base/string_printf.h"

namespace vesk::fs::standin::tables {
namespace {

// "cf1:max-versions=3:ttl=60:in-memory=1:compression=2:path=a.b"
Family ParseFamily(std::string_view text, bool json) {
  // `colon` marks the end of the current piece, and npos means that it is the last. "cf1:ttl=60"
  // gives the name "cf1", then the setting "ttl=60", and the loop ends. A trailing colon leaves an
  // empty setting, which is refused as not KEY=VALUE.
  size_t colon = text.find(':');
  Family family = NewFamily(std::string(text.substr(0, colon)));
  SchemaFamily& settings = *family.mutable_schfamily();
  // In a JSON table the path defaults to the family's name; a path setting further on replaces it.
  if (json) family.set_jsonfamilypath(settings.name());
  while (colon != std::string_view::npos) {
    text.remove_prefix(colon + 1);
    colon = text.find(':');
    const std::string_view setting = text.substr(0, colon);
    const size_t equals = setting.find('=');
    if (equals == std::string_view::npos) {
      throw std::invalid_argument("'" + std::string(setting) + "' is not KEY=VALUE");
    }
    const std::string key(setting.substr(0, equals));
    const std::string_view value = setting.substr(equals + 1);
    if (key == "path") {
      family.set_jsonfamilypath(std::string(value));
    } else if (key == "max-versions") {
      settings.set_maxversions(ToNumber<int32_t>(value));
    } else if (key == "min-versions") {
      settings.set_minversions(ToNumber<int32_t>(value));
    } else if (key == "ttl") {
      settings.set_ttl(ToNumber<int64_t>(value));
    } else if (key == "in-memory") {
      settings.set_inmemory(ToNumber<int>(value) != 0);
    } else if (key == "compression") {
      settings.set_compression(static_cast<FileCompressionType>(ToNumber<int>(value)));
    } else {
      throw std::invalid_argument("a family has no setting '" + key + "'");
    }
  }
  if (settings.name().empty()) throw std::invalid_argument("a family needs a name");
  return family;
}

// The name is checked before an id is taken, so a refused duplicate leaves lastFamilyId as it was.
// Ids count upwards: after family 2 comes 3.
void AddFamily(Schema& schema, Family family) {
  if (schema.FindFamily(family.schfamily().name())) {
    throw std::invalid_argument("two families are named '" + family.schfamily().name() + "'");
  }
  family.mutable_schfamily()->set_id(++schema.lastFamilyId);
  schema.families[schema.lastFamilyId] = std::move(family);
}

// The file type alone is not enough, as a key-value store may have no table behind it.
Table& TableAt(Cluster& cluster, Words& words) {
  Node& node = TakeNodeOfType(cluster.store, words, FTKvstore);
  Table* table = cluster.tables.FindTable(node.fid);
  if (!table) throw std::invalid_argument("that key-value store is no table");
  return *table;
}

// The table's words must be taken before the key. With no word left the key is empty, which
// selects the tablet at the start of the key space.
Tablet& TabletAt(Cluster& cluster, Words& words) {
  Table& table = TableAt(cluster, words);
  return TableStore::TabletOf(table, UnescapedKey(words.empty() ? "" : words.Text()));
}

// The order of the columns is the one that the usage texts in kCommands promise: FID START END
// PREV-CID ROWS.
Row TabletRow(const Tablet& tablet) {
  Row row = FidRow(tablet.fid);
  row.insert(row.end(), {EscapedKey(tablet.start), EscapedKey(tablet.end),
                         std::to_string(tablet.prevCid), std::to_string(tablet.rows.count())});
  return row;
}

standin::Table MakeTable(Cluster& cluster, Words& words) {
  Node& node = TakeNewEntry(cluster.store, words, FTKvstore);
  node.attr.set_subtype(FSTKvTable);
  node.attr.set_keytype(VarKey);
  SetattrMsg changes;
  TableAttr attr;
  std::vector<std::string> families;
  std::vector<std::string> splitKeys;
  while (!words.empty()) {
    const std::string& word = words.Text();
    // Cut at the first '=' only, so "family=cf1:ttl=60" keeps "cf1:ttl=60" whole for ParseFamily.
    const size_t equals = word.find('=');
    if (equals == std::string::npos) throw std::invalid_argument("'" + word + "' is not KEY=VALUE");
    const std::string key = word.substr(0, equals);
    const std::string value = word.substr(equals + 1);
    if (key == "family") {
      families.push_back(value);
    } else if (key == "split") {
      splitKeys.push_back(UnescapedKey(value));
    } else if (key == "json") {
      attr.set_json(ToNumber<int>(value) != 0);
    } else if (key == "stream") {
      attr.set_istovrintable(ToNumber<int>(value) != 0);
    } else if (key == "bulk-load") {
      attr.set_bulkload(ToNumber<int>(value) != 0);
    } else if (key == "client-compression") {
      attr.set_clientcompression(ToNumber<int>(value) != 0);
    } else {
      // Any other key is taken for a file attribute, whose value has to be a number.
      AddSetting(key, ToNumber<uint64_t>(value), &changes);
    }
  }
  cluster.store.SetAttributes(node, changes);
  Table& table = cluster.tables.AddTable(node, attr, splitKeys);
  // Families wait as text until now because json=1 may come after them among the words, and
  // because their ids are counted in the schema that AddTable makes.
  for (const std::string& family : families) {
    AddFamily(table.schema, ParseFamily(family, attr.json()));
  }
  return {FidRow(node.fid)};
}

standin::Table ListTablets(Cluster& cluster, Words& words) {
  const Table& table = TableAt(cluster, words);
  standin::Table rows;
  for (const auto& [start, tablet] : table.tablets) rows.push_back(TabletRow(*tablet));
  return rows;
}

// The key serves twice: it finds the tablet that holds it and is the point where that tablet is
// cut.
standin::Table SplitTablet(Cluster& cluster, Words& words) {
  Table& table = TableAt(cluster, words);
  const std::string key = UnescapedKey(words.Text());
  return {TabletRow(cluster.tables.Split(TableStore::TabletOf(table, key), key))};
}

// The named tablet stays and takes in its neighbour, so its row is built after the merge to show
// the new range and count.
standin::Table MergeTablets(Cluster& cluster, Words& words) {
  Tablet& tablet = TabletAt(cluster, words);
  cluster.tables.MergeWithNext(tablet);
  return {TabletRow(tablet)};
}

standin::Table MoveTablet(Cluster& cluster, Words& words) {
  Tablet& tablet = TabletAt(cluster, words);
  const uint32_t cid = words.Number<uint32_t>();
  const Container* container = cluster.store.FindContainer(cid);
  // A snapshot's container is refused just like an unknown one.
  if (!container || container->snapshotId != 0) throw std::invalid_argument("no such container");
  return {TabletRow(cluster.tables.Move(tablet, cid))};
}

// Behind the back of every client: the old fids go stale, and the new table is empty.
standin::Table RecreateTable(Cluster& cluster, Words& words) {
  Store& store = cluster.store;
  const standin::Place place = Locate(store, words.Text(), false);
  Node* old = Find(store, place);
  if (!old || !old->Is(FTKvstore)) throw std::invalid_argument("no table is there");
  Table* table = cluster.tables.FindTable(old->fid);
  if (!table) throw std::invalid_argument("that key-value store is no table");
  // The attributes and schema are copied, not referenced, because the old table and its name are
  // removed before the new one is made.
  const AttrMsg attr = old->attr;
  const Schema schema = table->schema;
  std::vector<std::string> splitKeys;
  for (const auto& [start, tablet] : table->tablets) {
    // The first tablet's empty start is no split point. Tablets starting at "", "g" and "p" give
    // the splits "g" and "p", so the new table again has three.
    if (!start.empty()) splitKeys.push_back(start);
  }
  // The old table and its name have to go first, since the new entry takes the same name in the
  // same directory.
  cluster.tables.RemoveTable(old->fid);
  store.RemoveName(*place.directory, place.name);

  Node& node = store.NewEntry(*place.directory, place.name, FTKvstore);
  node.attr.set_subtype(FSTKvTable);
  node.attr.set_keytype(VarKey);
  node.attr.set_mode(attr.mode());
  node.attr.set_uid(attr.uid());
  node.attr.set_gid(attr.gid());
  node.attr.set_wiresecurityenabled(attr.wiresecurityenabled());
  Table& made = cluster.tables.AddTable(node, schema.attr, splitKeys);
  // Assigning the old schema would also bring back the old uuid, so the new table's own is saved
  // and restored around it. Families keep their ids, and lastFamilyId comes along, so a family
  // added later gets an id not yet in use.
  const std::string uuid = made.schema.uuid;
  made.schema = schema;
  made.schema.uuid = uuid;
  return {FidRow(node.fid)};
}

standin::Table ListRows(Cluster& cluster, Words& words) {
  const Table& table = TableAt(cluster, words);
  standin::Table rows;
  for (const auto& [start, tablet] : table.tablets) {
    tablet->rows.Describe(rows, table.schema.attr.json());
  }
  return rows;
}

standin::Table ListRowBytes(Cluster& cluster, Words& words) {
  const Table& table = TableAt(cluster, words);
  standin::Table rows;
  for (const auto& [start, tablet] : table.tablets) tablet->rows.DescribeBytes(rows);
  return rows;
}

// Without a second word the flag is set; 0 clears it. While it is set, ReachTable fails with ESRCH
// for tables in the container.
standin::Table SetWithoutMaster(Cluster& cluster, Words& words) {
  Container* container = cluster.store.FindContainer(words.Number<uint32_t>());
  if (!container) throw std::invalid_argument("no such container");
  container->withoutMaster = words.NumberOr(1) != 0;
  return {};
}

constexpr Command kCommands[] = {
    {"table",
     "PATH [ATTRIBUTE=NUMBER...] [json=1] [stream=1] [bulk-load=1] [client-compression=1] "
     "[split=KEY...] [family=NAME[:max-versions=N][:min-versions=N][:ttl=SECONDS][:in-memory=1]"
     "[:compression=N][:path=FIELD]...] -> FID",
     MakeTable},
    {"tablets", "TABLE -> FID START END PREV-CID ROWS", ListTablets},
    {"split-tablet", "TABLE KEY -> the new tablet's FID START END PREV-CID ROWS", SplitTablet},
    {"merge-tablets", "TABLE [KEY] -> the merged tablet's FID START END PREV-CID ROWS",
     MergeTablets},
    {"move-tablet", "TABLE KEY CID -> the moved tablet's FID START END PREV-CID ROWS", MoveTablet},
    {"recreate-table", "TABLE -> FID", RecreateTable},
    {"rows", "TABLE -> KEY CELL...", ListRows},
    {"row-bytes", "TABLE -> KEY FAMILY:HEX... (each part as stored, oldest first)", ListRowBytes},
    {"without-master", "CID [0|1]", SetWithoutMaster},
};

}  // namespace

std::span<const Command> TableCommands() { return kCommands; }

// Printable ASCII stays as it is, except the backslash; everything else, the space included,
// becomes \x and two hex digits. The key "a b" becomes a\x20b, which stays a single word.
std::string EscapedKey(std::string_view key) {
  std::string word;
  for (const char c : key) {
    // Where char is signed, a byte such as 0xff would be negative, and would compare and print
    // wrongly without the cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte < 0x7f && byte != '\\') {
      word += c;
    } else {
      word += StringPrintf("\\x%02x", byte);
    }
  }
  return word;
}

// Undoes EscapedKey: a\x20b becomes "a b" again. A backslash that does not begin a full \xHH is
// refused, not kept as text.
std::string UnescapedKey(std::string_view word) {
  std::string key;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\') {
      key += word[i];
      continue;
    }
    // The length is tested first so that the three characters after the backslash are there to
    // read. In ab\x4 the backslash is at 2, and 2 + 4 exceeds the size of 5, so it throws.
    if (i + 4 > word.size() || word[i + 1] != 'x' || !std::isxdigit(word[i + 2]) ||
        !std::isxdigit(word[i + 3])) {
      throw std::invalid_argument("'" + std::string(word) + "' has a bad escape");
    }
    key += static_cast<char>(std::stoi(std::string(word.substr(i + 2, 2)), nullptr, 16));
    // Together with the loop's own step this passes the four characters of the escape.
    i += 3;
  }
  return key;
}

}  // namespace vesk::fs::standin::tables
