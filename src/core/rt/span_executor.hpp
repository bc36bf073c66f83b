// An executor that enters a log span around everything it runs: a task spawned on it runs
// every step inside the span, whichever runtime thread takes the step.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "core/log.hpp"

namespace tarn::rt {

template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, std::shared_ptr<const log::Span> span) noexcept
      : inner_(std::move(inner)), span_(std::move(span)) {}

  template <class Property>
  requires boost::asio::can_query<const Inner&, Property>::value decltype(auto) query(
      const Property& p) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  requires boost::asio::can_require<const Inner&, Property>::value auto require(
      const Property& p) const {
    using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return SpanExecutor<Next>(boost::asio::require(inner_, p), span_);
  }

  template <class Property>
  requires boost::asio::can_prefer<const Inner&, Property>::value auto prefer(
      const Property& p) const {
    using Next = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return SpanExecutor<Next>(boost::asio::prefer(inner_, p), span_);
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
      log::SpanScope entered(span);
      std::move(f)();
    });
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class SpanExecutor;
  Inner inner_;
  std::shared_ptr<const log::Span> span_;
};

}  // namespace tarn::rt
