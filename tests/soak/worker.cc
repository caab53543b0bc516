/*
 * Draws random file system calls and checks their outcomes against a model of the tree. RunRound
 * takes weighted random steps, closes the files they left open, and then compares the model with
 * what the servers hold, read through the cluster fixture and not through the mount under test.
 * The weather of the round is kept for Step, which turns changing steps into reads while calls
 * time out. Differences go to the journal as failures; ExpectUpdate excuses a repeated update, but
 * then compares the whole tree at once.
 */
#include "soak/worker.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace vesk::fs::soak {

Worker::Worker(const Stage& stage, int index, const std::string& root)
    : stage_(stage),
      fs_(stage.fs),
      index_(index),
      dice_(stage.seed, index),
      journal_("worker " + std::to_string(index)),
      tree_(root) {}

void Worker::RunRound(Weather weather, int steps) {
  weather_ = weather;
  for (int i = 0; i < steps; ++i) Step();
  totals_.steps += steps;

  // The closes come before the comparison, which skips the contents of files that are still open.
  CloseStreamsBelow(tree_.root());
  CloseSharedFile();
  CompareWithServers();
  journal_.Rest();
}

void Worker::Clear() {
  for (const std::string& path : tree_.Children(tree_.root())) DeleteTree(path);
  records_.clear();
  CompareWithServers();
  journal_.Rest();
}

void Worker::Step() {
  struct Kind {
    void (Worker::*run)();
    size_t percent;
    bool changes;
  };
  static constexpr Kind kKinds[] = {
      {&Worker::Open, 10, false},     {&Worker::Read, 18, false},
      {&Worker::Write, 20, true},     {&Worker::Seek, 3, false},
      {&Worker::Flush, 3, true},      {&Worker::Close, 3, false},
      {&Worker::Stat, 7, false},      {&Worker::List, 5, false},
      {&Worker::Delete, 3, true},     {&Worker::Rename, 6, true},
      {&Worker::Link, 2, true},       {&Worker::MakeDirectory, 2, true},
      {&Worker::ChangeMode, 2, true}, {&Worker::UseSharedFile, 16, true},
  };
  size_t roll = dice_.Below(100);
  const Kind* kind = kKinds;
  // The percentages add up to 100 and the roll is at most 99, so the walk ends within the table. A
  // roll of 30 passes Open (20 left) and Read (2 left) and stops at Write.
  for (; roll >= kind->percent; ++kind) roll -= kind->percent;
  (this->*(kind->changes && weather_ == Weather::kTimeOuts ? &Worker::Read : kind->run))();
}

void Worker::CompareWithServers() {
  journal_.Note("compare the tree with the servers");
  for (const auto& [path, node] : tree_.nodes()) {
    if (node->isDirectory) {
      std::vector<std::string> names = tree_.Children(path);
      std::ranges::transform(names, names.begin(), NameOf);
      if (stage_.cluster.List(path) != names) journal_.Fail("%s has other entries", path.c_str());
    } else if (!IsOpen(node)) {
      ExpectBytes(path.c_str(), 0, stage_.cluster.ReadFile(path), node->contents.bytes());
    }
    if (node->mode && std::cmp_not_equal(*node->mode, stage_.cluster.Stat(path).mode)) {
      journal_.Fail("%s has another mode", path.c_str());
    }
  }
}

void Worker::Expect(int err, int expected) const {
  if (err == expected) return;
  journal_.Fail("got %d (%s) and not %d (%s)", err, STRERROR(err), expected, STRERROR(expected));
}

void Worker::ExpectUpdate(const std::function<int()>& call, int expected, int whenRepeated) {
  const uint64_t backoffs = Saboteur::BackoffsOfThisThread();
  // ErrorOf reads errno, so it has to follow the call before anything else can overwrite it.
  const int err = ErrorOf(call());
  const bool repeated = Saboteur::BackoffsOfThisThread() != backoffs;
  // A first sending whose reply was lost may have done the work, so the repeat's error is accepted
  // where success was expected. The comparison then shows whether the change was really made.
  if (repeated && ((expected == 0 && err == whenRepeated) || err == ETIMEDOUT)) {
    journal_.Note("  which was repeated and gave %d", err);
    ++totals_.excusedErrors;
    return CompareWithServers();
  }
  Expect(err, expected);
}

void Worker::ExpectBytes(const char* source, size_t offset, std::string_view seen,
                         std::string_view expected) const {
  if (seen == expected) return;
  const size_t same = std::ranges::mismatch(seen, expected).in1 - seen.begin();
  journal_.Fail("%s gave %zu bytes of %zu, right up to offset %zu", source, seen.size(),
                expected.size(), offset + same);
}

// Noise, or a phrase over and over, which compresses.
std::string Worker::SomeBytes(size_t length) {
  constexpr size_t kLongestPhrase = 500;
  const size_t phrase = dice_.OneIn(3) ? length : dice_.Between(1, kLongestPhrase);
  std::string bytes;
  // Noise comes 8 bytes at a time and is then doubled: a phrase of 10 becomes 16 bytes, and a
  // length of 100 is cut from 128. The phrase is empty only when the length is 0, so the doubling
  // ends.
  while (bytes.size() < phrase) {
    const uint64_t bits = dice_.Bits();
    bytes.append(reinterpret_cast<const char*>(&bits), sizeof bits);
  }
  while (bytes.size() < length) bytes += bytes;
  bytes.resize(length);
  return bytes;
}

}  // namespace vesk::fs::soak
