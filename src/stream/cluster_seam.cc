/*
 * Keeps one process-wide copy of the cluster hooks, null until set; setting takes no lock, so
 * install first.
 */
#include "stream/cluster_seam.h"

#include "base/no_destructor.h"

namespace vesk::fs {
namespace {

StreamClusterSeam& Seam() {
  static NoDestructor<StreamClusterSeam> seam;
  return *seam;
}

}  // namespace

void SetStreamClusterSeam(const StreamClusterSeam& seam) { Seam() = seam; }

const StreamClusterSeam& streamClusterSeam() { return Seam(); }

}  // namespace vesk::fs
