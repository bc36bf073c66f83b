// The owned descriptor lives in core; self-update code keeps its short name.
#pragma once

#include "core/unique_fd.hpp"

namespace tarn::selfupdate {
using core::UniqueFd;
}  // namespace tarn::selfupdate
