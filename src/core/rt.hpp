// The runtime in one include: scheduler, tasks, timers and waiting primitives.
#pragma once

#include "core/rt/runtime.hpp"
#include "core/rt/sync.hpp"
#include "core/rt/task.hpp"
