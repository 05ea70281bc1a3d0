#pragma once

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace vantel::testing {

// The base of every parameterised test's case: its name is the test's name, and it is what a
// failure message shows for the case instead of a dump of the case's bytes.
struct NamedCase {
    std::string name;
};

// An output operator rather than PrintTo: gtest picks it for every case derived from NamedCase,
// where its generic PrintTo template would win over a PrintTo taking the base.
inline std::ostream& operator<<(std::ostream& out, const NamedCase& row) {
    return out << row.name;
}

// Names each parameterised case after its `name` field.
struct CaseName {
    template <typename Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

} // namespace vantel::testing
