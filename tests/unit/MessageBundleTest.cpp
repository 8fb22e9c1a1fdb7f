/*
 * Checks that MessageBundle turns an error code into its Turkish text by exact match, and that
 * RestException carries a status and a code through Poco's exception interface. The parameterised
 * suite feeds pairs of code and text to a new bundle one at a time, among them near misses that
 * must yield the empty text. A separate loop asks only that a longer list of codes has some text,
 * so their wording can change without touching it. The last test catches a RestException as its
 * Poco base and checks that its own type survives both the catch and a clone.
 */
#include "app/errors/MessageBundle.h"
#include "app/errors/RestException.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace DigitalSignature::Gui {
namespace {

// One code and the text it must yield. An empty text means that the bundle has nothing to say for
// that code, which is an expected answer and not an error.
struct Lookup {
    std::string code;
    // Compared byte by byte, so a different encoding or one changed space fails as well.
    std::string text;
};

// Holds no state; it exists to give the test its GetParam().
class MessageBundleLookup : public testing::TestWithParam<Lookup> {};

// Runs once for each pair listed below, so a wrong text fails under its own test name and the
// other pairs still run.
TEST_P(MessageBundleLookup, YieldsTheTextOfExactlyThatCode) {
    EXPECT_EQ(MessageBundle().getMessage(GetParam().code), GetParam().text);
}

// The pairs with an empty text are of two sorts. Some, such as NOT_IMPLEMENTED_YET, are codes the
// agent does raise but has no text for. The others are near misses: CKR_PIN is only the start of
// CKR_PIN_INCORRECT, and others differ in case or by a trailing space or newline. They would fail
// if the lookup began to trim, ignore case or match prefixes. GoogleTest numbers the pairs from 0,
// so a pair inserted in the middle shifts the test names after it.
INSTANTIATE_TEST_SUITE_P(
    Codes, MessageBundleLookup,
    testing::Values(
        Lookup{"SMART_CARD_NOT_FOUND", "Akıllı kart bulunamadı"},
        Lookup{"RESOURCE_NOT_FOUND", "Kaynak bulunamadı"},
        // The two UNKNOWN codes are distinct entries.
        Lookup{"UNKNOWN_ERROR", "Bilinmeyen hata"}, Lookup{"CKR_UNKNOWN_ERROR", "Bilinmeyen kart hatası"},
        Lookup{"CKR_PIN_INCORRECT", "Hatalı PIN kodu"}, Lookup{"CKR_CANCEL", "İptal edildi"},
        Lookup{"CKR_VENDOR_DEFINED", "Üretici hatası"},
        // A library message is a key exactly as written, spaces and colon included.
        Lookup{"Cannot launch process: java", "Java yüklü değil"},
        Lookup{"WIN32_ERROR_126",
               "Akıllı kartınız için gerekli olan kütüphane bulunamadı. Kartınızı satın aldığınız kuruluşun "
               "internet sitesinden kütüphaneyi indirip kurmalısınız."},
        Lookup{"BASE64_ERROR", "Base64 verisi çözülemedi"},
        Lookup{
            "EXISTING_SIGNATURE_WOULD_BREAK",
            "Belgedeki mevcut imza bu imzayla geçersiz olacağı için belge imzalanmadı. Aynı belgeyi ikinci "
            "kişi olarak imzalamak için karşı imza (seri imza) kullanınız."},
        Lookup{"NUMBER_OUT_OF_RANGE", "İstekteki bir sayı değeri çok büyük"},
        Lookup{"SERVICE_STOPPING", "Varno İmza kapatıldığı için işlem yarıda kaldı"},
        Lookup{"REQUEST_TOO_LARGE", "İstek çok büyük. En fazla 256 MB gönderilebilir."},
        Lookup{"CKR_PIN_LOCKED", "PIN kodu bloke olmuş"},
        Lookup{"PIN_FINAL_TRY_NOT_CONFIRMED",
               "Kartın son PIN deneme hakkı için kart sahibinin onayı alınamadı. Hatalı bir PIN kartı "
               "kilitleyecektir."},
        Lookup{"SIGNATURE_CERTIFICATE_MISMATCH",
               "Kartın ürettiği imza sertifikanın açık anahtarıyla doğrulanamadı"},
        Lookup{
            "SMART_CARD_NOT_RESPONDING",
            "Akıllı kart veya kartın yazılımı yanıt vermiyor. Kartı çıkarıp yeniden takın ve işlemi tekrar "
            "deneyin."},
        Lookup{"SMART_CARD_BUSY",
               "Akıllı kart başka bir işlem için kullanılıyor. Lütfen biraz sonra tekrar deneyin."},
        // No entry, no fallback: the empty text.
        Lookup{"WIN32_ERROR_193", ""}, Lookup{"WIN32_ERROR_", ""}, Lookup{"ckr_cancel", ""},
        Lookup{"Ckr_Cancel", ""}, Lookup{"", ""}, Lookup{"VIEWER_NOT_STARTED", ""},
        Lookup{"NOT_IMPLEMENTED_YET", ""}, Lookup{"Not supported", ""}, Lookup{"UNSUPPORTED_KEY_TYPE", ""},
        Lookup{"Cannot launch process: java ", ""}, Lookup{"cannot launch process: java", ""},
        Lookup{"CKR_PIN", ""}, Lookup{"CKR_PIN_INCORRECT\n", ""}));

// The codes are written out instead of being read from errorCodes(), because a loop over the
// registry cannot notice a row that is gone. This matters most for the CKR_ names, which the
// registry's own test accepts by prefix without listing them.
TEST(MessageBundle, TableHasEveryPkcs11NameAndOwnCode) {
    const MessageBundle bundle;
    for (const char* code : {"CKR_HOST_MEMORY",
                             "CKR_SLOT_ID_INVALID",
                             "CKR_GENERAL_ERROR",
                             "CKR_ATTRIBUTE_READ_ONLY",
                             "CKR_ATTRIBUTE_SENSITIVE",
                             "CKR_ATTRIBUTE_TYPE_INVALID",
                             "CKR_ATTRIBUTE_VALUE_INVALID",
                             "CKR_DATA_INVALID",
                             "CKR_DATA_LEN_RANGE",
                             "CKR_DEVICE_ERROR",
                             "CKR_DEVICE_MEMORY",
                             "CKR_DEVICE_REMOVED",
                             "CKR_ENCRYPTED_DATA_INVALID",
                             "CKR_ENCRYPTED_DATA_LEN_RANGE",
                             "CKR_FUNCTION_CANCELED",
                             "CKR_FUNCTION_NOT_PARALLEL",
                             "CKR_KEY_HANDLE_INVALID",
                             "CKR_KEY_SIZE_RANGE",
                             "CKR_KEY_TYPE_INCONSISTENT",
                             "CKR_MECHANISM_INVALID",
                             "CKR_MECHANISM_PARAM_INVALID",
                             "CKR_OBJECT_HANDLE_INVALID",
                             "CKR_OPERATION_ACTIVE",
                             "CKR_OPERATION_NOT_INITIALIZED",
                             "CKR_PIN_INVALID",
                             "CKR_PIN_LEN_RANGE",
                             "CKR_SESSION_CLOSED",
                             "CKR_SESSION_COUNT",
                             "CKR_SESSION_HANDLE_INVALID",
                             "CKR_SESSION_PARALLEL_NOT_SUPPORTED",
                             "CKR_SESSION_READ_ONLY",
                             "CKR_SESSION_EXISTS",
                             "CKR_SIGNATURE_INVALID",
                             "CKR_SIGNATURE_LEN_RANGE",
                             "CKR_TEMPLATE_INCOMPLETE",
                             "CKR_TEMPLATE_INCONSISTENT",
                             "CKR_TOKEN_NOT_PRESENT",
                             "CKR_TOKEN_NOT_RECOGNIZED",
                             "CKR_TOKEN_WRITE_PROTECTED",
                             "CKR_UNWRAPPING_KEY_HANDLE_INVALID",
                             "CKR_UNWRAPPING_KEY_SIZE_RANGE",
                             "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT",
                             "CKR_USER_ALREADY_LOGGED_IN",
                             "CKR_USER_NOT_LOGGED_IN",
                             "CKR_USER_PIN_NOT_INITIALIZED",
                             "CKR_USER_TYPE_INVALID",
                             "CKR_WRAPPED_KEY_INVALID",
                             "CKR_WRAPPED_KEY_LEN_RANGE",
                             "CKR_WRAPPING_KEY_HANDLE_INVALID",
                             "CKR_WRAPPING_KEY_SIZE_RANGE",
                             "CKR_WRAPPING_KEY_TYPE_INCONSISTENT",
                             "CKR_RANDOM_SEED_NOT_SUPPORTED",
                             "NO_CERTIFICATE_FOUND",
                             "KEY_NOT_FOUND",
                             "SIGNATURE_ERROR",
                             "PKCS11_LIBRARY_HAS_ALREADY_LOADED",
                             "UNKNOWN_HSM_TYPE",
                             "ZIP_ERROR",
                             "JAVA_VERSION_RETURNED_ERROR",
                             "JAVA_VERSION_PARSING_ERROR",
                             "JAVA_VERSION_DOES_NOT_MEET_REQUIREMENTS",
                             "JAVA_OUT_OF_MEMORY_32BIT",
                             "JAVA_OUT_OF_MEMORY_64BIT"}) {
        // Emptiness is the sign of a missing entry, as getMessage answers the empty text for a
        // code it does not have. EXPECT goes on after a failure and the code is printed with it,
        // so one run names all the missing ones.
        EXPECT_FALSE(bundle.getMessage(code).empty()) << code;
    }
}

TEST(RestException, CarriesStatusAndCodeAsBareMessage) {
    try {
        throw RestException(404, "RESOURCE_NOT_FOUND");
    } catch (const Poco::Exception& e) {
        // The catch is by reference, so the object is not sliced and the cast can still find the
        // derived type.
        const auto* rest = dynamic_cast<const RestException*>(&e);
        // Fatal, because the next line dereferences the pointer.
        ASSERT_NE(rest, nullptr);
        EXPECT_EQ(rest->status(), 404);
        // message() is the bare text given to the constructor. Poco's displayText() would put the
        // exception's name before it, and the result would no longer match a code.
        EXPECT_EQ(e.message(), "RESOURCE_NOT_FOUND");
        // Poco's own numeric code stays at its default of 0; the 404 is kept separately and read
        // through status().
        EXPECT_EQ(e.code(), 0);
        // clone/rethrow keep the kind, so the handler's first clause still sees it.
        std::unique_ptr<Poco::Exception> copy(e.clone());
        // clone() hands over a new object that the caller owns, hence the unique_ptr. A rethrow()
        // inherited from Poco::Exception would throw a plain Poco::Exception and fail here.
        EXPECT_THROW(copy->rethrow(), RestException);
    }
}

}  // namespace
}  // namespace DigitalSignature::Gui
