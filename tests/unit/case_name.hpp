#pragma once

#include <gtest/gtest.h>
#include <string>

namespace vantel::testing {

// Names each parameterised case after its `name` field.
struct CaseName {
    template <typename Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

} // namespace vantel::testing
