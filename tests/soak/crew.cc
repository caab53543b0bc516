/*
 * Keeps the process-wide list of crews, sorted by name, which each Crew joins in its constructor.
 */
#include "soak/crew.h"

#include <algorithm>
#include <utility>

namespace vesk::fs::soak {
namespace {

std::vector<const Crew*>& Crews() {
  // Made on first use, so crews at namespace scope can register in whatever order files are
  // initialized.
  static std::vector<const Crew*> crews;
  return crews;
}

}  // namespace

Crew::Crew(std::string name, int workers, Make make)
    : name_(std::move(name)), workers_(workers), make_(std::move(make)) {
  std::vector<const Crew*>& crews = Crews();
  crews.insert(std::ranges::upper_bound(crews, name_, {}, &Crew::name), this);
}

const std::vector<const Crew*>& Crew::all() { return Crews(); }

}  // namespace vesk::fs::soak
