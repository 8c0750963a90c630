// The test suites' common headers: the library's, then GoogleTest and GMock.
#pragma once

#include "qb_pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
