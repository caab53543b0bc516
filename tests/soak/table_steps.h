// What the crews of tables share.
#pragma once

#include <string>
#include <utility>

#include "soak/crew.h"
#include "soak/dice.h"
#include "soak/journal.h"
#include "soak/saboteur.h"
#include "soak/table_rows.h"

namespace vesk::fs::soak {

// The tablets of `table` split, merge and move from now on, among those of the other tables, and
// table calls fail, lose their replies and are held. While the workers are made.
void AddTable(Saboteur& saboteur, const std::string& table);

// A worker of a table of its own. A round makes its steps, then writes what it still buffers and
// compares the table with its model; a cycle ends with the table made again, empty.
class TableTask : public Task {
 public:
  void RunRound(Weather weather, int steps) final {
    weather_ = weather;
    if (weather == Weather::kTimeOuts) steps *= stepsUnderTimeOuts_;
    for (int i = 0; i < steps; ++i) Step();
    tally_.steps += steps;
    Flush();
    CompareWithServers();
    journal_.Rest();
  }

  void Clear() final {
    Flush();
    Recreate();
    journal_.Rest();
  }

  Tally tally() const final { return tally_; }

 protected:
  // `kind` names the worker in the journal, as "table" or "document".
  TableTask(Stage& stage, std::string table, int index, const std::string& kind)
      : stage_(stage),
        table_(std::move(table)),
        dice_(stage.seed, index),
        journal_(kind + " worker " + std::to_string(index)) {}

  // The row as the stand-in holds it, past every cache of the library, for a failure's report.
  std::string HeldRow(const std::string& key) const;
  // Fails the run for a key whose cell shows its changes out of order (`wrong`, of
  // ChangeOrder::Check), with the key's last changes and what the servers hold.
  [[noreturn]] void FailOrder(const ChangeOrder& order, const std::string& key,
                              const std::string& wrong);

  virtual void Step() = 0;
  // Until every buffered update has its status.
  virtual void Flush() = 0;
  virtual void CompareWithServers() = 0;
  // Drops the table and makes it again, empty, behind the client's back.
  virtual void Recreate() = 0;

  Stage& stage_;
  const std::string table_;
  Dice dice_;
  Journal journal_;
  Tally tally_;
  Weather weather_ = Weather::kOrdinary;
  // The steps of a round under time-outs for each of another round. The storms of that weather are
  // slow beside the calls, so a round of as many steps as the others sees only a few.
  int stepsUnderTimeOuts_ = 1;
};

}  // namespace vesk::fs::soak
