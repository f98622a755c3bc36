#pragma once
// Numbers as text in the shortest form that reads back as the same value.
//
// Pure functions; safe from any thread.

#include <string>

namespace tessarch {

// The shortest text that reads back as the same double, laid out like
// Python's repr: "116.0", "0.001", "1e-05", "1.5e+16", "inf", "nan".
std::string fmt_double(double value);

}  // namespace tessarch
