// Loading modules that appear, are broken or lack an export while the process runs. The process's
// private module folder is first on LD_LIBRARY_PATH (ModuleFolderMain.cpp) and starts empty.

#include "CardTestSupport.h"
#include "Failures.h"
#include "card/Client.h"
#include "card/ScopedResources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace DigitalSignature::Gui;
using namespace DigitalSignature::Gui::Testing;

namespace {

// VARNO_TEST_MODULE_FOLDER must be set before a test runs: getenv gives null for an unset
// variable, and a std::string may not be built from null.
std::string moduleFolder() {
    return std::getenv("VARNO_TEST_MODULE_FOLDER");
}

// The name given to the copy is what ties it to a card type: the client asked for "gemsafe" looks
// for libgclib.so, whatever the built file was called.
void installModule(const std::string& builtModule, const std::string& fileName) {
    installCopy(builtModule, moduleFolder() + "/" + fileName);
}

TEST(ModuleLoadingTest, MissingModuleIsPickedUpOnceInstalled) {
    FakeModule module("object certificate id=01 value=01\n");
    Client client;
    // 126 is the number of Windows' ERROR_MOD_NOT_FOUND. The second call must fail in the same
    // way, so a failed load may not leave a half-made library behind.
    EXPECT_EQ(errorOf([&] { client.listCertificates("gemsafe"); }), "WIN32_ERROR_126");
    EXPECT_EQ(errorOf([&] { client.listCertificates("gemsafe"); }), "WIN32_ERROR_126");
    // The fake module writes "load" as soon as it is mapped, so an empty log shows that no copy of
    // it was loaded from anywhere.
    EXPECT_TRUE(module.lines().empty());

    installModule(FAKEP11_MODULE, "libgclib.so");
    // This is the same client that failed twice above, so the failure must not have been
    // remembered.
    const auto entries = client.listCertificates("gemsafe");
    ASSERT_EQ(entries.size(), 1u);
    // The scripted id=01 is the single byte 0x01, which is "AQ==" in Base64.
    EXPECT_EQ(entries[0].keyId, "AQ==");
}

// 193 is Windows' ERROR_BAD_EXE_FORMAT: the file exists but cannot be loaded, unlike the 126 of a
// missing one. The last case has the ELF magic and then zeros, 7 + 57 = 64 bytes, the size of a
// 64-bit ELF header.
TEST(ModuleLoadingTest, FilesThatAreNotModules) {
    const struct {
        const char* hsmType;
        const char* fileName;
        std::string content;
        const char* error;
    } cases[] = {
        {"starcos", "libaetpkss.so", "this is a text file, not a PKCS#11 module\n", "WIN32_ERROR_193"},
        {"aladdin", "libeTPkcs11.so", "", "WIN32_ERROR_193"},
        {"keyper", "libbp201w32HSM.so",
         "\x7f"
         "ELF\x01\x01\x01" +
             std::string(57, '\0'),
         "WIN32_ERROR_193"},
    };
    Client client;
    for (const auto& c : cases) {
        writeFile(moduleFolder() + "/" + c.fileName, c.content);
        EXPECT_EQ(errorOf([&] { client.listCertificates(c.hsmType); }), c.error) << c.fileName;
    }
}

TEST(ModuleLoadingTest, MissingSignInitStillListsAndIsLookedUpOnEveryAttempt) {
    installModule(FAKEP11_NOSIGN_MODULE, "libsiecap11.so");
    FakeModule module("object certificate id=01 value=01\nobject private-key id=01 keytype=rsa\n");
    Client client;
    EXPECT_EQ(client.listCertificates("seimens").size(), 1u);

    for (int attempt = 0; attempt < 2; ++attempt) {
        // With the log cleared, the calls read below belong to this attempt alone.
        module.clearLog();
        Client::Lock lock(client);
        Pkcs11Library& library = lock.getLibrary("seimens");
        // The scoped objects live inside the lambda, so the exception destroys them before errorOf
        // returns. They go in reverse order, which gives the logout, close and finalize expected
        // at the end of the log.
        const std::string error = errorOf([&] {
            ScopedHsm hsm(library);
            ScopedSession session(library, 0);
            ScopedLogin login(library, session.handle(), "1234");
            const FoundKey key = library.findKey(session.handle(), CKO_PRIVATE_KEY, "\x01");
            library.signRsa(session.handle(), key.handle, "data");
        });
        EXPECT_EQ(error, "WIN32_ERROR_127") << attempt;
        // The digest has been made; the missing function is found missing only afterwards.
        const auto calls = module.calls();
        // This must stop the test when calls are missing, since calls.end() - 4 would otherwise
        // point before the start.
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
                  (std::vector<std::string>{"C_DigestFinal", "C_Logout", "C_CloseSession", "C_Finalize"}));
    }
    // 127 is Windows' ERROR_PROC_NOT_FOUND. The fake module exports no C_GetFunctionList, so any
    // lookup of that name has to end here.
    EXPECT_EQ(errorOf([&] {
                  Client::Lock lock(client);
                  lock.getLibrary("seimens").resolve("C_GetFunctionList");
              }),
              "WIN32_ERROR_127");
}

}  // namespace
