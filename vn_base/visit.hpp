// One callable made of several lambdas, for an exhaustive std::visit: a variant alternative
// that no lambda takes fails to compile.
#pragma once

namespace vn {

template <typename... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace vn
