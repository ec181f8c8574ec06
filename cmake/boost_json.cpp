// Boost.JSON's implementation, for builds that use it header-only.
#include <boost/json/src.hpp>
