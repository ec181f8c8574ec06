#pragma once

// The Asio names the project uses, under one short alias.
//
// Two rules for coroutines under g++ 12:
// - Never write a lambda expression with captures inside a co_await expression (directly, or as
//   the argument of a coroutine or of async_initiate): g++ 12 destroys its captures twice. Name
//   the lambda in a local first and pass the local.
// - No braced initialiser list inside a co_await expression ("array used as initializer"): build
//   the value in a local first.
#include <boost/asio.hpp>

namespace quavir_agent {
namespace asio = boost::asio;
}  // namespace quavir_agent

namespace quavir_agent::async {

/// The executor every component receives: the event loop's.
using Executor = asio::any_io_executor;

template <class T = void>
using Awaitable = asio::awaitable<T>;

}  // namespace quavir_agent::async
