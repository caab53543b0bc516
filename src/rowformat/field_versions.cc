#include "rowformat/field_versions.h"

#include <algorithm>

namespace vesk::fs {
namespace {

void Raise(TimeAndUniq& time, const TimeAndUniq& atLeast) { time = std::max(time, atLeast); }

// The latest update time of some versions, by the kind of their value.
struct LatestUpdates {
  TimeAndUniq& Of(FIELDTYPE type) {
    return type == FIELD_TYPE_DOCUMENT ? document : type == FIELD_TYPE_ARRAY ? array : scalar;
  }

  TimeAndUniq document;
  TimeAndUniq array;
  TimeAndUniq scalar;
};

// Between scalars of one type that were written at the same time.
bool Outweighs(const DocKeyValue& later, const DocKeyValue& earlier) {
  return later.value() && later.value()->IsComparable() &&
         later.value()->CompareTo(earlier.value()) >= 0;
}

}  // namespace

FieldOutcome::FieldOutcome(std::span<const FieldVersion> versions, const TimeAndUniq& inDeleteTime)
    : deleteTime(inDeleteTime) {
  SettleType(versions);
  CollectSurvivors(versions);
}

void FieldOutcome::SettleType(std::span<const FieldVersion> versions) {
  LatestUpdates creates;
  LatestUpdates patches;  // Without a create time, a version only changes parts of a container.
  bool created = false;
  for (const FieldVersion& version : versions) {
    const FIELDTYPE versionType = version.field->type();
    const TimeAndUniq& updated = version.times().GetUpdateTime();
    const bool isCreate = version.times().GetCreateTime().IsValid();
    Raise(deleteTime, version.times().GetDeleteTime());
    Raise((isCreate ? creates : patches).Of(versionType), updated);
    if (!isCreate || updated < updateTime) continue;
    if (versionType != type) Raise(deleteTime, updateTime);
    type = updated == updateTime ? std::max(type, versionType) : versionType;
    updateTime = updated;
    created = true;
  }

  if (!created) {
    type = patches.array > patches.document ? FIELD_TYPE_ARRAY : FIELD_TYPE_DOCUMENT;
    updateTime = std::max(patches.array, patches.document);
    return;
  }
  // A later change to array elements makes an array of anything.
  if (type != FIELD_TYPE_ARRAY && patches.array > creates.Of(type)) {
    Raise(deleteTime, creates.array);
    type = FIELD_TYPE_ARRAY;
    updateTime = patches.array;
  }
  creates.Of(type) = {};
  Raise(deleteTime, std::max({creates.document, creates.array, creates.scalar}));
  if (type == FIELD_TYPE_DOCUMENT) Raise(updateTime, patches.document);
}

void FieldOutcome::CollectSurvivors(std::span<const FieldVersion> versions) {
  for (const FieldVersion& version : versions) {
    const TimeDescriptor& times = version.times();
    if (version.field->type() != type || times.GetUpdateTime() < deleteTime) continue;
    if (times.GetCreateTime().IsValid() && (!creator || times.GetCreateTime() < createTime())) {
      creator = &version;
    }
    if (!isContainer() && times.GetUpdateTime() != updateTime) continue;
    if (isContainer() || survivors.empty()) {
      survivors.push_back(version);
    } else if (Outweighs(*version.field, *survivors[0].field)) {
      survivors[0] = version;
    }
  }
}

}  // namespace vesk::fs
