// Kinds of work beside the file workers. Each kind is a crew of workers, one thread each, made
// once for the run and given the same rounds as the file workers, in the same weather:
//
//   const Crew kTopics{"topics", 2, [](Stage& stage, int index) -> std::unique_ptr<Task> {
//     return std::make_unique<TopicWorker>(stage, index);
//   }};
//
// A crew registers itself by such an object at namespace scope in its own file, and may give the
// saboteur hazards of its own (Saboteur::AddHazard) while its workers are made.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "soak/saboteur.h"
#include "soak/worker.h"

namespace vesk::fs::soak {

// What a worker has done, for the report. `figures` are named counts that the crew chooses, summed
// over its workers and printed as they are.
struct Tally {
  uint64_t steps = 0;
  uint64_t excusedErrors = 0;
  std::map<std::string, uint64_t> figures = {};
};

// The random calls of one thread, each checked against the worker's model. Used by one thread at a
// time; made and destroyed on the main thread.
class Task {
 public:
  virtual ~Task() = default;

  // Makes `steps` steps, and ends with nothing of its own in flight and the servers' state compared
  // with the model. A wrong result or an error that no fault excuses fails the run (Journal::Fail).
  virtual void RunRound(Weather weather, int steps) = 0;
  // Ends a cycle: removes or forgets what the worker has made, so that the process holds no more
  // than it did early on (the cycle's resources are counted right after).
  virtual void Clear() = 0;
  virtual Tally tally() const = 0;
  // The stream consumers that the worker keeps open, and how many of them commit on a thread of
  // their own.
  struct Consumers {
    int64_t open = 0;
    int64_t autoCommitting = 0;
  };
  virtual Consumers consumers() const { return {}; }
};

class Crew {
 public:
  // `index` counts all workers of all crews from kWorkers on, so that it picks a stream of dice of
  // its own: Dice(stage.seed, index).
  using Make = std::function<std::unique_ptr<Task>(Stage& stage, int index)>;

  Crew(std::string name, int workers, Make make);

  // In the order of their names. "files" is not among them.
  static const std::vector<const Crew*>& all();

  const std::string& name() const { return name_; }
  int workers() const { return workers_; }
  std::unique_ptr<Task> MakeWorker(Stage& stage, int index) const { return make_(stage, index); }

 private:
  const std::string name_;
  const int workers_;
  const Make make_;
};

}  // namespace vesk::fs::soak
