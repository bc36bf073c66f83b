// JSON text as the manifest, the worker state and the operator's output carry it: the
// project's one writer (doubles as 500.0, not 5E2; the two-space pretty form of the files).
#pragma once

#include "core/json.hpp"

namespace tarn::manifest {

using json::format_f64;
using json::write_json_compact;
using json::write_json_pretty;

}  // namespace tarn::manifest
