/*
 * Builds a clustermetrics request and checks its full type name and its bytes, where 0a 02 frames
 * the nested message holding timestamp 7.
 */
#include <gtest/gtest.h>

#include "clustermetrics.pb.h"
#include "support/bytes.h"

namespace vesk::fs {
namespace {

TEST(ExportTest, LibraryOffersMessagesThatItNeverUsesItself) {
  clustermetrics::CombineMessageRequest request;
  request.add_timedmetric()->set_timestamp(7);

  EXPECT_EQ(request.GetTypeName(), "vesk.fs.clustermetrics.CombineMessageRequest");
  EXPECT_EQ(test::ToHex(request.SerializeAsString()), "0a 02 08 07");
}

}  // namespace
}  // namespace vesk::fs
