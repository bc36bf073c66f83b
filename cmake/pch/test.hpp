// The test binaries' precompiled header: the worker's common one plus GoogleTest and GoogleMock.
#pragma once

#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
