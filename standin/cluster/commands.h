// The commands by which tests steer the cluster and look into it.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "standin/cluster/cluster.h"
#include "standin/cluster/control_socket.h"
#include "standin/cluster/failure.h"

namespace vesk::fs::standin {

// The words behind a command's name, taken from left to right. Throws when they run out.
class Words {
 public:
  explicit Words(std::span<const std::string> words) : rest_(words) {}

  bool empty() const { return rest_.empty(); }

  const std::string& Text();
  template <typename T>
  T Number() {
    return ToNumber<T>(Text());
  }
  template <typename T>
  T NumberOr(T fallback) {
    return empty() ? fallback : Number<T>();
  }
  template <typename T>
  std::vector<T> Numbers() {
    std::vector<T> numbers;
    while (!empty()) numbers.push_back(Number<T>());
    return numbers;
  }
  // The remaining words, each of the form KEY=VALUE.
  std::map<std::string, std::string> Settings();

 private:
  std::span<const std::string> rest_;
};

template <typename... Numbers>
Row RowOf(Numbers... numbers) {
  return {std::to_string(numbers)...};
}

struct Command {
  const char* name;
  const char* usage;
  Table (*run)(Cluster& cluster, Words& words);  // Under the cluster's mutex.
};

// ---- Paths, as the commands take them. ----

// The last name of a path, and the directory that holds it; null when that is missing.
struct Place {
  Node* directory;
  std::string name;
};

Place Locate(Store& store, std::string path, bool makeParents);
// The entry at a place, or null.
Node* Find(Store& store, const Place& place);
// The entry that the next word names, which must exist; ENOENT otherwise.
Node& TakeNode(Store& store, Words& words);
// The same, through a volume link, of the given type; EINVAL for another.
Node& TakeNodeOfType(Store& store, Words& words, FileType type);
// A new entry at the path that the next word gives, with missing parents made.
Node& TakeNewEntry(Store& store, Words& words, FileType type);
Node& TakeOrMakeEntry(Store& store, Words& words, FileType type);
Row FidRow(const Fid& fid);
// One attribute of the form KEY=NUMBER: mode, uid, gid, size, chunk-size, compressor,
// wire-security, atime or mtime.
void AddSetting(const std::string& key, uint64_t value, SetattrMsg* changes);
SetattrMsg TakeAttributes(Words& words);

// Servers, faults, requests and the installation.
std::span<const Command> ServerCommands();
// Planting and inspecting.
std::span<const Command> StoreCommands();

// Answers commands on the control socket from now on. Throws when it cannot listen.
void StartTakingCommands(Cluster& cluster);

}  // namespace vesk::fs::standin
