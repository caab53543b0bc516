#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fs {

// The file through which the client processes of a node, whoever runs them, tell each other which
// RADIs to try last. It has one line for each cluster: "name 10.0.0.1:7222 10.0.0.2:7222".
//
// Anybody can write to its directory, so no link there is followed and nothing but addresses is
// taken from the file. It is only a hint: a failure is traced and otherwise ignored.
//
// Thread-safe. A reader sees the old file or the new; of two writing processes the last one wins.
class UnreachableRadiFile {
 public:
  explicit UnreachableRadiFile(std::string directory) : directory_(std::move(directory)) {}

  std::string path() const;

  // The address words on the cluster's line.
  std::vector<uint64_t> Read(std::string_view clusterName) const;

  // Replaces the cluster's line, or removes it when there are no `addresses`.
  void Write(std::string_view clusterName, std::span<const uint64_t> addresses) const;

 private:
  const std::string directory_;
};

}  // namespace vesk::fs
