/*
 * Merges several token rows into one, column by column and newest version first, leaving out what
 * deletes and limits remove. Each input is a parser standing at a token and moves only forward, so
 * each step has to leave it where the next one expects it. The rows' own deletes are read first,
 * then ReduceMap picks the columns. Within a column the deletes of all inputs are gathered before
 * any value is judged, since a delete in one row can cover a value in another.
 */
#include "rowformat/row_merger.h"

#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/time_units.h"

namespace vesk::fs {
namespace {

bool AtValue(const RowColParseCtx& input) { return input.state == RowColParseCtx::kFoundValue; }
bool AtColumn(const RowColParseCtx& input) { return input.state == RowColParseCtx::kFoundField; }

// To the next value or column name, or the end.
int Advance(RowColParseCtx& input) {
  // The time of a base time token stays in the context, where ChooseBaseTS looks for it.
  do {
    if (int err = RowColParseNext(&input)) return err;
  } while (input.state == RowColParseCtx::kFoundBaseTS);
  return 0;
}

int SkipValues(RowColParseCtx& input) {
  while (AtValue(input)) {
    if (int err = Advance(input)) return err;
  }
  return 0;
}

int SkipColumnsBefore(StringRef name, RowColParseCtx& input) {
  // Relies on ascending column names. With columns a and c and the name b, a is skipped and the
  // input waits at c, where ReduceValues finds no match for b.
  while (AtColumn(input) && input.field < name) {
    if (Advance(input) || SkipValues(input)) return -1;
  }
  return 0;
}

// Between two values with the same cell time.
bool Supersedes(const RowColParseCtx& later, const RowColParseCtx& earlier) {
  const auto order = later.rctime.CmpEntryTS(earlier.rctime);
  // With equal entry times the greater bytes win, so the choice rests on the contents.
  return order != 0 ? order > 0 : later.value.data >= earlier.value.data;
}

}  // namespace

RowMerger::RowMerger(const RowColReducer& reducer, RowMeta* meta, PrinterCB cb, void* cbarg)
    : reducer_(reducer),
      options_(reducer.options_),
      emitter_(cb, cbarg, reducer.cellTSRange_, meta) {
  if (meta) meta->SetCompressedTimes(options_.compressTime);
}

int RowMerger::Reduce(std::span<const StringRef> rows, std::span<const RowColTime> defTS) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const RowColTime& time = i < defTS.size() ? defTS[i] : Input::kDefaultTime;
    // The position goes in negated, 0, -1, -2 and so on, so an earlier row has the greater number.
    const int32_t mergeSeq = -static_cast<int32_t>(i);
    inputs_.push_back(Input(rows[i], {time.EntryTS(), time.CellTS(), time.MsUniq(), mergeSeq}));
    if (int err = ReduceRowDeletes(inputs_[i])) return err;
  }
  // Has to wait until every input has moved past its head, where its base time would turn up, and
  // has to come before the first column is emitted.
  if (options_.compressTime) emitter_.UseCompactTimes(ChooseBaseTS());
  if (options_.keepDeletes) {
    // Null, because no wider deletes stand above the row's own; a column's deletes are folded
    // against these.
    rowDeletes_.Fold(nullptr, options_.minCellTS, options_.minDelEntryTS, options_.compressTime,
                     emitter_.rowDelFoldedList());
  }
  if (int err = ReduceMap()) return err;
  emitter_.EndRow();
  return 0;
}

int RowMerger::ReduceRowDeletes(Input& input) {
  if (int err = Advance(input)) return err;
  while (AtValue(input) && input.value.type == kRowColDeleteAll) {
    UpdateMaxEntryTm(input.rctime);
    rowDeletes_.Add(input.rctime, DeleteTypeAll);
    if (int err = Advance(input)) return err;
  }
  // Passes what is left of the head, such as the map token, so that the input stands at its first
  // column or at its end.
  return SkipValues(input);
}

int64_t RowMerger::ChooseBaseTS() const {
  // The first row with a positive time decides, and its default entry time goes before its own
  // base time. The clock serves only when no row has either.
  for (const Input& input : inputs_) {
    if (input.defaultTS.EntryTS() > 0) return input.defaultTS.EntryTS();
    if (input.baseTS > 0) return input.baseTS;
  }
  return WallSeconds() * kMillisPerSecond;
}

int RowMerger::ReduceMap() {
  // The projected names have to be ascending, as an input that has passed a column cannot return
  // to it.
  for (const StringRef column : options_.fields) {
    for (Input& input : inputs_) {
      if (int err = SkipColumnsBefore(column, input)) return err;
    }
    if (int err = ReduceValues(column)) return err;
  }
  if (!options_.fields.empty()) return 0;

  while (true) {
    // With inputs at a, c and a, the smallest name is a. ReduceValues then moves both inputs that
    // stand at it, so the smallest name rises until no input is at a column.
    std::optional<StringRef> smallest;
    for (const Input& input : inputs_) {
      if (AtColumn(input) && (!smallest || input.field < *smallest)) smallest = input.field;
    }
    if (!smallest) return 0;
    if (int err = ReduceValues(*smallest)) return err;
  }
}

int RowMerger::ReduceValues(StringRef column) {
  matches_.clear();
  cellDeletes_.Clear();
  for (Input& input : inputs_) {
    if (!AtColumn(input) || input.field != column) continue;
    matches_.push_back(&input);
    if (int err = ReduceCellDeletes(input)) return err;
  }

  emitter_.StartColumn(column);
  if (options_.keepDeletes) EmitCellDeletes();
  for (int counted = 0;;) {
    Input* best = nullptr;
    if (int err = FindNewestVersion(&best)) return err;
    if (!best) break;
    if (Counts(*best, column, counted)) {
      ++counted;
      // A version below reqMinCellTS is not written but still uses up a place. With maxNumValues
      // 2, reqMinCellTS 25 and versions 30, 20 and 10 that pass the other limits, 30 is written,
      // 20 only counts, and 10 finds no place left.
      if (best->rctime.CellTS() >= options_.reqMinCellTS) {
        emitter_.AddValue(best->value.type, best->rctime, best->value.data);
      }
    }
    // Without this step the next round would find the same version again.
    if (int err = Advance(*best)) return err;
  }
  emitter_.EndColumn();
  return 0;
}

int RowMerger::ReduceCellDeletes(Input& input) {
  if (int err = Advance(input)) return err;
  while (AtValue(input) && IsRowColDelete(input.value.type)) {
    UpdateMaxEntryTm(input.rctime);
    if (input.value.type == kRowColDeleteAll) {
      cellDeletes_.Add(input.rctime, DeleteTypeAll);
    } else if (input.rctime.CellTS() < options_.maxCellTS) {
      // Exact deletes at or above maxCellTS are left out; Counts turns away the versions up there
      // in any case.
      cellDeletes_.Add(input.rctime, DeleteTypeExact);
    }
    if (int err = Advance(input)) return err;
  }
  return 0;
}

void RowMerger::EmitCellDeletes() {
  // The result goes to a separate list because SkipToSurvivor still needs cellDeletes_ as
  // gathered.
  cellDeletes_.Fold(&rowDeletes_, options_.minCellTS, options_.minDelEntryTS, options_.compressTime,
                    &foldedCellDeletes_);
  for (const RowColTime& time : foldedCellDeletes_.DelList(DeleteTypeAll)) {
    emitter_.AddValue(kRowColDeleteAll, time);
  }
  for (const RowColTime& time : foldedCellDeletes_.DelList(DeleteTypeExact)) {
    emitter_.AddValue(kRowColDeleteExact, time);
  }
}

// Expects *best to be null on entry. Looking at one survivor per input is enough because the
// versions of a column run from newest to oldest.
int RowMerger::FindNewestVersion(Input** best) {
  for (Input* input : matches_) {
    if (int err = SkipToSurvivor(*input)) return err;
    if (!AtValue(*input)) continue;
    if (!*best || input->rctime.CmpCellTS((*best)->rctime) > 0) {
      *best = input;
    } else if (input->rctime.CmpCellTS((*best)->rctime) == 0) {
      // Whichever of the two loses is stepped over in its own input, so that one cell time is not
      // emitted twice. The exchange makes the new input the best and yields the old one as the
      // loser.
      Input* duplicate = Supersedes(*input, **best) ? std::exchange(*best, input) : input;
      if (int err = Advance(*duplicate)) return err;
    }
  }
  return 0;
}

int RowMerger::SkipToSurvivor(Input& input) {
  while (AtValue(input)) {
    if (!IsRowColDelete(input.value.type) && input.value.type != kRowColMap) {
      // Comes before the delete check, so that versions which are then dropped raise the maximum
      // too. Seeing a version again in a later round changes nothing.
      UpdateMaxEntryTm(input.rctime);
      if (!rowDeletes_.Matches(input.rctime) && !cellDeletes_.Matches(input.rctime)) break;
    }
    if (int err = Advance(input)) return err;
  }
  return 0;
}

bool RowMerger::Counts(const Input& version, StringRef column, int counted) const {
  const int64_t cellTS = version.rctime.CellTS();
  if (reducer_.filterKeyValueCB_) {
    KeyValue view = {.qualifier_ = column,
                     .value_ = version.value.data.substr(version.value.binOffset),
                     .version_ = cellTS,
                     .familyId_ = options_.familyId};
    // True from the callback drops the version, which then takes no place in the limits.
    if (reducer_.filterKeyValueCB_(reducer_.filterKeyValueArg_, &view)) return false;
  }
  // minNumValues rescues versions that are older than minCellTS, but not beyond the other two
  // limits. With minCellTS 100, minNumValues 1 and versions 90 and 80, 90 counts and 80 does not.
  return cellTS < options_.maxCellTS && counted < options_.maxNumValues &&
         (cellTS >= options_.minCellTS || counted < options_.minNumValues);
}

void RowMerger::UpdateMaxEntryTm(const RowColTime& time) const {
  if (!reducer_.maxEntryTm_) return;
  // A time without an entry part takes part with its cell time instead.
  const RowColEntryTime entry =
      time.HasEntryTS() ? time.EntryTime() : RowColEntryTime{time.CellTS(), 0};
  *reducer_.maxEntryTm_ = std::max(*reducer_.maxEntryTm_, entry);
}

}  // namespace vesk::fs
