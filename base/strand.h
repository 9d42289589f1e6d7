// Calling into an object that lives on a strand from coroutines that run
// elsewhere (another strand, or the bare executor of a context with several
// threads).
//
// `on_strand` runs a coroutine function on the strand and resumes the caller
// on its own executor with the result, or with the exception the function
// ended with. A cancellation of the caller is handed to the strand and
// reaches the function's current wait there; once the function has returned,
// a late cancellation is dropped. The function object (and what it captured)
// is destroyed on the strand.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The strand `executor` is, or a new strand on it. A strand serialises just
// the same on a context run by one thread.
inline Strand strand_of(const boost::asio::any_io_executor& executor) {
  if (const auto* s = executor.target<Strand>()) return *s;
  return boost::asio::make_strand(executor);
}

// A new strand on what `executor` runs on (its inner executor when it is a
// strand itself).
inline Strand new_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* s = executor.target<Strand>()) return boost::asio::make_strand(s->get_inner_executor());
  return boost::asio::make_strand(executor);
}

namespace detail {

// Shared by the caller's cancellation handler and the call on the strand;
// touched on the strand only.
struct StrandCall {
  boost::asio::cancellation_signal signal;
  bool returned = false;
};

// Marks the call returned however its coroutine ends. A named type: clang 16
// never emits the destructor of a class local to a coroutine lambda.
struct MarkReturned {
  StrandCall& call;
  ~MarkReturned() { call.returned = true; }
};

template <class T>
struct AwaitableValue;
template <class T>
struct AwaitableValue<boost::asio::awaitable<T>> {
  using type = T;
};

}  // namespace detail

// `f()` must return boost::asio::awaitable<T> with a default-constructible T
// (the slot a failure completes with). Callers name their function object
// and move it in: GCC 12 destroys a temporary in a co_await expression twice.
template <class F>
auto on_strand(const Strand& strand, F f) {
  namespace asio = boost::asio;
  using T = typename detail::AwaitableValue<std::invoke_result_t<F&>>::type;
  static_assert(std::is_void_v<T> || std::is_default_constructible_v<T>);
  using Signature = std::conditional_t<std::is_void_v<T>, void(std::exception_ptr),
                                       void(std::exception_ptr, std::conditional_t<std::is_void_v<T>, int, T>)>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [](auto handler, Strand strand, F f) {
        auto call = std::make_shared<detail::StrandCall>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([call, strand](asio::cancellation_type type) {
            asio::dispatch(strand, [call, type] {
              if (!call->returned) call->signal.emit(type);
            });
          });
        }
        auto run = [call, f = std::move(f)]() mutable -> asio::awaitable<T> {
          detail::MarkReturned returned{*call};
          co_return co_await f();
        };
        asio::co_spawn(strand, std::move(run),
                       asio::bind_cancellation_slot(call->signal.slot(), std::move(handler)));
      },
      asio::use_awaitable, strand, std::move(f));
}

}  // namespace corvane
