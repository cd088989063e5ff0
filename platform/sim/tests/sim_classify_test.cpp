#include "platform/sim/sim_classify.hpp"

#include <gtest/gtest.h>
