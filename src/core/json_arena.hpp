// Parsing into memory of the caller's choosing. A document read and dropped at once (a
// controller frame's envelope) can be built in a buffer of the caller's own, a monotonic
// resource over a stack array, instead of a heap block for every member name and value.
#pragma once

#include <boost/json/storage_ptr.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarn::json {

// parse() with every value of the document, nested ones included, taken from `storage`
// (the default heap when empty). A value moved out into one of another storage is copied
// there, so what the caller keeps owns its memory.
std::expected<Value, std::string> parse_in(bj::storage_ptr storage, std::string_view text,
                                           ParseOptions opts = {});

}  // namespace tarn::json
