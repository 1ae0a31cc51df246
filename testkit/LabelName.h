// Names each instance of a parameterised test after its case's label, so a failure says
// which case it was.
#ifndef TESTKIT_LABELNAME_H
#define TESTKIT_LABELNAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace testkit {

// For INSTANTIATE_TEST_SUITE_P over cases with a `label`: every character gtest does not
// take in a name becomes '_'.
struct LabelName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        std::string name = info.param.label;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    }
};

} // namespace testkit

#endif
