// Headers that nearly every translation unit of the worker parses: the standard library
// parts the code uses most, the asynchronous runtime's Boost.Asio pieces, Boost.JSON and fmt.
// Compiled once per build tree and reused by every target whose flags agree; only stable,
// third-party headers belong here, so an edit in src/ never rebuilds it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

// The standard and system headers GoogleTest brings in. A tree that builds the tests compiles
// the worker's code with the test header (this one plus GoogleTest), so without these here a
// file that forgot one of them would build in the test tree and fail only in the shipped one.
#include <cxxabi.h>
#include <regex.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <cfloat>
#include <condition_variable>
#include <csignal>
#include <iostream>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
