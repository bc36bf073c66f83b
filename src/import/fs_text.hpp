// How the model import's messages show what the file system gave them: paths as UTF-8 text
// (an invalid byte replaced) and operating-system errors as their description and number.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/util.hpp"

namespace tarn::import {

inline std::string shown(const std::filesystem::path& p) {
  return core::utf8_lossy(p.native());
}

inline std::string os_text(int err) {
  return core::IoError::from_errno(err).to_string();
}

inline std::string os_text(const std::error_code& ec) {
  return core::IoError::from_error_code(ec).to_string();
}

}  // namespace tarn::import
