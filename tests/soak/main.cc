// Usage: soak-run MODE SECONDS SEED [CREW...]
//
// Workers (worker.h) use one client through the C interface while a saboteur (saboteur.h) makes the
// stand-in cluster fail. The crews (crew.h) work beside them, on tables and streams; "files" and
// the crews' names choose some of them, all by default. A cycle is a few rounds, after which all
// files are deleted and the crews clear what they have made, and the process has to hold no more
// than it did early on: no more descriptors and threads than after the first cycle, and once the
// caches are filled, no more heap than then (before, the rounds still lengthen and the heap grows
// with them). The seed fixes every choice, but not how the threads interleave, so a failure may
// need several runs to show again.
//
// The verdict goes to standard output; standard error has the library's traces.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/string_printf.h"
#include "client/fid_cache.h"
#include "client/fidmap.h"
#include "client/inode_table.h"
#include "common.pb.h"
#include "soak/crew.h"
#include "soak/resources.h"
#include "soak/worker.h"
#include "support/wait_for.h"

namespace vesk::fs::soak {
namespace {

using std::chrono::steady_clock;

struct Mode {
  std::string_view name;
  bool secure;
  bool remote;
};

constexpr Mode kModes[] = {{"plain-network", false, true},
                           {"plain-shared", false, false},
                           {"secure-network", true, true},
                           {"secure-shared", true, false}};

constexpr Weather kCycle[] = {Weather::kOrdinary, Weather::kDamagedWrites, Weather::kOrdinary,
                              Weather::kTimeOuts};
// Rounds start short and grow, so that the two cycles of the shortest run are soon over.
constexpr int kStepsOfFirstRounds = 30;
constexpr int kMostStepsPerRound = 150;
constexpr int kCyclesBeforeFillingCaches = 10;

constexpr int kCompressors[kWorkers] = {0, FCT_LZF, FCT_LZ4, FCT_ZLIB};
constexpr uint64_t kChunkSize = 256 << 10;
constexpr int kEntriesPerPage = 3;
// The client's time of day runs far ahead.
constexpr int64_t kTicketSeconds = int64_t{50} * 365 * 86400;

constexpr char kFiles[] = "files";

class Soak {
 public:
  // `chosen` names the crews to run, "files" for the file workers; all when it is empty.
  Soak(const Mode& mode, uint64_t seed, const std::vector<std::string>& chosen)
      : mode_(mode),
        cluster_({.radis = 3,
                  .secure = mode.secure,
                  .remote = mode.remote,
                  .chunkSize = kChunkSize,
                  .recordRequests = false}),
        saboteur_(cluster_, seed),
        stage_{Connect(), cluster_, saboteur_, seed} {
    const auto isChosen = [&](const std::string& name) {
      return chosen.empty() || std::ranges::find(chosen, name) != chosen.end();
    };
    for (int i = 0; isChosen(kFiles) && i < kWorkers; ++i) {
      const std::string root = "/w" + std::to_string(i);
      cluster_.MakeDirectory(root, {.compressor = kCompressors[i]});
      workers_.emplace_back(stage_, i, root);
    }
    int index = kWorkers;
    for (const Crew* crew : Crew::all()) {
      if (!isChosen(crew->name())) continue;
      for (int i = 0; i < crew->workers(); ++i) {
        tasks_.push_back({crew, crew->MakeWorker(stage_, index++)});
      }
    }
  }

  ~Soak() { hdfsDisconnect(stage_.fs); }

  void Run(std::chrono::seconds duration) {
    cluster_.SetPageLimit(kEntriesPerPage);
    const steady_clock::time_point end = steady_clock::now() + duration;
    RunCycle();
    Resources warm = Resources::Now();
    bool filled = false;
    do {
      if (cycles_ == kCyclesBeforeFillingCaches) {
        FillCaches();
        warm = Resources::Now();
        filled = true;
      }
      RunCycle();
      CheckFlatSince(warm, /*heapToo=*/filled);
    } while (steady_clock::now() < end);
    Report(warm);
  }

 private:
  hdfsFS Connect() {
    journal_.Note("connect");
    if (mode_.secure) {
      cluster_.IssueTicket({"soak", getuid(), {getgid()}}, /*canImpersonate=*/true, kTicketSeconds);
    }
    hdfsFS fs = hdfsConnect("default", 0);
    if (fs == nullptr) journal_.Fail("errno %d", errno);
    return fs;
  }

  // The caches keep what they know of deleted files until they are full, which would take an hour
  // and look like a leak until then. The first cycles add too little to matter.
  void FillCaches() {
    constexpr size_t kFiles = std::max(FidCache::kMaxEntries, InodeTab::LruSz);
    constexpr uint64_t kSpanOfMapEntry = Fidmap::MaxFids * kChunkSize;
    constexpr uint64_t kSize = (Fidmap::FidLruSz + 1) * kSpanOfMapEntry;
    cluster_.WriteFile("/ballast/holes", "", {.size = kSize});
    cluster_.MakeFiles("/ballast", kFiles);

    for (size_t i = 0; i < kFiles; ++i) {
      const std::string path = "/ballast/f" + std::to_string(i);
      journal_.Note("exists %s", path.c_str());
      if (hdfsExists(stage_.fs, path.c_str()) != 0) journal_.Fail("it does not");
    }

    hdfsFile holes = hdfsOpenFile(stage_.fs, "/ballast/holes", O_RDONLY, 0, 0, 0);
    for (uint64_t offset = kChunkSize; offset < kSize; offset += kSpanOfMapEntry) {
      journal_.Note("pread /ballast/holes at %lu", offset);
      char byte;
      if (hdfsPread(stage_.fs, holes, offset, &byte, 1) != 1) journal_.Fail("errno %d", errno);
    }
    hdfsCloseFile(stage_.fs, holes);
  }

  void RunCycle() {
    journal_.Note("plant %s", kSharedFile);
    cluster_.WriteFile(kSharedFile, "", {.compressor = kCompressors[cycles_++ % kWorkers]});
    const int steps = std::min(cycles_ * kStepsOfFirstRounds, kMostStepsPerRound);
    for (const Weather weather : kCycle) {
      InAllWorkers(
          weather, [&](Worker& worker) { worker.RunRound(weather, steps); },
          [&](Task& task) { task.RunRound(weather, steps); });
    }
    InAllWorkers(Weather::kOrdinary, &Worker::Clear, &Task::Clear);
    journal_.Note("delete %s", kSharedFile);
    if (hdfsDelete(stage_.fs, kSharedFile, /*recursive=*/0) != 0) journal_.Fail("errno %d", errno);
  }

  template <typename Work, typename Job>
  void InAllWorkers(Weather weather, Work work, Job job) {
    journal_.Note("cycle %d, weather %d", cycles_, static_cast<int>(weather));
    journal_.Rest();
    const std::jthread faults([&](const std::stop_token& stop) { saboteur_.Run(weather, stop); });
    std::vector<std::jthread> threads;
    for (Worker& worker : workers_) threads.emplace_back(work, std::ref(worker));
    for (const auto& [crew, task] : tasks_) threads.emplace_back(job, std::ref(*task));
  }

  // The library's threads may still be putting things away. Each open consumer may keep a fetcher
  // for each set of servers and one for partitions not yet placed, and has a committer if it
  // commits on its own.
  Resources::ConsumerThreads ConsumerThreads() const {
    Resources::ConsumerThreads threads;
    for (const auto& [crew, task] : tasks_) {
      const Task::Consumers consumers = task->consumers();
      threads.mostFetchers += consumers.open * (saboteur_.serverSets() + 1);
      threads.committers += consumers.autoCommitting;
    }
    return threads;
  }

  void CheckFlatSince(const Resources& warm, bool heapToo) {
    const Resources::ConsumerThreads consumers = ConsumerThreads();
    journal_.Note("count resources, at most %ld fetchers and %ld committers",
                  consumers.mostFetchers, consumers.committers);
    if (test::WaitFor([&] { return Resources::Now().AreFlatSince(warm, consumers, heapToo); }))
      return;
    const Resources now = Resources::Now();
    journal_.Fail(
        "%s have grown to %s, with at most %ld fetchers and %ld committers (more "
        "threads: %s)",
        warm.ToString().c_str(), now.ToString().c_str(), consumers.mostFetchers,
        consumers.committers, now.MoreThreadsThan(warm).c_str());
  }

  uint64_t Total(uint64_t Worker::Totals::* figure) const {
    uint64_t total = 0;
    for (const Worker& worker : workers_) total += worker.totals().*figure;
    return total;
  }

  void Report(const Resources& warm) const {
    using Totals = Worker::Totals;
    const uint64_t local = Total(&Totals::bytesReadLocally);
    if (!workers_.empty() && (local == 0) != mode_.remote) {
      journal_.Fail("the data has taken the wrong road");
    }

    int faults = 0;
    std::string kinds;
    for (const auto& [kind, count] : saboteur_.tally()) {
      faults += count;
      kinds += StringPrintf("%s%d %s", kinds.empty() ? "" : ", ", count, kind.c_str());
    }
    printf("passed: %lu steps, %lu MiB written, %lu MiB read (%lu through shared memory)\n",
           Total(&Totals::steps), Total(&Totals::bytesWritten) >> 20,
           Total(&Totals::bytesRead) >> 20, local >> 20);
    printf("  %d faults: %s\n", faults, kinds.c_str());
    printf("  %lu errors that the faults excuse\n", Total(&Totals::excusedErrors));
    ReportCrews();
    printf("  early: %s\n  late:  %s\n", warm.ToString().c_str(),
           Resources::Now().ToString().c_str());
    const Resources::ConsumerThreads consumers = ConsumerThreads();
    if (consumers.mostFetchers > 0) {
      printf(
          "  allowed to consumers: %ld fetchers (one for each of %ld sets of servers and one "
          "more, a consumer), %ld committers\n",
          consumers.mostFetchers, saboteur_.serverSets(), consumers.committers);
    }
  }

  void ReportCrews() const {
    std::map<const Crew*, Tally> tallies;
    for (const auto& [crew, task] : tasks_) {
      const Tally tally = task->tally();
      Tally& sum = tallies[crew];
      sum.steps += tally.steps;
      sum.excusedErrors += tally.excusedErrors;
      for (const auto& [name, count] : tally.figures) sum.figures[name] += count;
    }
    for (const auto& [crew, sum] : tallies) {
      std::string figures;
      for (const auto& [name, count] : sum.figures)
        figures += StringPrintf(", %lu %s", count, name.c_str());
      printf("  %s: %lu steps%s, %lu excused errors\n", crew->name().c_str(), sum.steps,
             figures.c_str(), sum.excusedErrors);
    }
  }

  struct CrewTask {
    const Crew* crew;
    std::unique_ptr<Task> task;
  };

  const Mode mode_;
  Journal journal_{"main"};
  const test::Cluster cluster_;
  Saboteur saboteur_;
  Stage stage_;
  std::deque<Worker> workers_;
  std::vector<CrewTask> tasks_;
  int cycles_ = 0;
};

bool IsCrew(const std::string& name) {
  return name == kFiles ||
         std::ranges::any_of(Crew::all(), [&](const Crew* crew) { return crew->name() == name; });
}

}  // namespace
}  // namespace vesk::fs::soak

int main(int argc, char** argv) {
  using namespace vesk::fs::soak;
  for (const Mode& mode : kModes) {
    if (argc < 4 || mode.name != argv[1]) continue;
    const std::vector<std::string> crews(argv + 4, argv + argc);
    if (!std::ranges::all_of(crews, IsCrew)) break;
    std::string run = vesk::fs::StringPrintf("%s, seed %s", argv[1], argv[3]);
    for (const std::string& crew : crews) run += ", " + crew;
    printf("%s\n", run.c_str());
    fflush(stdout);  // A crash is to leave the seed behind too.
    const Watchdog watchdog(run);
    Soak(mode, strtoull(argv[3], nullptr, 10), crews).Run(std::chrono::seconds(atoi(argv[2])));
    return EXIT_SUCCESS;
  }
  fputs("Usage: soak-run {plain|secure}-{network|shared} SECONDS SEED [CREW...]\n", stderr);
  return EXIT_FAILURE;
}
