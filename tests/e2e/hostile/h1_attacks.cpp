#include "hostile/attacks.hpp"

namespace qm::hostile {

std::vector<Attack> h1_attacks() { return {}; }

}  // namespace qm::hostile
