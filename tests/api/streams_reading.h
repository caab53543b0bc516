// Consumers as the streams tests make them, and the messages their polls hand out.
#pragma once

#include <gtest/gtest.h>
#include <vesk_streams.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesk::fs::test {

// Both strings are borrowed, so they have to last until NewConfig has handed them on; literals do.
struct Setting {
  const char* name;
  const char* value;
};

// Sets the settings in the order given, so a name that occurs twice is set twice, the later value
// last. The caller owns the returned config and destroys it.
inline streams_config_t NewConfig(const std::vector<Setting>& settings) {
  streams_config_t config = nullptr;
  EXPECT_EQ(streams_config_create(&config), 0);
  for (const Setting& setting : settings) {
    // The loop goes on past a refused setting, so the failure message has to name the one it is
    // about.
    EXPECT_EQ(streams_config_set(config, setting.name, setting.value), 0) << setting.name;
  }
  return config;
}

// Reads from the beginning, with no end-of-partition messages unless asked for.
inline streams_consumer_t NewConsumer(std::vector<Setting> settings = {}) {
  // The defaults go in front so that the caller's settings are set after them. With
  // {"enable.auto.commit", "true"} passed in, the config is given "false" first and "true" last.
  settings.insert(settings.begin(), {{"auto.offset.reset", "earliest"},
                                     {"streams.zerooffset.record.on.eof", "false"},
                                     {"enable.auto.commit", "false"}});
  streams_config_t config = NewConfig(settings);
  streams_consumer_t consumer = nullptr;
  EXPECT_EQ(streams_consumer_create(config, &consumer), 0);
  // The config is needed only for the creation, and the caller never sees it, so it has to be
  // destroyed here. The consumer is left to the caller.
  EXPECT_EQ(streams_config_destroy(config), 0);
  return consumer;
}

// Partition handles that go with the scope.
class Partitions {
 public:
  // Handles are created in the order of ids, so index i here is the partition ids[i].
  Partitions(const char* topic, const std::vector<int>& ids) {
    for (int id : ids) {
      streams_topic_partition_t tp = nullptr;
      EXPECT_EQ(streams_topic_partition_create(topic, id, &tp), 0);
      handles_.push_back(tp);
    }
  }
  ~Partitions() {
    for (streams_topic_partition_t tp : handles_) streams_topic_partition_destroy(tp);
  }
  // A copy would hold the same handles and destroy them a second time.
  Partitions(const Partitions&) = delete;
  Partitions& operator=(const Partitions&) = delete;

  // Goes with size() into calls that take an array and its length. The handles still belong to
  // this object.
  streams_topic_partition_t* data() { return handles_.data(); }
  streams_topic_partition_t operator[](size_t i) const { return handles_[i]; }
  uint32_t size() const { return static_cast<uint32_t>(handles_.size()); }

 private:
  std::vector<streams_topic_partition_t> handles_;
};

// One message as a poll handed it out.
struct Message {
  std::string topic;
  // The -1 here and in offset marks a field that nothing has filled in, as real partitions and
  // offsets start at 0.
  int partition = -1;
  int64_t offset = -1;
  // Empty when the message came without a key. The value has no such distinction: a null one reads
  // as an empty string.
  std::optional<std::string> key;
  std::string value;
  std::string producer;
  // Compares field by field, so a test can hold a whole vector of messages against the expected
  // one.
  bool operator==(const Message&) const = default;
};

// The name is copied into the returned string, so Drain can use it whatever becomes of the record.
// The partition id goes out through the pointer.
inline std::string TopicOf(streams_consumer_record_t record, int* partition) {
  streams_topic_partition_t tp = nullptr;
  EXPECT_EQ(streams_consumer_record_get_topic_partition(record, &tp), 0);
  const char* name = nullptr;
  EXPECT_EQ(streams_topic_partition_get_topic_name(tp, &name), 0);
  EXPECT_EQ(streams_topic_partition_get_partition_id(tp, partition), 0);
  return name != nullptr ? name : "";
}

// Reads every message of every record and destroys the records.
inline std::vector<Message> Drain(streams_consumer_record_t* records, uint32_t count) {
  // Messages keep the order of the records and, within a record, the order of their indexes. Topic
  // and partition are asked for once per record and copied into each of its messages.
  std::vector<Message> messages;
  for (uint32_t r = 0; r < count; ++r) {
    int partition = -1;
    const std::string topic = TopicOf(records[r], &partition);
    uint32_t n = 0;
    EXPECT_EQ(streams_consumer_record_get_message_count(records[r], &n), 0);
    for (uint32_t i = 0; i < n; ++i) {
      Message m{.topic = topic, .partition = partition};
      void* key = nullptr;
      uint32_t keySize = 0;
      void* value = nullptr;
      uint32_t valueSize = 0;
      char* producer = nullptr;
      EXPECT_EQ(streams_msg_get_key(records[r], i, &key, &keySize), 0);
      EXPECT_EQ(streams_msg_get_value(records[r], i, &value, &valueSize), 0);
      EXPECT_EQ(streams_msg_get_offset(records[r], i, &m.offset), 0);
      EXPECT_EQ(streams_msg_get_producer(records[r], i, &producer), 0);
      if (key != nullptr) m.key.emplace(static_cast<char*>(key), keySize);
      // A null key and a size of 0 have to come together: a key that is present but empty fails
      // here.
      EXPECT_EQ(key == nullptr, keySize == 0);
      // Key and value are copied by size, so zero bytes inside them survive; the producer is read
      // up to its terminating zero.
      if (value != nullptr) m.value.assign(static_cast<char*>(value), valueSize);
      if (producer != nullptr) m.producer = producer;
      messages.push_back(std::move(m));
    }
  }
  // Comes after the loop above because keys, values and producers are read through pointers got
  // from the records, and by now they are copied.
  for (uint32_t r = 0; r < count; ++r) EXPECT_EQ(streams_consumer_record_destroy(records[r]), 0);
  return messages;
}

// Polls until `enough` holds for what came so far, or a minute has passed; the poll results
// other than 0 are kept in `errors`.
inline std::vector<Message> PollUntil(
    streams_consumer_t consumer, const std::function<bool(const std::vector<Message>&)>& enough,
    std::vector<int>* errors = nullptr) {
  std::vector<Message> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the first poll, so one that holds for an empty vector polls
  // nothing. Running out of time is no failure here: the caller gets what came and has to check
  // it.
  while (!enough(got) && std::chrono::steady_clock::now() < deadline) {
    // Null and 0 beforehand, so that a poll that fails without writing them leaves Drain nothing
    // to read.
    streams_consumer_record_t* records = nullptr;
    uint32_t count = 0;
    const int err = streams_consumer_poll(consumer, 50, &records, &count);
    // An error does not end the loop; without a vector to take it, it is dropped.
    if (err != 0 && errors != nullptr) errors->push_back(err);
    for (Message& m : Drain(records, count)) got.push_back(std::move(m));
  }
  return got;
}

// A poll's messages are added together, so PollUntil may return more than n with this condition.
inline auto AtLeast(size_t n) {
  return [n](const std::vector<Message>& got) { return got.size() >= n; };
}

// The ids of the partitions the consumer reads now.
inline std::set<int> AssignedIdsOf(streams_consumer_t consumer) {
  streams_topic_partition_t* assigned = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(streams_consumer_get_assignment(consumer, &assigned, &count), 0);
  std::set<int> ids;
  for (uint32_t i = 0; i < count; ++i) {
    int id = -1;
    EXPECT_EQ(streams_topic_partition_get_partition_id(assigned[i], &id), 0);
    // Topics are not told apart: partition 0 of two topics gives a single id.
    ids.insert(id);
    streams_topic_partition_destroy(assigned[i]);
  }
  // The handles were destroyed one by one above; the array that held them is a separate
  // allocation.
  std::free(assigned);
  return ids;
}

}  // namespace vesk::fs::test
