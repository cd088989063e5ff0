// One visitor made of several lambdas, for std::visit.
#pragma once

namespace pivane {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace pivane
