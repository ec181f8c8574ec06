// Asio is compiled once, here, instead of in every translation unit that uses it.
#include <boost/asio/impl/src.hpp>
