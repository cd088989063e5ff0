// One visitor made of several lambdas, for std::visit.
#pragma once

namespace pivane {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for clang 16, which does not deduce an aggregate's arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace pivane
