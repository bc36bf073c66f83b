// The precompiled header of a tree that builds the tests: the worker's common one plus
// GoogleTest and GoogleMock. The worker's own code compiles with it there too (one header per
// tree); GoogleTest's macros are all function-like, so they touch no name of its own.
#pragma once

#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
