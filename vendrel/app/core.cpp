// The view's Core is made and dropped here, in the shell, where every record it holds by value
// is a complete type: the engine catalogue belongs to the agents, which the view's own folder
// does not include.
#include "vendrel/agents/engines.hpp"
#include "vendrel/view/view.hpp"

namespace vendrel::view {

Core::Core(vn_core::store::Store s) : store(std::move(s)) {}
Core::~Core() = default;

}  // namespace vendrel::view
