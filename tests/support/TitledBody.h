#pragma once

#include <gtest/gtest.h>

#include <string>

namespace DigitalSignature::Gui::Testing {

// One case of a test run over request bodies; the title is the case's part of the test's name.
struct TitledBody {
    const char* title;
    std::string body;
};

// Names each case of a parameterised test by its title.
template <typename Case>
std::string titleOf(const testing::TestParamInfo<Case>& info) {
    return info.param.title;
}

}  // namespace DigitalSignature::Gui::Testing
