#pragma once

// Tests on the SoftHSM2 token that the `softhsm` fixture makes (SOFTHSM_DIR), each on its own copy of
// the token; skipped where the fixture could not make one (a tool missing).

#include "Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace DigitalSignature::Gui::Testing {

// The fixture's folder: the token, its configuration, PIN, certificates and module link.
inline const std::string tokenFolder = SOFTHSM_DIR;

class SoftHsmTokenTest : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(tokenFolder + "/softhsm2.conf")) GTEST_SKIP() << "no SoftHSM token";
        usePrivateToken(tokenFolder);
    }
    std::string pin() const { return readFile(tokenFolder + "/pin"); }
};

}  // namespace DigitalSignature::Gui::Testing
