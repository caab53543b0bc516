// What a program pays that makes a record for each message, sends it and destroys it in its
// callback, as the README shows: against the same records made beforehand and sent as they stand,
// from 1 thread and from 4; and 4 threads against 1, since callers that share a producer must not
// slow each other down. It calls the library through its public header alone, so that
// scripts/bench --against runs it on another build of the library as it is.

#include <vesk_streams.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cluster_fixture/cluster.h"
#include "support/compare.h"
#include "support/producer_records.h"

namespace vesk::fs::bench {
namespace {

constexpr int kRecords = 1 << 18;  // A round's.

class Bench {
 public:
  Bench() : cluster_({.secure = false, .recordRequests = false}), producer_(NewProducer()) {}
  ~Bench() { streams_producer_destroy(producer_); }

  // Each round sends into a stream of its own, which goes afterwards, so that the stand-in does
  // not keep the rows of all rounds. The keys are the program's, made before the round.
  Measurement RecordEachMessage(int threads) {
    return Round([this, threads](const std::string& topic) {
      std::vector<std::string> keys(kRecords);
      for (int i = 0; i < kRecords; ++i) keys[i] = Key(i);
      streams_topic_partition_t tp = nullptr;
      Require(streams_topic_partition_create(topic.c_str(), -1, &tp) == 0,
              "streams_topic_partition_create");
      Acks acks;
      const double seconds = SecondsToSend(producer_, kRecords, threads, [&](int i) {
        streams_producer_record_t record = nullptr;
        if (int err = streams_producer_record_create(tp, keys[i].data(), kKeyBytes, Value().data(),
                                                     kValueBytes, &record)) {
          return err;
        }
        return streams_producer_send(producer_, record, Acks::CountAndDestroy, &acks);
      });
      Require(acks.Total() == kRecords, "every record acknowledged");
      streams_topic_partition_destroy(tp);
      return seconds;
    });
  }

  Measurement ReadyMade(int threads) {
    return Round([this, threads](const std::string& topic) {
      Records records(topic, kRecords);
      Acks acks;
      const double seconds = SecondsToSend(producer_, kRecords, threads, [&](int i) {
        return streams_producer_send(producer_, records.records[i], Acks::Count, &acks);
      });
      Require(acks.Total() == kRecords, "every record acknowledged");
      return seconds;
    });
  }

 private:
  // A measurement of `send`, which sends the records of a round to the topic it is given.
  template <typename Send>
  Measurement Round(Send send) {
    return [this, send] {
      const std::string stream = "/s" + std::to_string(streams_++);
      cluster_.MakeStream(stream, /*autoCreate=*/true, kPartitions);
      MakeTopic(producer_, stream + ":t");
      const double seconds = send(stream + ":t");
      cluster_.Remove(stream);
      return kRecords / seconds;
    };
  }

  test::Cluster cluster_;
  streams_producer_t producer_;
  int streams_ = 0;
};

// For a profiler: `rounds` rounds of records made for each message (`each`) or made beforehand
// (`ready`) from `threads` threads, each on a line of its own: the rate, and the CPU seconds of
// this process (not the stand-in's) that the round took.
void Profile(bool each, int threads, int rounds) {
  Bench bench;
  const Measurement measurement =
      each ? bench.RecordEachMessage(threads) : bench.ReadyMade(threads);
  PrintRounds(measurement, rounds);
}

}  // namespace
}  // namespace vesk::fs::bench

int main(int argc, char** argv) {
  using namespace vesk::fs::bench;
  if (argc == 4 && (std::strcmp(argv[1], "each") == 0 || std::strcmp(argv[1], "ready") == 0)) {
    Profile(std::strcmp(argv[1], "each") == 0, std::atoi(argv[2]), std::atoi(argv[3]));
    return 0;
  }
  Bench bench;
  Compare({"C producer, a record made, sent and destroyed in its callback for each message / "
           "records made beforehand, 1 thread",
           "records", 0, 3},
          bench.RecordEachMessage(1), bench.ReadyMade(1));
  Compare({"C producer, a record made, sent and destroyed in its callback for each message / "
           "records made beforehand, 4 threads",
           "records", 0, 3},
          bench.RecordEachMessage(4), bench.ReadyMade(4));
  Compare({"C producer, a record made for each message, from 4 threads / from 1 thread", "records",
           1.5, 3},
          bench.RecordEachMessage(4), bench.RecordEachMessage(1));
}
