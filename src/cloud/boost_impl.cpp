// Boost.URL and Asio's TLS support are compiled once, here.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/url/src.hpp>
