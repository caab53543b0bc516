/*
 * Joins libFuzzer to a target's Seeds and TryInput. LLVMFuzzerInitialize writes the seeds and any
 * damaged copies to files, then appends an option that names their list, so that a run starts from
 * them. Each input that libFuzzer then tries goes straight to TryInput, which can split it with
 * Parts at the markers that JoinParts put after each part.
 */
#include "fuzz/fuzz_target.h"

#include <sanitizer/asan_interface.h>

#include <random>

#include "base/text.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

constexpr std::string_view kPartMarker = "\xfe|\xfd";

// Adds that many damaged copies of the seeds, the same in every run. What libFuzzer itself makes
// follows the coverage, which varies with addresses and times even when its seed is fixed.
constexpr std::string_view kMutantsOption = "--mutants=";

// Makes one edit at a random place. Draws 3, 4 and 5 all flip a bit, so about half the edits do;
// an erased or copied run is cut short at the end of the input.
void Mutate(std::mt19937& random, std::string* input) {
  if (input->empty()) return;
  constexpr char kEdgeBytes[] = {0, 1, '\x7f', '\x80', '\xff'};
  const size_t at = random() % input->size();
  const size_t length = 1 + random() % 8;
  char& byte = (*input)[at];
  switch (random() % 6) {
    case 0:
      input->erase(at, length);
      break;
    case 1:
      input->insert(at, input->substr(random() % input->size(), length));
      break;
    case 2:
      byte = kEdgeBytes[random() % std::size(kEdgeBytes)];
      break;
    default:
      byte ^= 1 << random() % 8;
  }
}

std::vector<std::string> FirstInputs(int mutants) {
  std::vector<std::string> inputs = Seeds();
  // Taken before the list grows, so copies come from seeds and never from other copies: with 3
  // seeds, i = 4 damages seed 1.
  const size_t seeds = inputs.size();
  std::mt19937 random(1);
  for (int i = 0; i < mutants; ++i) {
    std::string input = inputs[i % seeds];
    for (int edits = 1 + random() % 3; edits > 0; --edits) Mutate(random, &input);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

// Returns the file that lists them.
std::string WriteInputs(const std::vector<std::string>& inputs) {
  // Static because libFuzzer opens the files only after LLVMFuzzerInitialize has returned.
  static const TempDir directory;
  std::string list;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0) list += ',';
    list += directory.Write(std::to_string(i), inputs[i]);
  }
  return directory.Write("list", list);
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
  // Growing copies_ moves the inner vectors but not their buffers, so views handed out earlier
  // stay valid.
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
  // Static, like the option below, since libFuzzer goes on using argv after this returns.
  static std::vector<char*> arguments(*argv, *argv + *argc);
  int mutants = 0;
  for (const std::string_view argument : arguments) {
    if (argument.starts_with(kMutantsOption)) {
      mutants = LeadingInt(argument.substr(kMutantsOption.size()));
    }
  }
  static std::string option = "-seed_inputs=@" + WriteInputs(FirstInputs(mutants));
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
