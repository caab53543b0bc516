// What the statistics of a table's replication are made of.
#pragma once

namespace vesk::fs {

class TableActivity;

// Adds one container's backlog to the sum over the volume. A replica new to the sum is copied in;
// for one it holds, the oldest pending change wins, 0 (nothing pending) never does, the newest is
// kept, the counts add up, and an error is added unless one of its code is there already.
void MergeTableActivityReports(const TableActivity& curReport, TableActivity* aggrReport);

}  // namespace vesk::fs
