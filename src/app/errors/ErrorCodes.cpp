/*
 * Keeps one table of error codes, with a status number and a Turkish text for each, and finds a
 * row by its code. The rows are built once, on first use, and are not changed afterwards. The
 * lookup builds its own index over the same rows, also once, and that index holds pointers into
 * the table instead of copies of the rows. Both functions therefore hand out the same row objects,
 * and the scheme depends on the table staying where it is in memory. No order of calls is needed:
 * a lookup that comes first builds the table on its way.
 */
#include "app/errors/ErrorCodes.h"

#include <map>

namespace DigitalSignature::Gui {

// Returns the same vector on every call. The local static is built by the first caller; the
// language makes other threads that arrive meanwhile wait for it, so no lock is needed here. If
// building it throws, for instance for lack of memory, the static counts as not built and the next
// call tries again.
const std::vector<ErrorCode>& errorCodes() {
    // A row is the code, the status number and the text. The code must match byte for byte what
    // the lookup is given, so the rows with spaces and small letters, such as "Cannot launch
    // process: java", must not be tidied to look like the others. A renamed row still compiles,
    // but the old code is then no longer found. Long texts are adjacent literals which the
    // compiler joins with nothing between them, so a piece that ends between two words carries its
    // own trailing space. The const matters too: adding rows later could move the elements and
    // leave the index pointing at freed memory.
    static const std::vector<ErrorCode> codes{
        // The agent's own codes.
        {"SMART_CARD_NOT_FOUND", 500, "Akıllı kart bulunamadı"},
        {"UNKNOWN_ERROR", 500, "Bilinmeyen hata"},
        {"NO_CERTIFICATE_FOUND", 500, "Sertifika bulunamadı"},
        {"RESOURCE_NOT_FOUND", 404, "Kaynak bulunamadı"},
        {"KEY_NOT_FOUND", 500, "Anahtar bulunamadı"},
        {"SIGNATURE_ERROR", 500, "İmzalama hatası"},
        {"PKCS11_LIBRARY_HAS_ALREADY_LOADED", 500, "PKCS11 kütüphanesi daha önce yüklenmiş"},
        {"UNKNOWN_HSM_TYPE", 500, "Bilinmeyen akıllı kart markası"},
        {"WIN32_ERROR_126", 500,
         "Akıllı kartınız için gerekli olan kütüphane bulunamadı. Kartınızı satın aldığınız "
         "kuruluşun internet sitesinden kütüphaneyi indirip kurmalısınız."},
        // The program is 64-bit and cannot load a module built for 32-bit Windows.
        {"PKCS11_LIBRARY_IS_32_BIT", 500,
         "Akıllı kartınızın kütüphanesi 32 bit, Varno İmza ise 64 bit bir programdır; 32 bit kütüphane "
         "kullanılamaz. Kartınızı satın aldığınız kuruluşun internet sitesinden kütüphanenin 64 bit "
         "sürümünü indirip kurmalısınız."},
        {"ZIP_ERROR", 500, "Zip dosyası açılamadı"},
        {"Cannot launch process: java", 500, "Java yüklü değil"},
        {"JAVA_VERSION_RETURNED_ERROR", 500, "Java versiyonu sorgulanırken hata oluştu"},
        {"JAVA_VERSION_PARSING_ERROR", 500, "Java versiyonu sorgulandı fakat dönüş değeri hatalı"},
        {"JAVA_VERSION_DOES_NOT_MEET_REQUIREMENTS", 500, "Java versiyonu en az 1.8 olmalıdır"},
        {"JAVA_OUT_OF_MEMORY_32BIT", 500, "Dosya çok büyük. 64 Bit Java yüklenmelidir."},
        {"JAVA_OUT_OF_MEMORY_64BIT", 500, "Dosya çok büyük. RAM miktarı yükseltilmelidir."},
        {"BASE64_ERROR", 400, "Base64 verisi çözülemedi"},
        // From the Java helper: the new signature would invalidate one already in the document.
        {"EXISTING_SIGNATURE_WOULD_BREAK", 500,
         "Belgedeki mevcut imza bu imzayla geçersiz olacağı için belge imzalanmadı. Aynı belgeyi "
         "ikinci kişi olarak imzalamak için karşı imza (seri imza) kullanınız."},
        // The rest of the Java helper's codes: the page's input, then faults of the agent's own files.
        {"DOCUMENT_MISSING", 500, "Belge boş veya gönderilmedi"},
        {"DOCUMENT_UNREADABLE", 500, "Belge okunamadı"},
        {"DOCUMENT_TOO_DEEP", 500, "Belgenin iç içe yapısı çok derin; belge işlenemedi"},
        {"NOT_AN_XML_DOCUMENT", 500, "Belge geçerli bir XML belgesi değil"},
        {"DOCTYPE_NOT_ALLOWED", 500, "DOCTYPE bildirimi içeren XML belgeleri güvenlik nedeniyle imzalanmaz"},
        {"NOT_A_PDF_DOCUMENT", 500, "Belge geçerli bir PDF belgesi değil"},
        {"PDF_PASSWORD_REQUIRED", 500, "PDF belgesi parolayla korunuyor; parolalı belgeler imzalanamaz"},
        {"CERTIFICATE_MISSING", 500, "Sertifika gönderilmedi"},
        {"CERTIFICATE_UNREADABLE", 500, "Sertifika okunamadı"},
        {"CERTIFICATE_INVALID", 500, "Sertifika geçerli bir X.509 sertifikası değil"},
        {"UNSUPPORTED_KEY_FOR_PDF", 500, "Sertifikanın anahtar türüyle PDF belgesi imzalanamıyor"},
        {"UNSUPPORTED_SIGNATURE_TYPE", 500, "Desteklenmeyen imza türü; imza türü xml veya pdf olmalıdır"},
        {"TAG_UNREADABLE", 500, "İmzanın konulacağı etiketin adı okunamadı"},
        {"TAG_NOT_FOUND", 500, "İmzanın konulacağı etiket belgede bulunamadı"},
        {"NO_SIGNATURE_TO_COUNTER_SIGN", 500, "Belgede karşı imzalanacak bir imza yok"},
        {"UNFINISHED_SIGNATURE", 500, "Belgede tamamlanmamış bir imza var"},
        {"DOCUMENT_HOLDS_PLACEHOLDER", 500,
         "Belge, imza değeri için ayrılan yer tutucu metni zaten içerdiğinden imzalanamadı"},
        // The helper's validation failed, or left a result the agent cannot read.
        {"VALIDATION_ERROR", 500, "Belgedeki imzalar doğrulanamadı"},
        {"COMMAND_MISSING", 500, "İmzalama yardımcısına komut verilmedi"},
        {"UNSUPPORTED_COMMAND", 500, "İmzalama yardımcısı bu komutu tanımıyor"},
        {"INVALID_COMMAND_LINE", 500, "İmzalama yardımcısının komut satırı geçersiz"},
        {"UNKNOWN_OPTION", 500, "İmzalama yardımcısına bilinmeyen bir seçenek verildi"},
        {"OPTION_VALUE_MISSING", 500, "İmzalama yardımcısına verilen bir seçeneğin değeri eksik"},
        {"DUPLICATE_OPTION", 500, "İmzalama yardımcısına aynı seçenek iki kez verildi"},
        {"RESULT_FILE_MISSING", 500, "İmzalama yardımcısına sonuç dosyası verilmedi"},
        {"DATA_FILE_MISSING", 500, "İmzalama yardımcısına veri dosyası verilmedi"},
        {"RESULT_NOT_WRITABLE", 500, "İmzalanan belge geçici klasöre yazılamadı"},
        {"DATA_NOT_WRITABLE", 500, "İmzalanacak veri geçici klasöre yazılamadı"},
        // The signer's certificate, checked before any PIN is tried: no verifier accepts a signature
        // made with a certificate out of its period or not meant for signing.
        {"CERTIFICATE_EXPIRED", 500,
         "Sertifikanın geçerlilik süresi dolmuş; bu sertifikayla imza atılamaz. PIN kodu denenmedi."},
        {"CERTIFICATE_NOT_YET_VALID", 500,
         "Sertifikanın geçerlilik süresi henüz başlamamış; bu sertifikayla imza atılamaz. PIN kodu "
         "denenmedi."},
        {"CERTIFICATE_NOT_FOR_SIGNING", 500,
         "Sertifika imza için verilmemiş (anahtar kullanımı sayısal imza veya inkâr edilemezlik "
         "içermiyor); bu sertifikayla imza atılamaz. PIN kodu denenmedi."},
        {"NUMBER_OUT_OF_RANGE", 500, "İstekteki bir sayı değeri çok büyük"},
        {"SERVICE_STOPPING", 500, "Varno İmza kapatıldığı için işlem yarıda kaldı"},
        {"REQUEST_TOO_LARGE", 413, "İstek çok büyük. En fazla 256 MB gönderilebilir."},
        {"PIN_FINAL_TRY_NOT_CONFIRMED", 500,
         "Kartın son PIN deneme hakkı için kart sahibinin onayı alınamadı. Hatalı bir PIN kartı "
         "kilitleyecektir."},
        {"SIGNATURE_CERTIFICATE_MISMATCH", 500,
         "Kartın ürettiği imza sertifikanın açık anahtarıyla doğrulanamadı"},
        {"SMART_CARD_NOT_RESPONDING", 500,
         "Akıllı kart veya kartın yazılımı yanıt vermiyor. Kartı çıkarıp yeniden takın ve işlemi "
         "tekrar deneyin."},
        {"SMART_CARD_BUSY", 503,
         "Akıllı kart başka bir işlem için kullanılıyor. Lütfen biraz sonra tekrar deneyin."},
        {"PIN_ENTRY_CANCELLED", 403, "Kart sahibi PIN kodu girmekten vazgeçti"},
        {"PIN_ENTRY_TIMED_OUT", 504, "PIN kodu süresi içinde girilmedi"},
        {"PIN_ENTRY_BUSY", 409,
         "Başka bir imza isteği için PIN kodu bekleniyor. O işlem bitince tekrar deneyin."},
        // The card holder decides which sites may use the card.
        {"ORIGIN_NOT_ALLOWED", 403,
         "Kart sahibi bu sitenin akıllı kartı kullanmasına izin vermedi. İzin, Varno İmza penceresindeki "
         "\"Siteler\" bölümünden değiştirilebilir."},
        {"CONSENT_BUSY", 409,
         "Kart sahibine başka bir site için izin soruluyor. O soru yanıtlanınca tekrar deneyin."},
        {"CONSENT_TIMED_OUT", 504, "Kart sahibi site iznini süresi içinde yanıtlamadı"},
        {"PROMPT_COOLDOWN", 429,
         "Kart sahibi bu sitenin penceresini az önce kapattı. Birkaç saniye sonra tekrar deneyin."},
        {"SETTINGS_NOT_WRITABLE", 500, "Varno İmza ayarlar dosyası yazılamadı"},
        // Answered without a text since the first release; pages may rely on that.
        {"DIGEST_LENGTH_INVALID", 500, ""},
        {"NOT_IMPLEMENTED_YET", 500, ""},
        {"Not supported", 500, ""},
        {"UNSUPPORTED_KEY_TYPE", 500, ""},
        {"VIEWER_NOT_STARTED", 500, ""},
        // Names of the card's PKCS#11 return values.
        {"CKR_CANCEL", 500, "İptal edildi"},
        {"CKR_HOST_MEMORY", 500, "Bilgisayarda yeterli bellek yok"},
        {"CKR_SLOT_ID_INVALID", 500, "Geçersiz kart okuyucu yuvası"},
        {"CKR_GENERAL_ERROR", 500, "Genel kart hatası"},
        {"CKR_ATTRIBUTE_READ_ONLY", 500, "Salt okunur nitelik"},
        {"CKR_ATTRIBUTE_SENSITIVE", 500, "Gizli nitelik okunamaz"},
        {"CKR_ATTRIBUTE_TYPE_INVALID", 500, "Geçersiz nitelik türü"},
        {"CKR_ATTRIBUTE_VALUE_INVALID", 500, "Geçersiz nitelik değeri"},
        {"CKR_DATA_INVALID", 500, "Geçersiz veri"},
        {"CKR_DATA_LEN_RANGE", 500, "Veri uzunluğu aralık dışında"},
        {"CKR_DEVICE_ERROR", 500, "Aygıt hatası"},
        {"CKR_DEVICE_MEMORY", 500, "Aygıt belleği yetersiz"},
        {"CKR_DEVICE_REMOVED", 500, "Aygıt çıkarıldı"},
        {"CKR_ENCRYPTED_DATA_INVALID", 500, "Geçersiz şifreli veri"},
        {"CKR_ENCRYPTED_DATA_LEN_RANGE", 500, "Şifreli veri uzunluğu aralık dışında"},
        {"CKR_FUNCTION_CANCELED", 500, "Fonksiyon iptal edildi"},
        {"CKR_FUNCTION_NOT_PARALLEL", 500, "Fonksiyon paralel çalışmıyor"},
        {"CKR_KEY_HANDLE_INVALID", 500, "Geçersiz anahtar tanıtıcısı"},
        {"CKR_KEY_SIZE_RANGE", 500, "Anahtar boyu aralık dışında"},
        {"CKR_KEY_TYPE_INCONSISTENT", 500, "Anahtar türü uyumsuz"},
        {"CKR_MECHANISM_INVALID", 500, "Geçersiz mekanizma"},
        {"CKR_MECHANISM_PARAM_INVALID", 500, "Geçersiz mekanizma parametresi"},
        {"CKR_OBJECT_HANDLE_INVALID", 500, "Geçersiz nesne tanıtıcısı"},
        {"CKR_OPERATION_ACTIVE", 500, "Etkin bir işlem var"},
        {"CKR_OPERATION_NOT_INITIALIZED", 500, "İşlem başlatılmamış"},
        {"CKR_PIN_INCORRECT", 500, "Hatalı PIN kodu"},
        {"CKR_PIN_INVALID", 500, "PIN kodu geçersiz karakter içeriyor"},
        {"CKR_PIN_LEN_RANGE", 500, "PIN kodu çok uzun veya çok kısa"},
        {"CKR_PIN_LOCKED", 500, "PIN kodu bloke olmuş"},
        {"CKR_SESSION_CLOSED", 500, "Oturum kapatılmış"},
        {"CKR_SESSION_COUNT", 500, "Oturum sayısı sınırı aşıldı"},
        {"CKR_SESSION_HANDLE_INVALID", 500, "Geçersiz oturum tanıtıcısı"},
        {"CKR_SESSION_PARALLEL_NOT_SUPPORTED", 500, "Paralel oturum desteklenmiyor"},
        {"CKR_SESSION_READ_ONLY", 500, "Oturum salt okunur"},
        {"CKR_SESSION_EXISTS", 500, "Açık oturum var"},
        {"CKR_SIGNATURE_INVALID", 500, "Geçersiz imza"},
        {"CKR_SIGNATURE_LEN_RANGE", 500, "İmza uzunluğu aralık dışında"},
        {"CKR_TEMPLATE_INCOMPLETE", 500, "Eksik nitelik şablonu"},
        {"CKR_TEMPLATE_INCONSISTENT", 500, "Tutarsız nitelik şablonu"},
        {"CKR_TOKEN_NOT_PRESENT", 500, "Kart takılı değil"},
        {"CKR_TOKEN_NOT_RECOGNIZED", 500, "Kart tanınamadı"},
        {"CKR_TOKEN_WRITE_PROTECTED", 500, "Kart yazmaya karşı korumalı"},
        {"CKR_UNWRAPPING_KEY_HANDLE_INVALID", 500, "Geçersiz sarmalama çözme anahtarı tanıtıcısı"},
        {"CKR_UNWRAPPING_KEY_SIZE_RANGE", 500, "Sarmalama çözme anahtarı boyu aralık dışında"},
        {"CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT", 500, "Sarmalama çözme anahtarı türü uyumsuz"},
        {"CKR_USER_ALREADY_LOGGED_IN", 500, "Kullanıcı zaten giriş yapmış"},
        {"CKR_USER_NOT_LOGGED_IN", 500, "Kullanıcı henüz giriş yapmadı"},
        {"CKR_USER_PIN_NOT_INITIALIZED", 500, "Kullanıcı PIN kodu belirlenmemiş"},
        {"CKR_USER_TYPE_INVALID", 500, "Geçersiz kullanıcı türü"},
        {"CKR_WRAPPED_KEY_INVALID", 500, "Geçersiz sarmalanmış anahtar"},
        {"CKR_WRAPPED_KEY_LEN_RANGE", 500, "Sarmalanmış anahtar uzunluğu aralık dışında"},
        {"CKR_WRAPPING_KEY_HANDLE_INVALID", 500, "Geçersiz sarmalama anahtarı tanıtıcısı"},
        {"CKR_WRAPPING_KEY_SIZE_RANGE", 500, "Sarmalama anahtarı boyu aralık dışında"},
        {"CKR_WRAPPING_KEY_TYPE_INCONSISTENT", 500, "Sarmalama anahtarı türü uyumsuz"},
        {"CKR_RANDOM_SEED_NOT_SUPPORTED", 500, "Rastgele sayı tohumu desteklenmiyor"},
        {"CKR_VENDOR_DEFINED", 500, "Üretici hatası"},
        {"CKR_UNKNOWN_ERROR", 500, "Bilinmeyen kart hatası"},
    };
    // Handed out by reference, so no rows are copied and the address of a row is the same for all
    // callers. A caller that stores the result by value gets rows of its own, whose addresses are
    // not those findErrorCode returns.
    return codes;
}

// Looks up the whole string exactly, with case and spaces counting: "PIN_ENTRY_BUSY" gives the row
// with status 409, while "pin_entry_busy" gives nullptr. A null result means that the code has no
// row, so a caller must check for it before reading the status or text. A row listed without a
// text is still found and gives a non-null pointer, so a missing text and an unknown code are
// different cases. The caller does not own the row and must not delete it.
const ErrorCode* findErrorCode(const std::string& code) {
    // Built on the first lookup by a lambda that is called on the spot, which lets the map be
    // filled in a loop and still be const. After that, lookups on several threads only read it and
    // need no lock. Building it calls errorCodes(), so the table is finished before the index is;
    // statics are destroyed in the reverse order, so the index goes first and does not outlive the
    // rows it points to.
    static const std::map<std::string, const ErrorCode*> index = [] {
        // The keys are strings of the map's own, but the values are plain pointers to rows that
        // the table owns.
        std::map<std::string, const ErrorCode*> rows;
        // The loop variable has to be a reference: with a copy, &row would be the address of a
        // local that is gone after each pass. emplace leaves an existing key alone, so if a code
        // were listed twice the earlier row would win, and the later one would still be in
        // errorCodes() but out of reach of the lookup. Apart from that, the order of the rows does
        // not affect what is found.
        for (const ErrorCode& row : errorCodes()) rows.emplace(row.code, &row);
        // Returning the map leaves its pointers valid, because they lead into the table and not
        // into this local.
        return rows;
    }();
    // A find and not operator[], which would insert a null entry for an unknown code and does not
    // compile on a const map.
    const auto row = index.find(code);
    // The end iterator must not be dereferenced, so the unknown code is sorted out first. For a
    // known one the pointer itself is returned, and it stays good after this call because the
    // table is static.
    return row == index.end() ? nullptr : row->second;
}

}  // namespace DigitalSignature::Gui
