// One function object made of several lambdas, for std::visit.
#pragma once

namespace corvane {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Clang 16 doesn't deduce an aggregate's template arguments by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace corvane
