// Messages written and read back through the C interface, for the consumer's tests.
#pragma once

#include <gtest/gtest.h>
#include <vesk_streams.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vesk::fs::test {

// Offsets each partition handed out, in the order they came.
using Offsets = std::map<int, std::vector<int64_t>>;

// Writes `count` messages of `value` to each of `partitions` of `topic`, and flushes them.
inline void ProduceMessages(const std::string& topic, const std::vector<int>& partitions, int count,
                            const std::string& value) {
  streams_config_t config = nullptr;
  EXPECT_EQ(streams_config_create(&config), 0);
  streams_producer_t producer = nullptr;
  EXPECT_EQ(streams_producer_create(config, &producer), 0);
  streams_config_destroy(config);
  std::vector<streams_topic_partition_t> handles;
  std::vector<streams_producer_record_t> records;
  for (const int partition : partitions) {
    streams_topic_partition_t tp = nullptr;
    EXPECT_EQ(streams_topic_partition_create(topic.c_str(), partition, &tp), 0);
    handles.push_back(tp);
    for (int i = 0; i < count; ++i) {
      streams_producer_record_t record = nullptr;
      EXPECT_EQ(streams_producer_record_create(tp, nullptr, 0, value.data(), value.size(), &record),
                0);
      EXPECT_EQ(streams_producer_send(
                    producer, record,
                    [](int32_t err, streams_producer_record_t, int, int64_t, void*) {
                      EXPECT_EQ(err, 0);
                    },
                    nullptr),
                0);
      records.push_back(record);
    }
  }
  EXPECT_EQ(streams_producer_flush(producer), 0);
  for (streams_producer_record_t record : records) streams_producer_record_destroy(record);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  for (streams_topic_partition_t tp : handles) streams_topic_partition_destroy(tp);
}

// Polls once: the offsets of the messages that came are added to `got` (unless it is null) and
// their records destroyed. The poll's result.
inline int PollOffsets(streams_consumer_t consumer, uint64_t timeoutMs, Offsets* got) {
  streams_consumer_record_t* records = nullptr;
  uint32_t count = 0;
  if (const int err = streams_consumer_poll(consumer, timeoutMs, &records, &count)) return err;
  for (uint32_t r = 0; r < count; ++r) {
    streams_topic_partition_t tp = nullptr;
    int partition = -1;
    EXPECT_EQ(streams_consumer_record_get_topic_partition(records[r], &tp), 0);
    EXPECT_EQ(streams_topic_partition_get_partition_id(tp, &partition), 0);
    uint32_t n = 0;
    EXPECT_EQ(streams_consumer_record_get_message_count(records[r], &n), 0);
    for (uint32_t i = 0; i < n; ++i) {
      int64_t offset = -1;
      EXPECT_EQ(streams_msg_get_offset(records[r], i, &offset), 0);
      if (got != nullptr) (*got)[partition].push_back(offset);
    }
    EXPECT_EQ(streams_consumer_record_destroy(records[r]), 0);
  }
  return 0;
}

// How many messages `got` holds.
inline size_t CountOf(const Offsets& got) {
  size_t n = 0;
  for (const auto& [partition, offsets] : got) n += offsets.size();
  return n;
}

}  // namespace vesk::fs::test
