// JSON text as the manifest, the worker state and the operator's output carry it: doubles in
// their shortest round-trip form with ".0" on integral values (500.0, not 5E2), strings
// escaped only where JSON requires it, and the two-space pretty form of the files.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace tarn::manifest {

// Shortest decimal form that reads back to the same double; "null" when not finite.
std::string format_f64(double v);

// One line, no spaces.
std::string write_json_compact(const boost::json::value& v);
// Two spaces per level, ": " after names, "{}" / "[]" when empty, no final newline.
std::string write_json_pretty(const boost::json::value& v);

}  // namespace tarn::manifest
