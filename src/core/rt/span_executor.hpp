// An executor that enters a log span around everything it runs: a task spawned on it runs
// every step inside the span, whichever runtime thread takes the step.
//
// It is one shared pointer and a flag, small enough for the runtime's type-erased executor
// to hold in place: each asynchronous operation of a task asks its executor for variants
// (never blocking, counting work), and a larger executor cost an allocation for every one.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "core/log.hpp"

namespace tarn::rt {

template <class Inner>
class SpanExecutor {
  using Never = std::decay_t<decltype(boost::asio::require(
      std::declval<const Inner&>(), boost::asio::execution::blocking.never))>;
  using Blocking = boost::asio::execution::blocking_t;
  // What every copy shares: the executor the steps run on, once as it is and once never
  // running a function inside execute(), the span, and how the first one blocks.
  struct Bound {
    Inner possibly;
    Never never;
    std::shared_ptr<const log::Span> span;
    Blocking possibly_blocks;
  };

  static std::shared_ptr<const Bound> bind(Inner inner, std::shared_ptr<const log::Span> span) {
    Never never = boost::asio::require(inner, boost::asio::execution::blocking.never);
    const Blocking possibly_blocks = boost::asio::query(inner, boost::asio::execution::blocking);
    return std::make_shared<const Bound>(
        Bound{std::move(inner), std::move(never), std::move(span), possibly_blocks});
  }

 public:
  SpanExecutor(Inner inner, std::shared_ptr<const log::Span> span)
      : bound_(bind(std::move(inner), std::move(span))) {}

  // Answered from what was asked once: the type-erased executor asks every executor it is
  // built from how it blocks, and each variant of a task's executor is built anew for each
  // of its operations. Asking the type-erased inner executor cost a heap block every time.
  Blocking query(Blocking) const noexcept {
    return never_ ? Blocking(boost::asio::execution::blocking.never) : bound_->possibly_blocks;
  }

  template <class Property>
  requires boost::asio::can_query<const Inner&, Property>::value decltype(auto) query(
      const Property& p) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
    if (never_) return boost::asio::query(bound_->never, p);
    return boost::asio::query(bound_->possibly, p);
  }

  SpanExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return SpanExecutor(bound_, true);
  }
  SpanExecutor prefer(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return SpanExecutor(bound_, false);
  }
  // Counted work and the relationship to the caller are hints this runtime has no use for:
  // its scheduler runs until the runtime is destroyed, whatever work is counted.
  SpanExecutor prefer(boost::asio::execution::outstanding_work_t::tracked_t) const noexcept {
    return *this;
  }
  SpanExecutor prefer(boost::asio::execution::outstanding_work_t::untracked_t) const noexcept {
    return *this;
  }
  SpanExecutor prefer(boost::asio::execution::relationship_t::fork_t) const noexcept {
    return *this;
  }
  SpanExecutor prefer(boost::asio::execution::relationship_t::continuation_t) const noexcept {
    return *this;
  }

  template <class F>
  void execute(F&& f) const {
    auto step = [span = bound_->span, f = std::forward<F>(f)]() mutable {
      log::SpanScope entered(std::move(span));
      std::move(f)();
    };
    if (never_) {
      bound_->never.execute(std::move(step));
    } else {
      bound_->possibly.execute(std::move(step));
    }
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.bound_ == b.bound_ && a.never_ == b.never_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  SpanExecutor(std::shared_ptr<const Bound> bound, bool never) noexcept
      : bound_(std::move(bound)), never_(never) {}

  std::shared_ptr<const Bound> bound_;
  bool never_ = false;
};

}  // namespace tarn::rt
