#include "fuzz/fuzz_target.h"

#include <sanitizer/asan_interface.h>

#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

constexpr std::string_view kPartMarker = "\xfe|\xfd";

// As a list, because the order of a directory is up to the file system, and would change the run.
std::string WriteSeeds(const TempDir& directory) {
  std::string list;
  int number = 0;
  for (const std::string& seed : Seeds()) {
    if (!list.empty()) list += ',';
    list += directory.Write(std::to_string(++number), seed);
  }
  return list;
}

}  // namespace

std::string JoinParts(std::initializer_list<std::string_view> parts) {
  std::string input;
  for (const std::string_view part : parts) input.append(part).append(kPartMarker);
  return input;
}

std::string_view Parts::Next() {
  const std::string_view part = rest_.substr(0, rest_.find(kPartMarker));
  rest_.remove_prefix(std::min(rest_.size(), part.size() + kPartMarker.size()));
  const std::vector<char>& copy = copies_.emplace_back(part.begin(), part.end());
  return copy.empty() ? "" : std::string_view(copy.data(), copy.size());
}

void Touch(std::string_view bytes) {
  VESK_CHECK(__asan_region_is_poisoned(const_cast<char*>(bytes.data()), bytes.size()) == nullptr);
}

void AppendToString(void* text, const char* bytes, size_t length) {
  static_cast<std::string*>(text)->append(bytes, length);
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static const TempDir directory;
  static std::string option = "-seed_inputs=" + WriteSeeds(directory);
  static std::vector<char*> arguments(*argv, *argv + *argc);
  arguments.insert(arguments.end(), {option.data(), nullptr});
  *argv = arguments.data();
  ++*argc;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
  TryInput({data, size});
  return 0;
}

}  // namespace vesk::fs::test
