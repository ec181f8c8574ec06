#pragma once

#include <string>

namespace quavir_agent::util {

/// The shortest decimal text that reads back as the same double, with at least one digit after
/// the point (1.0, 0.5), and in exponent form below 0.0001 and from 1e16 on (1e-05, 1e+16);
/// "nan", "inf" and "-inf" for the values that are not finite.
std::string format_real(double value);

}  // namespace quavir_agent::util
