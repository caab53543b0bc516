// Settings and topic partitions as a C program makes them: each refusal names its reason, and a
// handle of one kind is no handle of another.

#include <gtest/gtest.h>
#include <vesk_streams.h>

#include <cerrno>
#include <functional>
#include <string>

#include "support/traced_text.h"

namespace vesk::fs {
namespace {

// One misuse of the C interface, paired with the text it must print. The expected answer is no
// field, because ExpectRefusals holds every row to EINVAL.
struct Refusal {
  // Compared whole with what MessagesOf leaves of the output, so a row must spell out its closing
  // newline and may leave nothing out.
  std::string complaint;
  // Rows may capture a test's locals by reference, so a row must run while those locals still
  // live, as it does when the table is passed straight to ExpectRefusals.
  std::function<int()> call;
};

void ExpectRefusals(const std::vector<Refusal>& refusals) {
  for (const Refusal& refusal : refusals) {
    // Each call gets a capture of its own, so one row's complaint cannot count for another. The
    // capture ends before either result is checked, and neither check is fatal, so a failing row
    // does not hide the rows after it.
    testing::internal::CaptureStderr();
    const int result = refusal.call();
    EXPECT_EQ(test::MessagesOf(testing::internal::GetCapturedStderr()), refusal.complaint);
    EXPECT_EQ(result, EINVAL) << refusal.complaint;
  }
}

TEST(StreamsHandlesTest, SettingsAreSetByKeyAndRefusedWithTheirReason) {
  streams_config_t config = nullptr;
  ASSERT_EQ(streams_config_create(&config), 0);
  // The handle of the wrong kind for the rows below. The compiler accepts it where a config is
  // due, so only the call itself can tell the two apart.
  streams_topic_partition_t tp = nullptr;
  ASSERT_EQ(streams_topic_partition_create("/s:t", 0, &tp), 0);

  // The wrong-kind row for streams_config_set passes a usable key and value, so that the handle is
  // its only fault.
  ExpectRefusals({
      {"Config is NULL\n", [] { return streams_config_create(nullptr); }},
      {"Streams config is NULL\n", [] { return streams_config_set(nullptr, "a", "b"); }},
      {"Param name is NULL\n", [&] { return streams_config_set(config, nullptr, "b"); }},
      {"Param value is NULL\n", [&] { return streams_config_set(config, "a", nullptr); }},
      {"Invalid streams_config_t ("
       "streams_config_set: the config handle is a topic partition, not a config)\n",
       [&] { return streams_config_set(tp, "client.id", "b"); }},
      {"Streams config is NULL\n", [] { return streams_config_destroy(nullptr); }},
      {"Invalid streams_config_t ("
       "streams_config_destroy: the config handle is a topic partition, not a config)\n",
       [&] { return streams_config_destroy(tp); }},
      {"Streams config is NULL\n", [] { return streams_config_print(nullptr); }},
      {"Invalid streams_config_t ("
       "streams_config_print: the config handle is a topic partition, not a config)\n",
       [&] { return streams_config_print(tp); }},
      // The settings' own refusals come through as they are.
      {"TovrinConfig invalid param_name fetch.max.wait.ms (value 9)\n",
       [&] { return streams_config_set(config, "fetch.max.wait.ms", "9"); }},
  });

  // The same config takes settings after all the refusals above, so a refused call leaves it
  // usable.
  EXPECT_EQ(streams_config_set(config, "client.id", "me"), 0);
  EXPECT_EQ(streams_config_set(config, "buffer.memory", "1000"), 0);
  // Settings are printed to standard output while refusals go to standard error, hence the other
  // capture. The checks search for single lines, so the print may list further settings.
  testing::internal::CaptureStdout();
  EXPECT_EQ(streams_config_print(config), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("client.id: \tme\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("buffer.memory: \t1000\n"), std::string::npos) << printed;

  EXPECT_EQ(streams_config_destroy(config), 0);
  // An answer of 0 also shows that the refused streams_config_destroy above left this handle
  // alive.
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

TEST(StreamsHandlesTest, TopicPartitionsKeepTheWholeNameAsGiven) {
  streams_config_t config = nullptr;
  ASSERT_EQ(streams_config_create(&config), 0);
  // Stays null through the refusals, so that a refused create that wrote to its output would show
  // afterwards.
  streams_topic_partition_t tp = nullptr;
  const char* name = nullptr;
  int id = 0;

  // Said after the refusal, so that the one who made the name knows what to mend.
  const std::string rule =
      "a topic is a stream's absolute path, a colon and the topic's name, 1 to 255 letters, "
      "digits, '-', '.' or '_'\n";
  // Rows that pass config with a null output expect the complaint about the null, not about the
  // handle's kind: null arguments are reported first. In the rows for bad names, "s:t" lacks the
  // leading slash and "/s:t*" has a character outside the allowed set.
  ExpectRefusals({
      {"Topic name is NULL\n", [&] { return streams_topic_partition_create(nullptr, 0, &tp); }},
      {"Topic name has length zero\n", [&] { return streams_topic_partition_create("", 0, &tp); }},
      {"Partition id can not be negative\n",
       [&] { return streams_topic_partition_create("/s:t", -2, &tp); }},
      {"Partition is NULL\n", [] { return streams_topic_partition_create("/s:t", 0, nullptr); }},
      {"Topic name is not valid\ns:t: " + rule,
       [&] { return streams_topic_partition_create("s:t", 0, &tp); }},
      {"Topic name is not valid\n/s:t*: " + rule,
       [&] { return streams_topic_partition_create("/s:t*", 0, &tp); }},
      // The name cannot end the line and forge the next.
      {"Topic name is not valid\n/s:t\\nERROR forged\\x1b: " + rule,
       [&] { return streams_topic_partition_create("/s:t\nERROR forged\x1b", 0, &tp); }},
      {"Topic partition is NULL\n", [] { return streams_topic_partition_destroy(nullptr); }},
      {"Invalid streams_topic_partition_t ("
       "streams_topic_partition_destroy: the topic partition handle is a config, not a topic "
       "partition)\n",
       [&] { return streams_topic_partition_destroy(config); }},
      {"Topic partition is NULL\n",
       [&] { return streams_topic_partition_get_topic_name(nullptr, &name); }},
      {"Topic name is NULL\n",
       [&] { return streams_topic_partition_get_topic_name(config, nullptr); }},
      {"Invalid streams_topic_partition_t ("
       "streams_topic_partition_get_topic_name: the topic partition handle is a config, not a "
       "topic partition)\n",
       [&] { return streams_topic_partition_get_topic_name(config, &name); }},
      {"Topic partition is NULL\n",
       [&] { return streams_topic_partition_get_partition_id(nullptr, &id); }},
      {"Partition id is NULL\n",
       [&] { return streams_topic_partition_get_partition_id(config, nullptr); }},
      {"Invalid streams_topic_partition_t ("
       "streams_topic_partition_get_partition_id: the topic partition handle is a config, not a "
       "topic partition)\n",
       [&] { return streams_topic_partition_get_partition_id(config, &id); }},
  });
  EXPECT_EQ(tp, nullptr);

  std::string given = "/vesk/c1/s:t";
  // -1 is the lowest partition id accepted; -2 was refused above.
  ASSERT_EQ(streams_topic_partition_create(given.c_str(), -1, &tp), 0);
  // The new text has 11 characters and the old one 12, so it fits the buffer whose address was
  // passed to create. A handle that kept only the pointer would now read the new text.
  given.assign("overwritten");  // The handle has its own copy.
  ASSERT_EQ(streams_topic_partition_get_topic_name(tp, &name), 0);
  EXPECT_STREQ(name, "/vesk/c1/s:t");
  ASSERT_EQ(streams_topic_partition_get_partition_id(tp, &id), 0);
  EXPECT_EQ(id, -1);

  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
  EXPECT_EQ(streams_config_destroy(config), 0);
}

// A record points at the topic partition it was made with, which may be destroyed first: were it
// freed under the record, a partition made next at the same address would take the record's sends
// to its own topic.
TEST(StreamsHandlesTest, ARecordKeepsItsTopicPartitionPastTheHandlesDestroy) {
  streams_topic_partition_t tp = nullptr;
  ASSERT_EQ(streams_topic_partition_create("/s:t", 0, &tp), 0);
  const std::string value = "v";
  // Two records share one partition, so it has to outlast the handle for both of them.
  streams_producer_record_t first = nullptr;
  streams_producer_record_t second = nullptr;
  ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, value.data(), 1, &first), 0);
  ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, value.data(), 1, &second), 0);
  // The destroy succeeds with both records outstanding. The variable keeps the old address, which
  // is used below only for comparison and for a destroy that must be refused.
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);

  streams_topic_partition_t other = nullptr;
  // Made right after the destroy, when an allocator would be likely to reuse a freed block of the
  // same size.
  ASSERT_EQ(streams_topic_partition_create("/s:other", 1, &other), 0);
  EXPECT_NE(other, tp) << "the partition that the records point at is still there";
  streams_topic_partition_t back = nullptr;
  // The record gives back the very address it was made with, although that handle has been
  // destroyed.
  ASSERT_EQ(streams_producer_record_get_topic_partition(second, &back), 0);
  EXPECT_EQ(back, tp);
  // The object is still held for the records, yet its handle is dead: a second destroy is refused
  // instead of taking the partition from under them.
  ExpectRefusals({
      {"Invalid streams_topic_partition_t ("
       "streams_topic_partition_destroy: the topic partition handle is not a live handle: it was "
       "never handed out, or it was destroyed)\n",
       [&] { return streams_topic_partition_destroy(tp); }},
  });

  // The records are destroyed after their partition's handle, so their own destroy must not need
  // that handle to be live.
  EXPECT_EQ(streams_producer_record_destroy(first), 0);
  EXPECT_EQ(streams_producer_record_destroy(second), 0);
  EXPECT_EQ(streams_topic_partition_destroy(other), 0);
}

}  // namespace
}  // namespace vesk::fs
