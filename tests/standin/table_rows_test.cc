// The stand-in's table server on the wire: rows put, read and scanned by requests built here, with
// row bytes written out by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/program_id.h"
#include "cluster_fixture/cluster.h"
#include "dbserver.pb.h"
#include "rowformat/document.h"
#include "rowformat/family_split.h"
#include "rowformat/row_decoder.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_thr.h"
#include "security/cluster_options.h"
#include "security/security.h"
#include "server_call.h"
#include "standin/cluster/control_socket.h"
#include "support/child_process.h"
#include "support/row_bytes.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

using namespace std::string_literals;

// In the tables made here, id 1 is the family at the root and id 2 is `other`, or `addr` in a
// document table. Replies and the dumps of `rows` name families by these numbers, as in
// "1:c@1=high".
constexpr int32_t kFamily = 1;
constexpr int32_t kOtherFamily = 2;

// Deletes: of a column up to a time, of one version of it, and of a whole family up to a time.
std::string ColumnDelete(std::string_view column, int64_t time) {
  // The column comes first as a 2-byte length and its name, then the delete with an 8-byte time.
  // ColumnDelete("c", 20) is 84 01 00 63 81 and the time 20; the time is included, so versions 10
  // and 20 go and 30 stays.
  return "\x84" + Le(column.size(), 2) + std::string(column) + "\x81" + Le(time, 8);
}
std::string VersionDelete(std::string_view column, int64_t time) {
  // Differs from ColumnDelete in the token before the time alone: 0x94 takes the version at
  // exactly that time and leaves older ones readable.
  return "\x84" + Le(column.size(), 2) + std::string(column) + "\x94" + Le(time, 8);
}
// The same 0x81 as in ColumnDelete, but with no column named before it, which makes it cover the
// whole family.
std::string FamilyDelete(int64_t time) { return "\x81" + Le(time, 8); }

struct Tablet {
  Fid fid;
  std::string start;
  std::string end;  // Empty for the end of the table.
};

// A row as a reply gives it: family id and bytes.
using Families = std::map<int32_t, std::string>;

class TableRowsTest : public testing::Test {
 protected:
  // The control socket is found under the cluster's home and name, so `cluster_` must be built
  // first. That follows from the order in which the members are declared, not from this list.
  explicit TableRowsTest(const ClusterOptions& options = {.secure = false})
      : cluster_(options),
        control_(standin::ControlSocket::Connect(
            standin::StateDirectory(cluster_.home().path(), cluster_.name()))) {
    EXPECT_GE(RpcThr::Initialize(0), 0);
  }

  standin::Table Tell(const standin::Row& command) { return control_.Ask(command); }

  // ---- Tables, as the commands of the stand-in make and cut them. ----

  // Families 1 and 2 keep three versions, unless `settings` name others.
  void MakeTable(const std::string& path, const std::vector<std::string>& splitKeys = {},
                 const std::vector<std::string>& settings = {}) {
    standin::Row command = {"table", path};
    command.insert(command.end(), settings.begin(), settings.end());
    // A prefix test on the first setting alone, so a caller with families of its own must name one
    // first. {"bulk-load=1"} still gets the two usual families, while {"family=addr:path=addr",
    // "json=1"} gets neither.
    if (settings.empty() || settings.front().rfind("family=", 0) != 0) {
      command.insert(command.end(),
                     {"family=default:path=:max-versions=3", "family=other:max-versions=3"});
    }
    // Each split key starts a new tablet, so two keys make three tablets.
    for (const std::string& key : splitKeys) command.push_back("split=" + key);
    Tell(command);
    // TabletFor, PutAll, Get and Scan work on the table made last. A test with two tables must
    // take the Fid of the first before it makes the second.
    path_ = path;
  }

  std::vector<Tablet> Tablets() {
    std::vector<Tablet> tablets;
    for (const standin::Row& row : Tell({"tablets", path_})) {
      tablets.push_back({{static_cast<uint32_t>(std::stoul(row.at(0))),
                          static_cast<uint32_t>(std::stoul(row.at(1))),
                          static_cast<uint32_t>(std::stoul(row.at(2)))},
                         row.at(3),
                         row.at(4)});
    }
    return tablets;
  }

  // The start belongs to the tablet and the end does not: with a split at "m", the key "m" is in
  // the second tablet. The empty key finds the first tablet, so a scan can start from "".
  // std::string compares bytes as unsigned, which is the order the server is expected to keep.
  Tablet TabletFor(const std::string& key) {
    for (const Tablet& tablet : Tablets()) {
      if (key >= tablet.start && (tablet.end.empty() || key < tablet.end)) return tablet;
    }
    throw std::runtime_error("no tablet holds " + key);
  }

  // ---- Calls. ----

  template <typename Request, typename Response>
  int Call(const Fid& tablet, Procedure procedure, Request request, Response* response,
           std::string_view data = {}, std::string* replyData = nullptr) {
    // The request is passed by value, so the tablet and the defaults below go into a copy. A
    // caller can send the same request again, or to another tablet.
    SetFidOf(tablet, request.mutable_tablet());
    // The schema version and the credentials are filled in just where the caller left them out, so
    // a test can set its own.
    if (!request.has_schemaversion()) request.set_schemaversion(1);
    if (!request.has_creds()) {
      request.mutable_creds()->set_uid(0);
      request.mutable_creds()->add_gids(0);
    }
    // The call goes to the master of the tablet's container. The result is the status of the call
    // as a whole; statuses of single rows are in the response and must be checked apart from it.
    return CallServer(cluster_, cluster_.MasterOf(tablet.cid), procedure, request, response, data,
                      replyData);
  }

  static void SetFidOf(const Fid& fid, FidMsg* message) {
    message->set_cid(fid.cid);
    message->set_cinum(fid.cinum);
    message->set_uniq(fid.uniq);
  }

  int Put(const Fid& tablet, const std::vector<PutRow>& rows, PutResponse* response) {
    PutRequest request;
    // AddRows describes the rows in the request and returns their bytes, which travel beside the
    // message as the call's data. The two must be sent together.
    const std::string data = AddRows(rows, &request);
    return Call(tablet, Procedure(ProgramId::DBServer, PutProc), request, response, data);
  }

  // Puts rows each to the tablet that holds it, and expects every one to be taken.
  void PutAll(const std::vector<PutRow>& rows) {
    // Grouped by start key, which no two tablets of a table share. Rows of one tablet keep the
    // order in which the caller gave them and go out in one put.
    std::map<std::string, std::pair<Fid, std::vector<PutRow>>> byTablet;
    for (const PutRow& row : rows) {
      const Tablet tablet = TabletFor(row.key);
      auto& [fid, batch] = byTablet[tablet.start];
      fid = tablet.fid;
      batch.push_back(row);
    }
    for (const auto& [start, batch] : byTablet) {
      PutResponse response;
      // A failure here leaves PutAll and not the test that called it, which runs on with the
      // remaining batches not sent.
      ASSERT_EQ(Put(batch.first, batch.second, &response), 0);
      EXPECT_THAT(response.row_status(), testing::Each(0));
    }
  }

  // What a get returns of one row; none when it has no values.
  std::optional<Families> Get(const std::string& key, const RowConstraint& constraint = {}) {
    GetRequest request;
    GetRequest_Row* row = request.add_keys();
    row->set_key(key);
    *row->mutable_constraint() = constraint;
    GetResponse response;
    std::string data;
    EXPECT_EQ(Call(TabletFor(key).fid, Procedure(ProgramId::DBServer, GetProc), request, &response,
                   {}, &data),
              0);
    EXPECT_EQ(response.rows_size(), 1);
    EXPECT_EQ(response.rows(0).row_status(), 0);
    // A key with no values is still answered with status 0, so absence shows in the count of
    // values and not in the status.
    if (response.rows(0).values_size() == 0) return std::nullopt;
    Families families;
    // The reply gives one offset for the row and a length for each value, and the values lie one
    // after another. Values of 16 and 15 bytes at offset 0 are read from 0 and from 16.
    size_t offset = response.rows(0).offset();
    for (const FamilyValueIndex& value : response.rows(0).values()) {
      families[value.id()] = data.substr(offset, value.length());
      offset += value.length();
    }
    // With one key asked for, its values must use up the data; bytes left over would mean that
    // lengths and data disagree.
    EXPECT_EQ(offset, data.size());
    return families;
  }

  // The rows of a scan joined over its pages. `pages` counts calls, so a page without rows counts
  // too.
  struct Scanned {
    std::vector<std::pair<std::string, Families>> rows;
    int pages = 0;
  };

  // Scans [start, end) page by page as a scanner does, going where each nextKey leads.
  Scanned Scan(std::string start, const std::string& end, uint32_t bufSz,
               const RowConstraint& constraint = {}) {
    Scanned scanned;
    for (;;) {
      ScanRequest request;
      request.set_startkey(start);
      request.set_endkey(end);
      request.set_bufsz(bufSz);
      *request.mutable_constraint() = constraint;
      ScanResponse response;
      std::string data;
      // The tablet is looked up again for each page, because a next key may be the start of the
      // following tablet.
      EXPECT_EQ(Call(TabletFor(start).fid, Procedure(ProgramId::DBServer, ScanProc), request,
                     &response, {}, &data),
                0);
      ++scanned.pages;
      // The page size may be exceeded just by a page of a single row, since a row that is too
      // large has to travel somehow.
      EXPECT_TRUE(response.rows_size() <= 1 || data.size() <= bufSz);
      // A scan's rows carry no offsets, unlike those of a get. Each row is its key followed by its
      // values, so the place of a row is known only by adding up the lengths before it.
      size_t offset = 0;
      for (const ScanRow& row : response.rows()) {
        // These names refer into the element just added, and the next emplace_back may move it.
        // They are therefore used within this turn of the loop alone.
        auto& [key, families] =
            scanned.rows.emplace_back(data.substr(offset, row.keylength()), Families());
        offset += row.keylength();
        for (const FamilyValueIndex& value : row.values()) {
          families[value.id()] = data.substr(offset, value.length());
          offset += value.length();
        }
      }
      EXPECT_EQ(offset, data.size());
      // The scan ends when the next key is absent, not when a page is empty: an empty tablet
      // answers no rows and still leads on.
      if (!response.has_nextkey()) return scanned;
      // Each next key must lie beyond the start of its page. That progress is what brings the loop
      // to an end.
      EXPECT_GT(response.nextkey(), start);
      start = response.nextkey();
    }
  }

  // Declared before `control_`, whose construction uses it, and so destroyed after it.
  Cluster cluster_;
  standin::ControlSocket control_;
  std::string path_;
};

TEST(TableRowFormat, HandWrittenBytesAreThoseOfTheFormat) {
  // Three bytes are read as one word, least significant first, with zero for the missing fourth:
  // 61 62 63 gives 0x00636261.
  EXPECT_EQ(CheckWord("abc"), 0x00636261u);
  // The value agrees with xoring words of four bytes: "abcd" is 0x64636261, the remaining "e" is
  // 0x65, and 0x61 ^ 0x65 is 0x04 in the lowest byte.
  EXPECT_EQ(CheckWord("abcde"), 0x64636204u);
  // A cell is the column, the token 0x90, an 8-byte time, and the length and bytes of the value.
  // The literal is cut before "c" because a hex escape takes in every hex digit that follows, so
  // "\x00c" would be one character. The suffix keeps the zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(Cell("c", 5, "v1"),
            "\x84\x01\x00"
            "c\x90\x05\0\0\0\0\0\0\0\x02v1"s);
}

TEST_F(TableRowsTest, RowsPutOverThreeTabletsAreScannedOnceInKeyOrder) {
  MakeTable("/t", {"k0333", "k0666"});
  ASSERT_EQ(Tablets().size(), 3u);
  std::vector<PutRow> rows;
  // Put from the last key to the first, so that key order in the scan cannot come from the order
  // of arrival.
  for (int i = 999; i >= 0; --i) {
    char key[8];
    std::snprintf(key, sizeof(key), "k%04d", i);
    // Values run from 0 to 49 bytes, so that rows differ in size and wrong lengths would show. The
    // empty value is among them.
    rows.push_back({key, {{kFamily, Cell("c", 7, std::string(i % 50, 'x'))}}});
  }
  PutAll(rows);

  // The small page holds a few rows, which are 19 to 68 bytes each with their keys; the large one
  // has room for the whole table.
  for (const uint32_t bufSz : {300u, 1u << 20}) {
    SCOPED_TRACE(bufSz);
    const Scanned scanned = Scan("", "", bufSz);
    ASSERT_EQ(scanned.rows.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
      char key[8];
      std::snprintf(key, sizeof(key), "k%04d", i);
      EXPECT_EQ(scanned.rows[i].first, key);
      EXPECT_EQ(scanned.rows[i].second,
                (Families{{kFamily, Cell("c", 7, std::string(i % 50, 'x'))}}));
    }
    // A large page holds a whole tablet, so each tablet ends one page.
    if (bufSz > 300) {
      EXPECT_EQ(scanned.pages, 3);
    } else {
      // The rows come to about 43,500 bytes, which needs at least 145 pages of 300 bytes. The
      // bound is left far below that.
      EXPECT_GT(scanned.pages, 50);
    }
  }
  // The range begins and ends inside tablets and touches all three: 33 rows from k0300, 333 from
  // k0333 and 34 from k0666 up to k0699, which makes 400.
  const Scanned part = Scan("k0300", "k0700", 1 << 20);
  ASSERT_EQ(part.rows.size(), 400u);
  EXPECT_EQ(part.rows.front().first, "k0300");
  EXPECT_EQ(part.rows.back().first, "k0699");
  EXPECT_EQ(part.pages, 3);
}

TEST_F(TableRowsTest, EmptyTabletsAnswerEmptyPagesThatLeadOn) {
  MakeTable("/t", {"b", "c"});
  PutAll({{"a", {{kFamily, Cell("c", 1, "x")}}}, {"c", {{kFamily, Cell("c", 1, "y")}}}});
  // The tablet from "b" to "c" holds nothing. Its page has no rows but must name "c" as the next
  // key, or the row there would be missed.
  const Scanned scanned = Scan("", "", 1 << 16);
  ASSERT_EQ(scanned.rows.size(), 2u);
  EXPECT_EQ(scanned.rows[1].first, "c");
  EXPECT_EQ(scanned.pages, 3);
}

TEST_F(TableRowsTest, EachPageSaysWhereTheScanGoesOn) {
  MakeTable("/t", {"m"});
  PutAll({{"a", {{kFamily, Cell("c", 1, "x")}}},
          {"b", {{kFamily, Cell("c", 1, "x")}}},
          {"c", {{kFamily, Cell("c", 1, "x")}}},
          {"m", {{kFamily, Cell("c", 1, "x")}}},
          {"n", {{kFamily, Cell("c", 1, "x")}}}});
  // One call and what it must answer. A `maxRows` of 0 leaves the limit out of the request, and a
  // `nextKey` of none means that the scan is over.
  struct Case {
    std::string start;
    std::string end;
    int64_t maxRows;
    std::vector<std::string> keys;
    std::optional<std::string> nextKey;
  };
  const Case cases[] = {
      {"", "", 2, {"a", "b"}, "c"},         // The first row left out.
      {"c", "", 0, {"c"}, "m"},             // The tablet's end, where the next one starts.
      {"a", "n", 0, {"a", "b", "c"}, "m"},  // The range goes on beyond the tablet.
      {"", "m", 0, {"a", "b", "c"}, {}},    // The range ends with the tablet.
      {"", "b", 0, {"a"}, {}},              // The range ends within the tablet.
      {"m", "", 0, {"m", "n"}, {}},         // The last tablet.
      {"m", "", 2, {"m", "n"}, {}},         // A full page that holds the rest.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + ".." + c.end);
    ScanRequest request;
    request.set_startkey(c.start);
    request.set_endkey(c.end);
    request.set_bufsz(1 << 16);
    if (c.maxRows > 0) request.set_maxrows(c.maxRows);
    ScanResponse response;
    std::string data;
    // A single call instead of Scan, which would follow the next key and hide what this page said.
    ASSERT_EQ(Call(TabletFor(c.start).fid, Procedure(ProgramId::DBServer, ScanProc), request,
                   &response, {}, &data),
              0);
    std::vector<std::string> keys;
    size_t offset = 0;
    for (const ScanRow& row : response.rows()) {
      keys.push_back(data.substr(offset, row.keylength()));
      offset += row.keylength();
      for (const FamilyValueIndex& value : row.values()) offset += value.length();
    }
    EXPECT_EQ(keys, c.keys);
    // Compares whether the key is present as well as its value, since an absent next key would
    // read as an empty string.
    EXPECT_EQ(response.has_nextkey() ? std::optional(response.nextkey()) : std::nullopt, c.nextKey);
  }
}

TEST_F(TableRowsTest, ARowLargerThanThePageTravelsAlone) {
  MakeTable("/t");
  PutAll({{"a", {{kFamily, Cell("c", 1, "x")}}},
          {"b", {{kFamily, Cell("c", 1, std::string(200, 'y'))}}},
          {"c", {{kFamily, Cell("c", 1, "x")}}},
          {"d", {{kFamily, Cell("c", 1, "x")}}}});
  // The table has one tablet, so the same Fid serves for each page.
  const Fid tablet = TabletFor("").fid;
  std::vector<std::pair<size_t, std::string>> pages;
  std::string start;
  // Three pages are expected. The bound of five ends the test even if the server kept naming a
  // next key.
  for (int page = 0; page < 5; ++page) {
    ScanRequest request;
    request.set_startkey(start);
    request.set_bufsz(100);
    ScanResponse response;
    ASSERT_EQ(Call(tablet, Procedure(ProgramId::DBServer, ScanProc), request, &response), 0);
    // An absent next key reads as "", which is what the last pair below expects. Row "a" travels
    // alone because "b" with its 200-byte value does not fit within 100 bytes; "c" and "d" share
    // the third page.
    pages.emplace_back(response.rows_size(), response.nextkey());
    if (!response.has_nextkey()) break;
    start = response.nextkey();
  }
  // The page that the large row fills ends with it.
  EXPECT_THAT(pages, testing::ElementsAre(testing::Pair(1, "b"), testing::Pair(1, "c"),
                                          testing::Pair(2, "")));
}

TEST_F(TableRowsTest, ATableBeingBulkLoadedRefusesRowCalls) {
  MakeTable("/t", {}, {"bulk-load=1"});
  const Fid tablet = TabletFor("a").fid;
  PutResponse put;
  // The call itself fails, so there are no row statuses to look at.
  EXPECT_EQ(Put(tablet, {{"a", {{kFamily, Cell("c", 1, "x")}}}}, &put), EOPNOTSUPP);
  // Looked up through the control socket, because gets and scans of this table are refused as
  // well.
  EXPECT_THAT(Tell({"rows", "/t"}), testing::IsEmpty());
  GetRequest get;
  get.add_keys()->set_key("a");
  GetResponse got;
  EXPECT_EQ(Call(tablet, Procedure(ProgramId::DBServer, GetProc), get, &got), EOPNOTSUPP);
  ScanRequest scan;
  scan.set_bufsz(1 << 16);
  ScanResponse scanned;
  EXPECT_EQ(Call(tablet, Procedure(ProgramId::DBServer, ScanProc), scan, &scanned), EOPNOTSUPP);
}

TEST_F(TableRowsTest, KeysCompareAsUnsignedBytes) {
  MakeTable("/t");
  // 0xff and 0x7f lie on both sides of the sign bit: compared as signed char, "\xff" would come
  // before "\x01".
  PutAll({{"\xff"s, {{kFamily, Cell("c", 1, "high")}}},
          {"\x01"s, {{kFamily, Cell("c", 1, "low")}}},
          {"\x7f"s, {{kFamily, Cell("c", 1, "mid")}}}});
  const Scanned scanned = Scan("", "", 1 << 16);
  ASSERT_EQ(scanned.rows.size(), 3u);
  EXPECT_EQ(scanned.rows[0].first, "\x01"s);
  EXPECT_EQ(scanned.rows[2].first, "\xff"s);
  EXPECT_THAT(Tell({"rows", "/t"}), testing::Contains(testing::ElementsAre("\\xff", "1:c@1=high")));
  // A program that asks sees each byte written once, as it would write it in a command.
  ChildProcess tell({BuildPath("bin/standin-cluster"), "--home", cluster_.home().path(), "--name",
                     cluster_.name(), "--tell", "rows", "/t"});
  // One line for each row in key order, with a tab between the key and its cell.
  EXPECT_EQ(tell.ReadAll(), "\\x01\t1:c@1=low\n\\x7f\t1:c@1=mid\n\\xff\t1:c@1=high\n");
  EXPECT_EQ(tell.Wait(), 0);
}

TEST_F(TableRowsTest, ABadRowIsRefusedAndNotStored) {
  MakeTable("/t", {"m"});
  const Tablet first = TabletFor("a");
  const std::string good = Cell("c", 1, "v");
  // `spoil` changes one field of a request that was sound, so a refusal can be put down to that
  // field.
  struct Case {
    const char* what;
    void (*spoil)(CompressedRow&);
    std::string key;
    int status;
  };
  const Case cases[] = {
      {"sound", [](CompressedRow&) {}, "a1", 0},
      {"outside the tablet", [](CompressedRow&) {}, "z1", ERANGE},
      {"wrong check word", [](CompressedRow& row) { row.set_crc(row.crc() ^ 1); }, "a2", EINVAL},
      {"key too long", [](CompressedRow& row) { row.set_compressedkeylength(200); }, "a3", EINVAL},
      {"family too long", [](CompressedRow& row) { row.mutable_families(0)->set_length(100); },
       "a4", EINVAL},
      {"unknown family", [](CompressedRow& row) { row.mutable_families(0)->set_id(9); }, "a5",
       EINVAL},
      {"longer than the data",
       [](CompressedRow& row) { row.set_payloadlength(row.payloadlength() + 1); }, "a7", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutRequest request;
    const std::string data = AddRows({{c.key, {{kFamily, good}}}}, &request);
    c.spoil(*request.mutable_compressedrows(0));
    PutResponse response;
    // A bad row does not fail the call: the call returns 0 and the refusal is in the status of the
    // row.
    ASSERT_EQ(Call(first.fid, Procedure(ProgramId::DBServer, PutProc), request, &response, data),
              0);
    EXPECT_THAT(response.row_status(), testing::ElementsAre(c.status));
  }
  // A family whose bytes are no row: an unknown token.
  PutRequest request;
  // The fields that AddRows wrote are left alone here, and it is the 0x85 after the column name
  // that makes the row unreadable.
  const std::string data = AddRows({{"a6",
                                     {{kFamily,
                                       "\x84\x01\x00"
                                       "c\x85"s}}}},
                                   &request);
  PutResponse response;
  ASSERT_EQ(Call(first.fid, Procedure(ProgramId::DBServer, PutProc), request, &response, data), 0);
  EXPECT_THAT(response.row_status(), testing::ElementsAre(EINVAL));
  // Data beyond the last row spoils the whole put, before any of its rows is stored.
  PutRequest extra;
  // Both rows are sound in themselves, so their absence from the scan below shows that the one
  // byte too many stopped the put before it stored anything.
  const std::string rows = AddRows({{"a8", {{kFamily, good}}}, {"a9", {{kFamily, good}}}}, &extra);
  EXPECT_EQ(Call(first.fid, Procedure(ProgramId::DBServer, PutProc), extra, &response, rows + "x"),
            EINVAL);

  const Scanned scanned = Scan("", "", 1 << 16);
  // Of the keys tried above, "a1" alone was sent unspoilt to its own tablet.
  ASSERT_EQ(scanned.rows.size(), 1u);
  EXPECT_EQ(scanned.rows[0].first, "a1");
}

TEST_F(TableRowsTest, RowsFollowTheirTabletThroughASplitAndAMerge) {
  MakeTable("/t");
  // Kept over the split, to ask the tablet for keys that it has given up.
  const Fid old = TabletFor("a").fid;
  PutAll({{"a", {{kFamily, Cell("c", 1, "a")}}}, {"q", {{kFamily, Cell("c", 1, "q")}}}});
  Tell({"split-tablet", "/t", "m"});
  ASSERT_EQ(Tablets().size(), 2u);
  const Fid fresh = TabletFor("q").fid;
  ASSERT_NE(fresh.cinum, old.cinum);

  GetRequest request;
  request.add_keys()->set_key("q");
  GetResponse response;
  std::string data;
  // The call succeeds because the old tablet still exists; the key it no longer holds gets ERANGE
  // as its row status.
  ASSERT_EQ(Call(old, Procedure(ProgramId::DBServer, GetProc), request, &response, {}, &data), 0);
  EXPECT_EQ(response.rows(0).row_status(), ERANGE);
  PutResponse put;
  ASSERT_EQ(Put(old, {{"r", {{kFamily, Cell("c", 1, "r")}}}}, &put), 0);
  EXPECT_THAT(put.row_status(), testing::ElementsAre(ERANGE));
  // Get looks the tablet up again and so reaches the new one, where the row stored before the
  // split must have gone.
  EXPECT_EQ(Get("q"), (Families{{kFamily, Cell("c", 1, "q")}}));
  EXPECT_EQ(Get("a"), (Families{{kFamily, Cell("c", 1, "a")}}));

  Tell({"merge-tablets", "/t"});
  // The same request to the same Fid now finds "q", since the merge gave the old tablet its range
  // back.
  ASSERT_EQ(Call(old, Procedure(ProgramId::DBServer, GetProc), request, &response, {}, &data), 0);
  EXPECT_EQ(response.rows(0).row_status(), 0);
  EXPECT_EQ(data, Cell("c", 1, "q"));
  // "a" and "q"; the put of "r" was refused and must not appear after the merge.
  EXPECT_EQ(Scan("", "", 1 << 16).rows.size(), 2u);
}

TEST_F(TableRowsTest, AGetAnswersEachKeyInOrder) {
  MakeTable("/t", {"m"});
  PutAll({{"a", {{kFamily, Cell("c", 1, "x")}, {kOtherFamily, Cell("d", 2, "yy")}}},
          {"c", {{kOtherFamily, Cell("d", 3, "z")}}}});
  GetRequest request;
  // Out of order on purpose, with "b" never stored and "z" in the other tablet. The answers must
  // come in the order of the request.
  for (const char* key : {"c", "b", "z", "a"}) request.add_keys()->set_key(key);
  GetResponse response;
  std::string data;
  ASSERT_EQ(Call(TabletFor("a").fid, Procedure(ProgramId::DBServer, GetProc), request, &response,
                 {}, &data),
            0);
  ASSERT_EQ(response.rows_size(), 4);
  EXPECT_EQ(response.rows(0).row_status(), 0);
  EXPECT_EQ(response.rows(1).row_status(), 0);
  // A missing row in the tablet's range is status 0 without values; a key out of range is ERANGE.
  EXPECT_EQ(response.rows(1).values_size(), 0);
  EXPECT_EQ(response.rows(2).row_status(), ERANGE);
  EXPECT_EQ(response.rows(3).row_status(), 0);
  ASSERT_EQ(response.rows(3).values_size(), 2);
  EXPECT_EQ(response.rows(3).values(0).id(), kFamily);
  // Offsets count from the start of the whole data. "c" was asked for first, so its 15 bytes come
  // first and the values of "a" begin after them.
  EXPECT_EQ(data.substr(response.rows(0).offset(), response.rows(0).values(0).length()),
            Cell("d", 3, "z"));
  // Taken to the end of the data, so this also shows that nothing follows the two families of the
  // last row.
  EXPECT_EQ(data.substr(response.rows(3).offset()), Cell("c", 1, "x") + Cell("d", 2, "yy"));
}

TEST_F(TableRowsTest, VersionsAndDeletesGiveWhatTheStoredRowsHold) {
  MakeTable("/t");
  for (const int64_t time : {10, 20, 30}) {
    PutAll({{"r", {{kFamily, Cell("c", time, "v" + std::to_string(time))}}}});
  }
  PutAll({{"r", {{kFamily, Cell("e", 15, "e")}, {kOtherFamily, Cell("o", 15, "o")}}}});
  // A constraint on column "c" of the first family. The minimum time is included and the maximum
  // is not: 15 to 30 yields version 20 alone, while from 20 on yields 30 and 20.
  const auto latest = [](std::optional<int64_t> min, std::optional<int64_t> max, int versions) {
    RowConstraint constraint;
    if (min) constraint.set_mintimestamp(*min);
    if (max) constraint.set_maxtimestamp(*max);
    constraint.set_maxversions(versions);
    Qualifier* family = constraint.add_qualifiers();
    family->set_family(kFamily);
    family->add_qualifiers("c");
    return constraint;
  };
  const struct {
    const char* what;
    RowConstraint constraint;
    std::optional<std::string> family;
  } reads[] = {
      {"latest", latest({}, {}, 1), Cell("c", 30, "v30")},
      {"all", latest({}, {}, 5), Column("c", {{30, "v30"}, {20, "v20"}, {10, "v10"}})},
      {"from 15 before 30", latest(15, 30, 5), Cell("c", 20, "v20")},
      {"from 20 on", latest(20, {}, 5), Column("c", {{30, "v30"}, {20, "v20"}})},
      {"before 10", latest({}, 10, 5), std::nullopt},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.what);
    const std::optional<Families> row = Get("r", read.constraint);
    if (!read.family) {
      EXPECT_EQ(row, std::nullopt);
    } else {
      EXPECT_EQ(row, (Families{{kFamily, *read.family}}));
    }
  }

  // Names no family or column, so it reads the whole row, with room for more versions than the
  // table's three.
  RowConstraint all;
  all.set_maxversions(5);
  PutAll({{"r", {{kFamily, ColumnDelete("c", 20)}}}});
  // Within a family the token 0x84 stands once, before the first column; later columns start with
  // their length. Hence the first byte of the second cell is cut off.
  EXPECT_EQ(Get("r", all), (Families{{kFamily, Cell("c", 30, "v30") + Cell("e", 15, "e").substr(1)},
                                     {kOtherFamily, Cell("o", 15, "o")}}));
  PutAll({{"r", {{kFamily, VersionDelete("c", 30)}}}});
  // The delete took the last version of "c", so the column is gone altogether and "e" comes first,
  // with its 0x84.
  EXPECT_EQ(Get("r", all),
            (Families{{kFamily, Cell("e", 15, "e")}, {kOtherFamily, Cell("o", 15, "o")}}));
  PutAll({{"r", {{kFamily, FamilyDelete(40)}}}});
  // "e" at 15 is older than 40 and is hidden; the other family is not touched by a family delete.
  EXPECT_EQ(Get("r", all), (Families{{kOtherFamily, Cell("o", 15, "o")}}));
  // The time of a row delete is included in it: at 14 the cell of time 15 remains, and at 15 it
  // goes.
  PutAll({{"r", {}, /*isDelete=*/true, /*timestamp=*/14}});
  EXPECT_EQ(Get("r", all), (Families{{kOtherFamily, Cell("o", 15, "o")}}));
  PutAll({{"r", {}, /*isDelete=*/true, /*timestamp=*/15}});
  EXPECT_EQ(Get("r", all), std::nullopt);
  // A delete hides what was written before it, however new, and nothing written after it.
  PutAll({{"r", {{kOtherFamily, Cell("o", 12, "old")}}}, {"s", {{kFamily, Cell("c", 1, "s")}}}});
  // Time 12 lies under the row delete at 15, but the cell was put after that delete, so it is
  // read.
  EXPECT_EQ(Get("r", all), (Families{{kOtherFamily, Cell("o", 12, "old")}}));
  PutAll({{"r", {{kOtherFamily, Cell("o", 16, "new")}}}});
  // Versions are given newest first by their times.
  EXPECT_EQ(Get("r", all), (Families{{kOtherFamily, Column("o", {{16, "new"}, {12, "old"}})}}));
  EXPECT_EQ(Scan("", "", 1 << 16).rows.size(), 2u);
}

TEST_F(TableRowsTest, ManyPutsOfOneRowKeepEveryVersion) {
  MakeTable("/t", {}, {"family=default:max-versions=100"});
  for (int time = 1; time <= 40; ++time) {
    PutAll({{"r", {{kFamily, Cell("c", time, std::to_string(time))}}}});
    // Hides versions 1 to 5, which were written before it. Thirty more puts follow, and the delete
    // must still hold after them.
    if (time == 10) PutAll({{"r", {}, /*isDelete=*/true, /*timestamp=*/5}});
  }
  // A delete of one version takes away the newest, 40, and leaves the others.
  PutAll({{"r", {{kFamily, VersionDelete("c", 40)}}}});
  RowConstraint all;
  all.set_maxversions(100);
  const std::optional<Families> row = Get("r", all);
  ASSERT_TRUE(row);
  std::vector<std::pair<int64_t, std::string>> versions;
  // What remains is 39 down to 6, 34 versions, newest first.
  for (int time = 39; time > 5; --time) versions.emplace_back(time, std::to_string(time));
  EXPECT_EQ(row->at(kFamily), Column("c", versions));
}

// The text at a path of a family's document, or none.
std::optional<std::string> TextAt(std::string_view bytes, std::string_view path) {
  Arena arena;
  Document* document = nullptr;
  EXPECT_EQ(
      RowColDecoder::DecodeJsonDocFromBuffer(&arena, bytes, true, nullptr, nullptr, &document), 0);
  const StringValue* text = document ? document->getString(path) : nullptr;
  // The text is copied into a string because the document lives in the arena, which ends with this
  // function.
  return text ? std::optional<std::string>(text->view()) : std::nullopt;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Row "r" of a document table whose "addr" has a family of its own, as a client puts a document
// with these fields.
PutRow AddressRow(const Fields& fields) {
  Arena arena;
  FamilyPaths paths{8, IntHash, eqint};
  // The empty path is the root, which takes the fields that no other family claims; "addr" takes
  // what lies below that path.
  paths.Insert(kFamily, "");
  paths.Insert(kOtherFamily, "addr");
  const uint32_t ids[] = {kFamily, kOtherFamily};
  Document* document = Document::Alloc(&arena, /*isRoot=*/true, /*isArray=*/false);
  for (const auto& [path, text] : fields) document->set(path, StringRef(text));
  const std::optional<std::span<SerFamInfo>> shares =
      getPerFamilySerBuffers(&arena, document, paths, ids);
  EXPECT_TRUE(shares);
  PutRow row = {"r"};
  // If the split into shares failed, the check above reports it and the loop runs over nothing,
  // which gives a row without families.
  for (const SerFamInfo& share : shares.value_or(std::span<SerFamInfo>{})) {
    // A family without a share is left out of the put, so the server keeps what that family held.
    // The bytes are copied, since they must outlive the arena.
    if (!share.serBuf.empty()) row.families.emplace_back(share.famId, std::string(share.serBuf));
  }
  return row;
}

TEST_F(TableRowsTest, ADocumentTableMergesEachFamilysShareAndProjectsWithinIt) {
  MakeTable("/t", {}, {"family=addr:path=addr", "json=1"});
  const auto put = [&](const Fields& fields) { PutAll({AddressRow(fields)}); };
  // Fields for both families, so that the next put, which has just `addr.zip`, can show what each
  // family keeps.
  put({{"name", "ann"}, {"nick", "a"}, {"addr.city", "oslo"}, {"addr.zip", "0150"}});
  put({{"addr.zip", "0151"}});

  const std::optional<Families> whole = Get("r");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 2u);
  // The second put has no share of the root's family, which keeps the first; its share of the
  // other family replaces what that family held.
  EXPECT_EQ(TextAt(whole->at(kFamily), "name"), "ann");
  EXPECT_EQ(TextAt(whole->at(kFamily), "addr.city"), std::nullopt);
  // Inside its own family the content of "addr" is found under "v". The city is gone because the
  // newer share replaces the older one whole, and fields are not merged one by one.
  EXPECT_EQ(TextAt(whole->at(kOtherFamily), "v.city"), std::nullopt);
  EXPECT_EQ(TextAt(whole->at(kOtherFamily), "v.zip"), "0151");

  RowConstraint projected;
  for (const auto& [family, path] : {std::pair{kFamily, "name"}, {kOtherFamily, "v.zip"}}) {
    Qualifier* qualifier = projected.add_qualifiers();
    qualifier->set_family(family);
    qualifier->add_qualifiers(path);
  }
  const std::optional<Families> some = Get("r", projected);
  ASSERT_TRUE(some);
  EXPECT_EQ(TextAt(some->at(kFamily), "name"), "ann");
  // "nick" is stored beside "name" in the same family, so the projection must choose within the
  // document and not just by family.
  EXPECT_EQ(TextAt(some->at(kFamily), "nick"), std::nullopt);
  EXPECT_EQ(TextAt(some->at(kOtherFamily), "v.zip"), "0151");
  EXPECT_EQ(TextAt(some->at(kOtherFamily), "v.city"), std::nullopt);

  // The dump gives the stored parts and not the merged row: "oslo" is still there although a read
  // no longer returns it.
  EXPECT_THAT(Tell({"rows", "/t"}), testing::ElementsAre(testing::ElementsAre(
                                        "r", testing::HasSubstr("ann"), testing::HasSubstr("oslo"),
                                        testing::HasSubstr("0151"))));
  PutAll({{"r", {}, /*isDelete=*/true}});
  // A row delete put without a time hides both families.
  EXPECT_EQ(Get("r"), std::nullopt);
}

// A document row written many times is merged as a server compacts it, and reads as it did: the
// newest share of each family, whatever came before, and an older put still merges under it.
TEST_F(TableRowsTest, ADocumentRowWrittenManyTimesKeepsFewPartsAndReadsTheSame) {
  MakeTable("/t", {}, {"family=addr:path=addr", "json=1"});
  const auto put = [&](int64_t time, const Fields& fields) {
    PutRow row = AddressRow(fields);
    row.timestamp = time;
    PutAll({row});
  };
  for (int time = 1; time <= 200; ++time) {
    const std::string n = std::to_string(time);
    // Every seventh put writes the second family alone and the others the first, so the newest
    // part of each family has a different time: 200 for the first and 196, which is 28 times 7,
    // for the second.
    if (time % 7 == 0) {
      put(time, {{"addr.zip", n}});
    } else {
      put(time, {{"name", n}, {"nick", time % 2 ? "odd" : "even"}});
    }
  }
  put(100, {{"name", "late"}, {"addr.zip", "late"}});  // Older than what is there.

  const std::optional<Families> row = Get("r");
  ASSERT_TRUE(row);
  // The late put has time 100, so it loses to 200 in the first family and to 196 in the second,
  // though it arrived last.
  EXPECT_EQ(TextAt(row->at(kFamily), "name"), "200");
  EXPECT_EQ(TextAt(row->at(kFamily), "nick"), "even");
  EXPECT_EQ(TextAt(row->at(kOtherFamily), "v.zip"), "196");
  const standin::Table rows = Tell({"rows", "/t"});
  ASSERT_EQ(rows.size(), 1u);
  // 201 puts were made, so a bound of 17 parts holds only if the server merges them as they come.
  EXPECT_LE(rows[0].size(), 1 + 17u);  // The key and the parts.
}

TEST_F(TableRowsTest, ScriptedRowStatusesStrikeTheNextPutsAndGets) {
  MakeTable("/t");
  const Fid tablet = TabletFor("a").fid;
  // One put is struck. The statuses go to its rows in order and the last one goes on for the rest:
  // "a" gets 11, "b" 0, and "c" and "d" 13.
  Tell({"row-status", "all", "put", "1", "11", "0", "13"});
  PutResponse put;
  ASSERT_EQ(Put(tablet,
                {{"a", {{kFamily, Cell("c", 1, "a")}}},
                 {"b", {{kFamily, Cell("c", 1, "b")}}},
                 {"c", {{kFamily, Cell("c", 1, "c")}}},
                 {"d", {{kFamily, Cell("c", 1, "d")}}}},
                &put),
            0);
  EXPECT_THAT(put.row_status(), testing::ElementsAre(EAGAIN, 0, EACCES, EACCES));
  // With a row refused for access, the reply also says which action and which family were refused.
  EXPECT_EQ(put.accessresp().action(), AccessResponse::WRITE);
  EXPECT_EQ(put.accessresp().family(), kFamily);
  // Only "b" had status 0, and a row with another status is not stored.
  EXPECT_EQ(Scan("", "", 1 << 16).rows.size(), 1u);

  // `none` cuts the list of statuses short. The reply has one status for two rows, yet both are
  // stored, which makes three rows with "b".
  Tell({"row-status", "all", "put", "1", "0", "none"});
  PutResponse shortPut;
  ASSERT_EQ(
      Put(tablet, {{"e", {{kFamily, Cell("c", 1, "e")}}}, {"f", {{kFamily, Cell("c", 1, "f")}}}},
          &shortPut),
      0);
  EXPECT_THAT(shortPut.row_status(), testing::ElementsAre(0));
  EXPECT_EQ(Scan("", "", 1 << 16).rows.size(), 3u);

  Tell({"row-status", "all", "get", "2", "27", "34"});
  // The script covers two gets, so the third turn shows that it has run out. The key is asked for
  // twice to give the two statuses a row each.
  for (int i = 0; i < 3; ++i) {
    GetRequest request;
    request.add_keys()->set_key("b");
    request.add_keys()->set_key("b");
    GetResponse get;
    std::string data;
    ASSERT_EQ(Call(tablet, Procedure(ProgramId::DBServer, GetProc), request, &get, {}, &data), 0);
    EXPECT_EQ(get.rows(0).row_status(), i < 2 ? EFBIG : 0);
    EXPECT_EQ(get.rows(1).row_status(), i < 2 ? ERANGE : 0);
    // A row answered with an error brings no bytes; without the script the same key is answered
    // twice in full.
    EXPECT_EQ(data, i < 2 ? "" : Cell("c", 1, "b") + Cell("c", 1, "b"));
  }

  // Counted from the last row, and for the puts of one table alone, which another's leave waiting.
  Tell({"row-status", "all", "put", "1", "from-last", "table", "/t", "22", "0"});
  // Turns `path_` to "/u", so the lookup below finds a tablet of that table, while `tablet` still
  // names the one of "/t".
  MakeTable("/u");
  const Fid other = TabletFor("a").fid;
  const auto statuses = [&](const Fid& at) {
    PutResponse response;
    EXPECT_EQ(Put(at,
                  {{"g", {{kFamily, Cell("c", 1, "g")}}},
                   {"h", {{kFamily, Cell("c", 1, "h")}}},
                   {"i", {{kFamily, Cell("c", 1, "i")}}}},
                  &response),
              0);
    return std::vector<int>(response.row_status().begin(), response.row_status().end());
  };
  // A put to "/u" neither meets the script nor uses it up.
  EXPECT_THAT(statuses(other), testing::ElementsAre(0, 0, 0));
  // Counted from the end, 22 falls on the last row and 0 on those before it. The next put is
  // clean, since the script was for one call.
  EXPECT_THAT(statuses(tablet), testing::ElementsAre(0, 0, EINVAL));
  EXPECT_THAT(statuses(tablet), testing::ElementsAre(0, 0, 0));

  // Scripts with calls left end at once, and say how many they were.
  Tell({"row-status", "all", "put", "2", "table", "/t", "11"});
  Tell({"row-status", "all", "get", "1", "27"});
  // The reply counts scripts and not calls: two were waiting, with three calls left between them.
  EXPECT_EQ(Tell({"clear-row-status"}), standin::Table{{"2"}});
  EXPECT_THAT(statuses(tablet), testing::ElementsAre(0, 0, 0));
  EXPECT_EQ(Tell({"clear-row-status"}), standin::Table{{"0"}});

  // The options come once each, before the statuses, and `table` names a table.
  for (const standin::Row& malformed : std::vector<standin::Row>{
           {"row-status", "all", "put", "1", "11", "from-last"},
           {"row-status", "all", "put", "1", "from-last", "from-last", "11"},
           {"row-status", "all", "put", "1", "11", "table", "/t"},
           {"row-status", "all", "put", "1", "table", "/t", "table", "/u", "11"},
           {"row-status", "all", "put", "1", "table", "/none", "11"},
           {"row-status", "all", "get", "1", "table", "/t", "11"},
       }) {
    EXPECT_ANY_THROW(Tell(malformed)) << malformed[4];
  }
  // None of the refused commands may leave a script behind.
  EXPECT_EQ(Tell({"clear-row-status"}), standin::Table{{"0"}});
}

TEST_F(TableRowsTest, IncrementsAndAppendsWriteANewVersionOfEachColumn) {
  MakeTable("/t", {"m"});
  const Fid tablet = TabletFor("k").fid;
  const auto increment = [&](const std::string& key, const std::vector<std::string>& columns,
                             int64_t amount, IncrementResponse* response) {
    IncrementRequest request;
    request.set_key(key);
    Qualifier* family = request.mutable_constraint()->add_qualifiers();
    family->set_family(kFamily);
    // Amounts are matched to columns by position, so the two are added together.
    for (const std::string& column : columns) {
      family->add_qualifiers(column);
      request.add_amount(amount);
    }
    return Call(tablet, Procedure(ProgramId::DBServer, IncrementProc), request, response);
  };
  IncrementResponse first, second;
  ASSERT_EQ(increment("k", {"n"}, 5, &first), 0);
  ASSERT_EQ(increment("k", {"n"}, -7, &second), 0);
  ASSERT_EQ(second.cells_size(), 1);
  // A counter that does not exist starts from 0: the first call makes it 5, and 5 - 7 is -2.
  EXPECT_EQ(second.cells(0).newvalue(), -2);
  // The counter is 8 bytes, the least significant first, at the reply's time.
  EXPECT_EQ(Get("k")->at(kFamily), "\x84\x01\x00n\x90"s + Le(second.timestamp(), 8) +
                                       "\x08\xfe\xff\xff\xff\xff\xff\xff\xff"s);

  PutAll({{"k", {{kFamily, Cell("s", 1, "abc")}}}});
  AppendRequest append;
  append.set_key("k");
  Qualifier* family = append.mutable_constraint()->add_qualifiers();
  family->set_family(kFamily);
  family->add_qualifiers("s");
  append.add_values("de");
  append.set_needresults(true);
  AppendResponse appended;
  ASSERT_EQ(Call(tablet, Procedure(ProgramId::DBServer, AppendProc), append, &appended), 0);
  EXPECT_THAT(appended.newvalues(), testing::ElementsAre("abcde"));
  append.set_needresults(false);
  // The append is carried out again, but the reply leaves out the new values when they are not
  // asked for.
  ASSERT_EQ(Call(tablet, Procedure(ProgramId::DBServer, AppendProc), append, &appended), 0);
  EXPECT_THAT(appended.newvalues(), testing::IsEmpty());

  // A cell that is no counter, a scripted cell and a key of another tablet.
  Tell({"row-status", "all", "increment", "1", "0", "13"});
  IncrementResponse mixed;
  // "s" has the scripted status 0 and fails by itself, since it holds text. "n" gets 13, and so
  // does "p", for which the last status is repeated.
  ASSERT_EQ(increment("k", {"s", "n", "p"}, 1, &mixed), 0);
  std::vector<int> statuses;
  for (const auto& cell : mixed.cells()) statuses.push_back(cell.status());
  EXPECT_THAT(statuses, testing::ElementsAre(EINVAL, EACCES, EACCES));
  IncrementResponse elsewhere;
  // An increment has one key, so a key out of range fails the call and not single cells.
  EXPECT_EQ(increment("z", {"n"}, 1, &elsewhere), ERANGE);
  Tell({"row-status", "all", "append", "1", "16"});
  // An append answers a scripted status as the result of the call.
  EXPECT_EQ(Call(tablet, Procedure(ProgramId::DBServer, AppendProc), append, &appended), EBUSY);
}

TEST_F(TableRowsTest, RepliesOfGetsAndScansCanBeDamagedOrShort) {
  MakeTable("/t");
  const Fid tablet = TabletFor("a").fid;
  PutAll({{"a", {{kFamily, Cell("c", 1, "abcdefgh")}}}});
  const std::string stored = "a" + Cell("c", 1, "abcdefgh");
  for (const uint16_t procedure : {ScanProc, GetProc}) {
    SCOPED_TRACE(procedure);
    const Procedure call(ProgramId::DBServer, procedure);
    ScanRequest scan;
    scan.set_bufsz(1 << 16);
    GetRequest get;
    get.add_keys()->set_key("a");
    // A scan's data starts with the key and a get's does not, so the one byte of "a" is dropped
    // for the get.
    const std::string expected = procedure == ScanProc ? stored : stored.substr(1);
    // Sends the call that this turn is about and keeps its data; the responses are not needed, as
    // the bytes tell the cases apart.
    const auto send = [&](std::string* data) {
      ScanResponse scanned;
      GetResponse got;
      return procedure == ScanProc ? Call(tablet, call, scan, &scanned, {}, data)
                                   : Call(tablet, call, get, &got, {}, data);
    };
    std::string data;
    cluster_.DamageNextCheckWord(call);
    // The call still returns 0 and the size is right. The damage shows only in the bytes, so the
    // caller has to check them.
    ASSERT_EQ(send(&data), 0);
    EXPECT_EQ(data.size(), expected.size());
    EXPECT_NE(data, expected);
    // Takes three bytes off the end of one reply; the send after it gets the whole data again.
    Tell({"fault", "shorten", "all", "35", std::to_string(procedure), "1", "0", "3"});
    ASSERT_EQ(send(&data), 0);
    EXPECT_EQ(data, expected.substr(0, expected.size() - 3));
    ASSERT_EQ(send(&data), 0);
    EXPECT_EQ(data, expected);
  }
}

class SealedTableRowsTest : public TableRowsTest {
 protected:
  SealedTableRowsTest() : TableRowsTest({.name = "sealed", .secure = true}) {
    // The test process seals and opens data too, so it is given the same options under the
    // cluster's name. The parsing must be declared done before the first call of a test.
    EXPECT_EQ(ParseClusterOptions("sealed", "secure=true"), 0);
    SetClusterConfParsingDone();
  }
};

TEST_F(SealedTableRowsTest, SealedRowsAreStoredPlainAndTravelSealed) {
  MakeTable("/t");
  const Fid tablet = TabletFor("a").fid;
  PutRequest request;
  const std::string plain = AddRows({{"a", {{kFamily, Cell("c", 1, "secret")}}}}, &request);
  // The key is made new for this put and travels in the request, from which the server takes it to
  // open the data.
  Security::GenerateRandomKey(request.mutable_putkey());
  std::string sealed;
  ASSERT_EQ(Security::Encrypt(request.putkey(), plain, &sealed), 0);
  // The length of the sealed bytes, which is stated apart from the lengths that the rows give for
  // their plain ones.
  request.set_encryptedlength(sealed.size());

  std::string damaged = sealed;
  // One bit changed in the middle is enough for the whole put to be refused with EINVAL, before
  // any row is stored.
  damaged[damaged.size() / 2] ^= 1;
  PutResponse response;
  EXPECT_EQ(Call(tablet, Procedure(ProgramId::DBServer, PutProc), request, &response, damaged),
            EINVAL);
  EXPECT_THAT(Tell({"rows", "/t"}), testing::IsEmpty());
  ASSERT_EQ(Call(tablet, Procedure(ProgramId::DBServer, PutProc), request, &response, sealed), 0);
  EXPECT_THAT(response.row_status(), testing::ElementsAre(0));
  // The dump shows the value in the clear, so the server opened the data before it stored the row.
  EXPECT_THAT(Tell({"rows", "/t"}),
              testing::ElementsAre(testing::ElementsAre("a", "1:c@1=secret")));

  ScanRequest scan;
  scan.set_bufsz(1 << 16);
  ScanResponse scanned;
  std::string data;
  ASSERT_EQ(Call(tablet, Procedure(ProgramId::DBServer, ScanProc), scan, &scanned, {}, &data), 0);
  ASSERT_TRUE(scanned.has_scankey());
  EXPECT_EQ(scanned.encryptedlength(), data.size());
  std::string opened;
  ASSERT_EQ(Security::Decrypt(scanned.scankey(), data, &opened), 0);
  // The data of a scan of one row is laid out as that of a put, key first and then the family, so
  // the opened bytes equal what was sent.
  EXPECT_EQ(opened, plain);

  GetRequest get;
  get.add_keys()->set_key("a");
  GetResponse got;
  ASSERT_EQ(Call(tablet, Procedure(ProgramId::DBServer, GetProc), get, &got, {}, &data), 0);
  ASSERT_TRUE(got.has_getkey());
  // Each reply is sealed with a key of its own, so the key of an earlier reply will not open this
  // one.
  EXPECT_NE(got.getkey().key(), scanned.scankey().key());
  ASSERT_EQ(Security::Decrypt(got.getkey(), data, &opened), 0);
  EXPECT_EQ(opened, Cell("c", 1, "secret"));
}

}  // namespace
}  // namespace vesk::fs::test
