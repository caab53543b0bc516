// What the check at the door of every exported function costs: on each C front, a call that does
// nothing past the door but read or write one field of its handle, which takes the door's time at
// most, against the cheapest call of the front that does work (the ratio's inverse is the door's
// share of it); and that call from 4 threads on one handle against 1, since threads that share a
// handle must not meet in it at every call. Through the public headers alone, so that
// scripts/bench --against times a library without the door just as well.

#include <fcntl.h>
#include <hdfs.h>
#include <vesk_fuse.h>
#include <vesk_hb.h>
#include <vesk_streams.h>

#include <cstdint>
#include <string>

#include "cluster_fixture/cluster.h"
#include "support/compare.h"
#include "support/loopback.h"
#include "support/producer_records.h"

namespace vesk::fs::bench {
namespace {

constexpr int kFileBytes = 1 << 20;

void Streams() {
  static const std::string key = Key(0);
  streams_topic_partition_t tp = nullptr;
  Require(streams_topic_partition_create("/s:t", -1, &tp) == 0, "streams_topic_partition_create");
  streams_producer_record_t record = nullptr;
  Require(streams_producer_record_create(tp, key.data(), kKeyBytes, Value().data(), kValueBytes,
                                         &record) == 0,
          "streams_producer_record_create");
  const auto getKey = [record] {
    const void* key = nullptr;
    uint32_t size = 0;
    Require(streams_producer_record_get_key(record, &key, &size) == 0, "get_key");
    DoNotOptimize(key);
  };
  const auto made = [tp] {
    streams_producer_record_t made = nullptr;
    Require(streams_producer_record_create(tp, key.data(), kKeyBytes, Value().data(), kValueBytes,
                                           &made) == 0 &&
                streams_producer_record_destroy(made) == 0,
            "a record made and destroyed");
  };
  Compare({"Door, streams: streams_producer_record_get_key / a record made and destroyed", "calls"},
          Repeating(1, getKey), Repeating(1, made));
  Compare({"Door, streams: streams_producer_record_get_key on one record, 4 threads / 1", "calls"},
          RepeatingInThreads(4, 1, [&](int) { getKey(); }),
          RepeatingInThreads(1, 1, [&](int) { getKey(); }));
  streams_producer_record_destroy(record);
  streams_topic_partition_destroy(tp);
}

void Hb() {
  const byte_t row[] = "row";
  hb_get_t get = nullptr;
  Require(hb_get_create(row, sizeof(row), &get) == 0, "hb_get_create");
  const auto setTimestamp = [get] {
    Require(hb_get_set_timestamp(get, 1) == 0, "hb_get_set_timestamp");
  };
  const auto made = [&row] {
    hb_get_t made = nullptr;
    Require(hb_get_create(row, sizeof(row), &made) == 0 && hb_get_destroy(made) == 0,
            "a get made and destroyed");
  };
  Compare({"Door, hb: hb_get_set_timestamp / a get made and destroyed", "calls"},
          Repeating(1, setTimestamp), Repeating(1, made));
  Compare({"Door, hb: hb_get_set_timestamp on one get, 4 threads / 1", "calls"},
          RepeatingInThreads(4, 1, [&](int) { setTimestamp(); }),
          RepeatingInThreads(1, 1, [&](int) { setTimestamp(); }));
  hb_get_destroy(get);
}

// hdfsTell reads the position of an open file, and a byte read sequentially comes from the pages
// that the file's stream holds but for one read in a megabyte.
void Hdfs() {
  test::Cluster cluster({.secure = false, .recordRequests = false});
  cluster.WriteFile("/f", std::string(kFileBytes, 'x'));
  hdfsFS fs = hdfsConnect("default", 0);
  Require(fs != nullptr, "hdfsConnect");
  hdfsFile file = hdfsOpenFile(fs, "/f", O_RDONLY, 0, 0, 0);
  Require(file != nullptr, "hdfsOpenFile");
  const auto tell = [fs, file] { Require(hdfsTell(fs, file) >= 0, "hdfsTell"); };
  const auto readByte = [fs, file] {
    char byte = 0;
    if (hdfsRead(fs, file, &byte, 1) == 1) return;
    Require(hdfsSeek(fs, file, 0) == 0 && hdfsRead(fs, file, &byte, 1) == 1, "hdfsRead");
  };
  Compare({"Door, hdfs: hdfsTell / a byte read from an open file's stream", "calls"},
          Repeating(1, tell), Repeating(1, readByte));
  // The FUSE daemon's calls take the client's handle; this one does nothing but pass the door.
  Compare({"Door, fuse: fuseMarkClient / a byte read from an open file's stream", "calls"},
          Repeating(1, [fs] { Require(fuseMarkClient(fs, 0) == 0, "fuseMarkClient"); }),
          Repeating(1, readByte));
  Compare({"Door, hdfs: hdfsTell on one file, 4 threads / 1", "calls"},
          RepeatingInThreads(4, 1, [&](int) { tell(); }),
          RepeatingInThreads(1, 1, [&](int) { tell(); }));
  Require(hdfsCloseFile(fs, file) == 0 && hdfsDisconnect(fs) == 0, "hdfsCloseFile");
}

}  // namespace
}  // namespace vesk::fs::bench

int main() {
  vesk::fs::bench::Streams();
  vesk::fs::bench::Hb();
  vesk::fs::bench::Hdfs();
}
