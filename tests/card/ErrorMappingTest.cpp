/*
 * Checks how card and loader failures become the error codes the program reports, and how card
 * type names become module file names. A PKCS#11 return value goes through Pkcs11Library::check,
 * which throws its name, and the message bundle then supplies a text for that name. Loader
 * messages are turned into Windows error numbers and from there into a code. The functions are
 * called directly with values from tables, so no module has to be loaded and the tests can run in
 * any order.
 */
#include "Failures.h"
#include "app/errors/MessageBundle.h"
#include "card/Client.h"
#include "card/Pkcs11Library.h"
#include "platform/Module.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace DigitalSignature::Gui;
using DigitalSignature::Gui::Testing::errorOf;

namespace {

// Gives the text of the exception check throws, or an empty string if it returns normally, as it
// does for 0.
std::string codeOf(CK_RV rv) {
    return errorOf<std::runtime_error>([rv] { Pkcs11Library::check(rv); });
}

struct NamedValue {
    unsigned long value;
    const char* name;
};

// The return values of PKCS#11 2.x that have a name of their own, written out independently.
const NamedValue namedValues[] = {
    {0x01, "CKR_CANCEL"},
    {0x02, "CKR_HOST_MEMORY"},
    {0x03, "CKR_SLOT_ID_INVALID"},
    {0x05, "CKR_GENERAL_ERROR"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x20, "CKR_DATA_INVALID"},
    {0x21, "CKR_DATA_LEN_RANGE"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"},
    {0x32, "CKR_DEVICE_REMOVED"},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x60, "CKR_KEY_HANDLE_INVALID"},
    {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x70, "CKR_MECHANISM_INVALID"},
    {0x71, "CKR_MECHANISM_PARAM_INVALID"},
    {0x82, "CKR_OBJECT_HANDLE_INVALID"},
    {0x90, "CKR_OPERATION_ACTIVE"},
    {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
    {0xA0, "CKR_PIN_INCORRECT"},
    {0xA1, "CKR_PIN_INVALID"},
    {0xA2, "CKR_PIN_LEN_RANGE"},
    {0xB0, "CKR_SESSION_CLOSED"},
    {0xB1, "CKR_SESSION_COUNT"},
    {0xB3, "CKR_SESSION_HANDLE_INVALID"},
    {0xB4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0xB5, "CKR_SESSION_READ_ONLY"},
    {0xB6, "CKR_SESSION_EXISTS"},
    {0xC0, "CKR_SIGNATURE_INVALID"},
    {0xC1, "CKR_SIGNATURE_LEN_RANGE"},
    {0xD0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xD1, "CKR_TEMPLATE_INCONSISTENT"},
    {0xE0, "CKR_TOKEN_NOT_PRESENT"},
    {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0xF1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xF2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x80000000, "CKR_VENDOR_DEFINED"},
};

TEST(CheckTest, EachNamedReturnValueBecomesItsNameWithATurkishText) {
    MessageBundle bundle;
    // Guards the table itself: a row lost by accident would otherwise just shrink the test. The
    // number has to change together with the table.
    ASSERT_EQ(std::size(namedValues), 55u);
    for (const auto& named : namedValues) {
        EXPECT_EQ(codeOf(named.value), named.name) << std::hex << named.value;
        EXPECT_FALSE(bundle.getMessage(named.name).empty()) << named.name;
    }
}

// Values that the standard names but this program does not, and values without a meaning, all end
// in one common code. The vendor base 0x80000000 has its own name, yet 0x80000001 just above it
// does not, so the match is on the exact value and not on a range.
TEST(CheckTest, OtherReturnValues) {
    const struct {
        unsigned long value;
        const char* code;
    } cases[] = {
        {0x0, ""},                          // CKR_OK passes quietly
        {0x80000001, "CKR_UNKNOWN_ERROR"},  // vendor values above the base
        {0x4, "CKR_UNKNOWN_ERROR"},         // not a defined value
        {0x6, "CKR_UNKNOWN_ERROR"},         // CKR_FUNCTION_FAILED
        {0x54, "CKR_UNKNOWN_ERROR"},        // CKR_FUNCTION_NOT_SUPPORTED
        {0xA3, "CKR_UNKNOWN_ERROR"},        // CKR_PIN_EXPIRED
        {0xA4, "CKR_UNKNOWN_ERROR"},        // CKR_PIN_LOCKED
        {0x150, "CKR_UNKNOWN_ERROR"},       // CKR_BUFFER_TOO_SMALL
        {0x190, "CKR_UNKNOWN_ERROR"},       // CKR_CRYPTOKI_NOT_INITIALIZED
        {0x191, "CKR_UNKNOWN_ERROR"},       // CKR_CRYPTOKI_ALREADY_INITIALIZED
        {0xFFFFFFFFFFFFFFFFul, "CKR_UNKNOWN_ERROR"},
    };
    for (const auto& c : cases) EXPECT_EQ(codeOf(c.value), c.code) << std::hex << c.value;
    EXPECT_EQ(MessageBundle().getMessage("CKR_UNKNOWN_ERROR"), "Bilinmeyen kart hatası");
}

// The Linux loader reports in words, while the codes carry Windows numbers: 126 for a module not
// found, 193 for a file that is no valid binary, 127 for a missing symbol. A missing dependency
// counts like a missing module, although the module's own file may be there.
TEST(LoaderMessageTest, WindowsNumbersOfLoaderFailures) {
    const struct {
        const char* message;
        unsigned long number;
    } cases[] = {
        {"libgclib.so: cannot open shared object file: No such file or directory", 126},
        {"libdep.so.1: cannot open shared object file: No such file or directory", 126},
        {"/x/libgclib.so: invalid ELF header", 193},
        {"/x/libgclib.so: file too short", 193},
        {"/x/libgclib.so: wrong ELF class: ELFCLASS32", 193},
        {"/x/libgclib.so: undefined symbol: SCardEstablishContext", 127},
    };
    for (const auto& c : cases) EXPECT_EQ(win32ErrorOfLoaderMessage(c.message), c.number) << c.message;
    EXPECT_EQ(win32ErrorCode(126), "WIN32_ERROR_126");
}

// An empty name and "akis" lead to the same file, which makes it the default. These are the names
// callers have to send, letter for letter: "seimens" is accepted here, and the next test has
// "siemens" refused.
TEST(CardTypeTest, ModuleFileNames) {
    const struct {
        const char* hsmType;
        const char* module;
    } cases[] = {
        {"", "libakisp11.so"},           {"akis", "libakisp11.so"},    {"gemsafe", "libgclib.so"},
        {"seimens", "libsiecap11.so"},   {"starcos", "libaetpkss.so"}, {"aladdin", "libeTPkcs11.so"},
        {"keyper", "libbp201w32HSM.so"},
    };
    for (const auto& c : cases) EXPECT_EQ(Client::moduleFileName(c.hsmType), c.module) << c.hsmType;
}

// No folding of case, trimming of blanks or matching of prefixes takes place, and a module's file
// name is not accepted as a card type either.
TEST(CardTypeTest, NamesAreComparedWhole) {
    for (const char* hsmType :
         {"siemens", "AKIS", "Akis", " akis", "akis ", "akis\n", "gemsafe2", "libgclib.so"}) {
        EXPECT_EQ(errorOf<std::runtime_error>([&] { Client::moduleFileName(hsmType); }), "UNKNOWN_HSM_TYPE")
            << hsmType;
    }
    // The explicit length keeps the zero byte and the x after it in the string. A comparison that
    // stopped at the zero byte would see "akis" and accept it.
    EXPECT_THROW(Client::moduleFileName(std::string("akis\0x", 6)), std::runtime_error);
}

}  // namespace
