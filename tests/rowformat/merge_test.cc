/*
 * Builds small documents with explicit times, merges them through RowColReducer and compares the
 * printed result, where a value is followed by @create/update/delete time. The Merged helper
 * encodes the inputs, reduces the bytes and decodes the encoded result, so the stored format is
 * tested along with the merge. Tests that need in-memory documents or hand-written bytes call the
 * reducer directly.
 */
#include <algorithm>
#include <vector>

#include "documents.h"
#include "rowformat/reducer.h"
#include "rowformat/row_decoder.h"

namespace vesk::fs::test {
namespace {

// A null from Merged means that the reduce left no document, which is not the same as an empty
// one. A failed reduce is reported separately, by the expectation on the return code.
class Merge : public DocumentTest {
 protected:
  // The inputs and the result all go through their serialized form.
  Document* Merged(const RowColReducer& reducer, const std::vector<Document*>& versions) {
    // A StringRef only points at its bytes, so each encoded version goes through Keep before the
    // reducer reads it.
    std::vector<StringRef> stored;
    for (Document* version : versions) stored.push_back(Keep(Encode(version)));
    Document* merged = nullptr;
    EXPECT_EQ(reducer.ReduceJson(&arena_, stored, {}, copyMergedDoc, &merged), 0);
    return merged ? Decode(Encode(merged)) : nullptr;
  }
  Document* Merged(const ReducerOptions& options, const std::vector<Document*>& versions) {
    return Merged(RowColReducer(options), versions);
  }

  // A delete marker has no create time, and its update and delete times are equal: gone at 200
  // prints as gone:null@0/200/200.
  DocKeyValue* Deleted(StringRef key, uint64_t time) {
    return Field(key, Null(), Times(0, time, time));
  }
};

TEST_F(Merge, ResultIsTheSameInAnyOrderOfInputs) {
  const std::vector<Document*> versions = {
      Root(At(44), {Field("expired", Int(0), At(44))}),
      Root(At(90), {Field("z", Int(1), At(90)), Field("t", Text("s"), At(90)),
                    Field("y", Int(2), At(90)), Field("gone", Int(3), At(90))}),
      Root(At(130),
           {Field("t", Doc({Field("in", Int(4), At(130))}), At(130)), Field("x", Int(5), At(130))}),
      Root(Times(0, 200), {Deleted("gone", 200), Field("y", Int(6), At(200)),
                           Field("t", Doc({Field("more", Int(7), At(200))}), Times(0, 200))}),
  };
  // The version at 130 keeps the one at 90 alive, and that one all from 45 on.
  ReducerOptions options = {.minCellTS = 100, .ttl = 45, .insOrder = true};
  // With a ttl of 45, 130 reaches back to 85 and takes in 90, while 90 reaches back to 45 and
  // leaves 44 out by one. The update at 200 has no create time, so y keeps its 90 and t its 130.
  const std::string fields =
      "t:{in:4@130/130/0,more:7@200/200/0}@130/200/90,x:5@130/130/0,y:6@90/200/0,z:1@90/90/0}"
      "@90/200/0";
  const std::string first = Encode(Merged(options, versions));

  std::vector<int> order = {0, 1, 2, 3};
  // The indices start in ascending order, so next_permutation passes through all 24 orders before
  // the loop ends.
  do {
    std::vector<Document*> inputs;
    for (const int i : order) inputs.push_back(versions[i]);
    // The previous pass left keepDeletes on, so it has to be switched off again here.
    options.keepDeletes = false;
    Document* merged = Merged(options, inputs);
    EXPECT_EQ(Show(merged, true), "{" + fields);
    EXPECT_EQ(Encode(merged), first);
    // Fields print by key but remember their insertion. z and y date from 90, while t was text
    // then and is created anew at 130, so it falls behind y.
    std::string insertionOrder;
    for (int i = 0; i < 4; ++i) insertionOrder += merged->GetKeyValueAtOrderIndex(i)->key();
    EXPECT_EQ(insertionOrder, "zytx");

    options.keepDeletes = true;
    merged = Merged(options, inputs);
    EXPECT_EQ(Show(merged, true), "{gone:null@0/200/200," + fields);
    EXPECT_TRUE(merged->rootTimeDescriptor().HasDeletes());
  } while (std::ranges::next_permutation(order).found);
}

// Times are equal and each pair is merged in both orders, so neither time nor position can decide.
// Scale counts for decimals: 0x63 with scale 2 is 0.99 and loses to 1.
TEST_F(Merge, TiesGoToTheLargerTypeAndThenTheLargerValue) {
  const auto version = [&](DocValue* value) { return Root(At(5), {Field("a", value, At(5))}); };
  const std::tuple<DocValue*, DocValue*, const char*> cases[] = {
      {Int(1), Int(2), "{a:2}"},
      {Null(), Text("s"), "{a:'s'}"},
      {Text("s"), Int(0), "{a:0}"},
      {Dec("63", 2), Dec("01", 0), "{a:0x1}"},
  };
  for (const auto& [loser, winner, expected] : cases) {
    EXPECT_EQ(Show(Merged(ReducerOptions(), {version(loser), version(winner)})), expected);
    EXPECT_EQ(Show(Merged(ReducerOptions(), {version(winner), version(loser)})), expected);
  }
}

TEST_F(Merge, WholeDeleteDropsOlderVersions) {
  const std::vector<Document*> versions = {Root(At(5), {Field("a", Int(1), At(5))}),
                                           Root(Times(0, 9, 9), {})};
  // The delete at 9 covers the field at 5, so nothing is left. Keeping deletes gives an empty
  // document with the marker's times, until a minDelEntryTS of 10, above 9, drops the marker too.
  EXPECT_EQ(Merged(ReducerOptions(), versions), nullptr);
  EXPECT_EQ(Show(Merged({.keepDeletes = true}, versions), true), "{}@0/9/9");
  EXPECT_EQ(Merged({.minDelEntryTS = 10, .keepDeletes = true}, versions), nullptr);
}

TEST_F(Merge, UnsortedInputsAreSortedAndASingleOneIsNotDecoded) {
  Document* docs[] = {Root(At(5), {Field("b", Int(1), At(5)), Field("a", Int(2), At(5))}),
                      Root(At(6), {Field("a", Int(3), At(6))})};
  Document* merged = nullptr;
  ASSERT_EQ(RowColReducer().Reduce(docs, nullptr, copyMergedDoc, &merged), 0);
  EXPECT_EQ(Show(merged), "{a:3,b:1}");

  // Passing false leaves the document undecoded. With a single input there is nothing to merge, so
  // the very same pointer must come back, still undecoded.
  Document* lazy[] = {Decode(Encode(merged), false)};
  ASSERT_EQ(RowColReducer().Reduce(lazy, nullptr, copyMergedDoc, &merged), 0);
  EXPECT_TRUE(merged == lazy[0] && !merged->isFullyDecoded());
}

// Stored bytes come from outside, so their order is checked as they are read, never assumed.
TEST_F(Merge, StoredFieldsOutOfOrderAreSortedAndARepeatedKeyIsRefused) {
  const std::string head = "05 060504030201 2c01  05";
  const auto stored = [&](const std::string& fields) {
    return Keep(FromHex(head + fields + "00"));
  };
  // Here z (7a) is stored before a (61). The next row has the same pair inside n, so sorting has
  // to reach below the root.
  const StringRef za = stored("03 21 05 00 7a 3131  03 21 05 00 61 3232");
  const StringRef nested =
      stored("10 c1 11 05 00 6e  03 21 05 00 7a 3131  03 21 05 00 61 3232  00");
  EXPECT_EQ(Show(Decode(za)), "{a:'22',z:'11'}");
  EXPECT_NE(Decode(za)->getValue("z"), nullptr);
  EXPECT_EQ(Show(Decode(nested)), "{n:{a:'22',z:'11'}}");

  // The update names only a, so z has to come through from the row whose fields were out of order.
  const StringRef update = Keep(Encode(Root(At(0x010203040507), {Field("a", Text("33"))})));
  const std::vector<StringRef> versions = {za, update};
  Document* merged = nullptr;
  ASSERT_EQ(RowColReducer().ReduceJson(&arena_, versions, {}, copyMergedDoc, &merged), 0);
  EXPECT_EQ(Show(Decode(Encode(merged))), "{a:'33',z:'11'}");

  // In the second row z stands between the two a fields, so comparing neighbours in stored order
  // would miss the repeat.
  for (const StringRef repeated : {stored("03 21 05 00 61 3131  03 21 05 00 61 3232"),
                                   stored("03 21 05 00 61 3131  03 21 05 00 7a 3232"
                                          "  03 21 05 00 61 3333")}) {
    Document* doc = nullptr;
    EXPECT_EQ(
        RowColDecoder::DecodeJsonDocFromBuffer(&arena_, repeated, true, nullptr, nullptr, &doc),
        EINVAL);
  }
}

TEST_F(Merge, ProjectionPicksFieldsAndLivingElements) {
  const auto pair = [&](int n, uint64_t time) {
    return Doc({Field("p", Int(n), At(time)), Field("q", Int(n + 1), At(time))});
  };
  // The marker is built at 5, like the Int(3) it removes, and gets its delete time afterwards. The
  // other element 0, from 8, is a new one, so the merged list is 4 and then {p:5,q:6}.
  DocKeyValue* removal = Element(0, Null(), At(5));
  removal->mutableTimeDescriptor() = Times(0, 8, 8);
  const std::vector<Document*> versions = {
      Root(At(5),
           {Field("d", pair(1, 5), At(5)), Field("d-", Int(0), At(5)),
            Field("l", Array({Element(0, Int(3), At(5)), Element(1, Int(4), At(5))}), At(5))}),
      Root(Times(0, 8), {Field("l", Array({removal, Element(0, pair(5, 8), At(8))}), Times(0, 8))}),
  };
  // Indexes count the living elements of the merged list, so l[0] is 4 and l[2] picks nothing;
  // elements come out in the order of their paths. The path d covers d.p even with d- between
  // them, as '-' sorts before '.' in bytes. One malformed path, l], voids the whole projection.
  const std::pair<std::vector<StringRef>, const char*> cases[] = {
      {{"d.q", "l"}, "{d:{q:2},l:[4,{p:5,q:6}]}"},
      {{"d", "d.q"}, "{d:{p:1,q:2}}"},
      {{"d-", "d.p"}, "{d:{p:1},d-:0}"},
      {{"d", "d-", "d.p"}, "{d:{p:1,q:2},d-:0}"},
      {{"l.x", "l[0]", "l[1].q", "l[2]"}, "{l:[4,{q:6}]}"},
      {{"l[1]", "l[0]"}, "{l:[{p:5,q:6},4]}"},
      {{"d-.x", "nothing"}, "none"},
      {{"d", "l]"}, "none"},
  };
  for (const auto& [paths, expected] : cases) {
    EXPECT_EQ(Show(Merged({.fields = paths, .isFinalReduce = true}, versions)), expected);
  }
  // A picked element keeps its index, so it is still found at l[1]. Unless the reduce is final the
  // whole list stays, since versions merged later could shift the positions.
  const StringRef second[] = {"l[1]"};
  EXPECT_NE(Merged({.fields = second, .isFinalReduce = true}, versions)->getValue("l[1].p"),
            nullptr);
  EXPECT_EQ(Show(Merged({.fields = second}, versions)), "{l:[4,{p:5,q:6}]}");
  const StringRef absent[] = {"nothing"};
  EXPECT_EQ(Show(Merged({.fields = absent, .isFinalReduce = true, .readAllCFs = true}, versions)),
            "{}");
}

TEST_F(Merge, ReplicationTurnsARowDeleteIntoDeletesOfTheProjectedFields) {
  const StringRef paths[] = {"a", "b.x", "b.y.z", "c", "s.x"};
  // The fields written at 9 survive the row delete at 9. A path without a value gets a marker at
  // 9, with parents made as needed, and s, a number, gives way to a document for s.x.
  const Document* merged =
      Merged({.fields = paths, .keepDeletes = true, .getDeletes = true},
             {Root(Times(9, 9, 9), {Field("c", Int(1), At(9)), Field("s", Int(2), At(9))})});
  EXPECT_EQ(Show(merged, true),
            "{a:null@0/9/9,b:{x:null@0/9/9,y:{z:null@0/9/9}@0/9/0}@0/9/0,c:1@9/9/0,"
            "s:{x:null@0/9/9}@0/9/0}@9/9/0");
  EXPECT_TRUE(merged->rootTimeDescriptor().HasDeletes());
  // Four fields have the orders 0 to 3, so the added b stands last, behind those that came with
  // the input.
  EXPECT_EQ(merged->GetKeyValueAtPath("b")->orderOfField(), 3);
}

TEST_F(Merge, FilterDropsFields) {
  std::string log;
  RowColReducer reducer;
  // The lambdas capture nothing, so the log reaches them through the void pointer given last. A
  // field is offered before its children, and each finished document adds a bracket: a, x, y, then
  // one for the inner document and one for the root.
  reducer.SetJsonReducerCB({[](void* text, DocKeyValue* field) -> int {
                              *static_cast<std::string*>(text) += field->key();
                              return field->key() == "x";
                            },
                            [](void* text) { *static_cast<std::string*>(text) += ")"; }, &log});
  reducer.SetApplyFilter(true);
  Document* doc = Root(At(5), {Field("a", Doc({Field("x", Int(1)), Field("y", Int(2))}))});
  EXPECT_EQ(Show(Merged(reducer, {doc})), "{a:{y:2}}");
  EXPECT_EQ(log, "axy))");
}

}  // namespace
}  // namespace vesk::fs::test
