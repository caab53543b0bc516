/*
 * Checks how an inode answers questions about its table's kind. The first question sends a schema
 * request whose stored result serves the later ones, while a failed request stores nothing.
 * Request counts tell a stored answer from a fetched one.
 */
#include "dbserver_schema.pb.h"
#include "table_fixture.h"

namespace vesk::fs {
namespace {

using TableStateTest = TableTest;

// The attributes are fetched at the first question, once for the inode's life.
TEST_F(TableStateTest, TheKindOfATableIsFetchedOnceWhenNothingIsStored) {
  cluster_.MakeTable("/doc", {.json = true, .clientCompression = true});
  InodeRef table = OpenInode("/doc");
  ASSERT_EQ(table->tableAttr(), nullptr);
  EXPECT_TRUE(table->json());
  EXPECT_TRUE(table->clientCompression());
  EXPECT_FALSE(table->tovrin());
  EXPECT_EQ(cluster_.Count(TableCall(GetTableSchemaProc)), 1U);
  ASSERT_NE(table->tableAttr(), nullptr);

  cluster_.MakeTable("/stream", {.stream = true});
  InodeRef stream = OpenInode("/stream");
  EXPECT_TRUE(stream->tovrin());
  EXPECT_FALSE(stream->json());
  EXPECT_EQ(cluster_.Count(TableCall(GetTableSchemaProc)), 2U);
}

TEST_F(TableStateTest, AFailedFetchAnswersFalseAndTheNextQuestionAsksAgain) {
  cluster_.MakeTable("/doc", {.json = true});
  InodeRef table = OpenInode("/doc");
  cluster_.FailNext(TableCall(GetTableSchemaProc), EACCES);
  // False here means only that the fetch failed, although the table is a JSON one. The null
  // attributes below are what tells this from a true no.
  EXPECT_FALSE(table->json());
  EXPECT_EQ(table->tableAttr(), nullptr);
  EXPECT_TRUE(table->json());
  EXPECT_EQ(cluster_.Count(TableCall(GetTableSchemaProc)), 2U);
}

}  // namespace
}  // namespace vesk::fs
