#pragma once

// The Asio names the project uses, under one short alias.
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
