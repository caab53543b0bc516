/*
 * Merges two access-control lists and brings one into its stored form, both by way of a map from
 * the kind of access to the position of its last expression.
 */
#include "namespace/aces.h"

#include <map>

#include "common.pb.h"

namespace vesk::fs {
namespace {

// The position of the last expression for each kind of access.
std::map<FSAccessType, int> PositionsIn(const FileACEs& list) {
  std::map<FSAccessType, int> atIdx;
  for (int i = 0; i < list.aces_size(); ++i) atIdx[list.aces(i).accesstype()] = i;
  return atIdx;
}

}  // namespace

void MergeAces(const FileACEs& current, FileACEs* wanted) {
  auto atIdx = PositionsIn(*wanted);
  for (const FileACE& ace : current.aces()) {
    // The emplace fails for a kind that `wanted` already has, so its own expression stays.
    if (atIdx.emplace(ace.accesstype(), wanted->aces_size()).second) *wanted->add_aces() = ace;
  }
  if (!wanted->has_noinherit() && current.has_noinherit()) {
    wanted->set_noinherit(current.noinherit());
  }
}

FileACEs InStoredOrder(const FileACEs& aces) {
  FileACEs stored;
  // A std::map runs in the order of its keys: kinds 3, 1, 3 come out as 1 from position 1 and 3
  // from position 2.
  for (const auto& [type, position] : PositionsIn(aces)) *stored.add_aces() = aces.aces(position);
  if (aces.has_noinherit()) stored.set_noinherit(aces.noinherit());
  if (aces.has_preservemodebits()) stored.set_preservemodebits(aces.preservemodebits());
  return stored;
}

}  // namespace vesk::fs
