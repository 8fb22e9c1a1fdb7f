#include "app/errors/MessageBundle.h"

namespace DigitalSignature::Gui {

MessageBundle::MessageBundle()
    : messages{
          // The agent's own codes.
          {"SMART_CARD_NOT_FOUND", "Akıllı kart bulunamadı"},
          {"UNKNOWN_ERROR", "Bilinmeyen hata"},
          {"NO_CERTIFICATE_FOUND", "Sertifika bulunamadı"},
          {"RESOURCE_NOT_FOUND", "Kaynak bulunamadı"},
          {"KEY_NOT_FOUND", "Anahtar bulunamadı"},
          {"SIGNATURE_ERROR", "İmzalama hatası"},
          {"PKCS11_LIBRARY_HAS_ALREADY_LOADED", "PKCS11 kütüphanesi daha önce yüklenmiş"},
          {"UNKNOWN_HSM_TYPE", "Bilinmeyen akıllı kart markası"},
          {"WIN32_ERROR_126",
           "Akıllı kartınız için gerekli olan kütüphane bulunamadı. Kartınızı satın aldığınız "
           "kuruluşun internet sitesinden kütüphaneyi indirip kurmalısınız."},
          {"ZIP_ERROR", "Zip dosyası açılamadı"},
          {"Cannot launch process: java", "Java yüklü değil"},
          {"JAVA_VERSION_RETURNED_ERROR", "Java versiyonu sorgulanırken hata oluştu"},
          {"JAVA_VERSION_PARSING_ERROR", "Java versiyonu sorgulandı fakat dönüş değeri hatalı"},
          {"JAVA_VERSION_DOES_NOT_MEET_REQUIREMENTS", "Java versiyonu en az 1.8 olmalıdır"},
          {"JAVA_OUT_OF_MEMORY_32BIT", "Dosya çok büyük. 64 Bit Java yüklenmelidir."},
          {"JAVA_OUT_OF_MEMORY_64BIT", "Dosya çok büyük. RAM miktarı yükseltilmelidir."},
          {"BASE64_ERROR", "Base64 verisi çözülemedi"},
          // From the Java helper: the new signature would invalidate one already in the document.
          {"EXISTING_SIGNATURE_WOULD_BREAK",
           "Belgedeki mevcut imza bu imzayla geçersiz olacağı için belge imzalanmadı. Aynı belgeyi "
           "ikinci kişi olarak imzalamak için karşı imza (seri imza) kullanınız."},
          {"NUMBER_OUT_OF_RANGE", "İstekteki bir sayı değeri çok büyük"},
          {"SERVICE_STOPPING", "Varno İmza kapatıldığı için işlem yarıda kaldı"},
          {"REQUEST_TOO_LARGE", "İstek çok büyük. En fazla 256 MB gönderilebilir."},
          {"PIN_FINAL_TRY_NOT_CONFIRMED",
           "Kartın son PIN deneme hakkı için kart sahibinin onayı alınamadı. Hatalı bir PIN kartı "
           "kilitleyecektir."},
          {"SIGNATURE_CERTIFICATE_MISMATCH",
           "Kartın ürettiği imza sertifikanın açık anahtarıyla doğrulanamadı"},
          {"SMART_CARD_NOT_RESPONDING",
           "Akıllı kart veya kartın yazılımı yanıt vermiyor. Kartı çıkarıp yeniden takın ve işlemi "
           "tekrar deneyin."},
          // Names of the card's PKCS#11 return values.
          {"CKR_CANCEL", "İptal edildi"},
          {"CKR_HOST_MEMORY", "Bilgisayarda yeterli bellek yok"},
          {"CKR_SLOT_ID_INVALID", "Geçersiz kart okuyucu yuvası"},
          {"CKR_GENERAL_ERROR", "Genel kart hatası"},
          {"CKR_ATTRIBUTE_READ_ONLY", "Salt okunur nitelik"},
          {"CKR_ATTRIBUTE_SENSITIVE", "Gizli nitelik okunamaz"},
          {"CKR_ATTRIBUTE_TYPE_INVALID", "Geçersiz nitelik türü"},
          {"CKR_ATTRIBUTE_VALUE_INVALID", "Geçersiz nitelik değeri"},
          {"CKR_DATA_INVALID", "Geçersiz veri"},
          {"CKR_DATA_LEN_RANGE", "Veri uzunluğu aralık dışında"},
          {"CKR_DEVICE_ERROR", "Aygıt hatası"},
          {"CKR_DEVICE_MEMORY", "Aygıt belleği yetersiz"},
          {"CKR_DEVICE_REMOVED", "Aygıt çıkarıldı"},
          {"CKR_ENCRYPTED_DATA_INVALID", "Geçersiz şifreli veri"},
          {"CKR_ENCRYPTED_DATA_LEN_RANGE", "Şifreli veri uzunluğu aralık dışında"},
          {"CKR_FUNCTION_CANCELED", "Fonksiyon iptal edildi"},
          {"CKR_FUNCTION_NOT_PARALLEL", "Fonksiyon paralel çalışmıyor"},
          {"CKR_KEY_HANDLE_INVALID", "Geçersiz anahtar tanıtıcısı"},
          {"CKR_KEY_SIZE_RANGE", "Anahtar boyu aralık dışında"},
          {"CKR_KEY_TYPE_INCONSISTENT", "Anahtar türü uyumsuz"},
          {"CKR_MECHANISM_INVALID", "Geçersiz mekanizma"},
          {"CKR_MECHANISM_PARAM_INVALID", "Geçersiz mekanizma parametresi"},
          {"CKR_OBJECT_HANDLE_INVALID", "Geçersiz nesne tanıtıcısı"},
          {"CKR_OPERATION_ACTIVE", "Etkin bir işlem var"},
          {"CKR_OPERATION_NOT_INITIALIZED", "İşlem başlatılmamış"},
          {"CKR_PIN_INCORRECT", "Hatalı PIN kodu"},
          {"CKR_PIN_INVALID", "PIN kodu geçersiz karakter içeriyor"},
          {"CKR_PIN_LEN_RANGE", "PIN kodu çok uzun veya çok kısa"},
          {"CKR_PIN_LOCKED", "PIN kodu bloke olmuş"},
          {"CKR_SESSION_CLOSED", "Oturum kapatılmış"},
          {"CKR_SESSION_COUNT", "Oturum sayısı sınırı aşıldı"},
          {"CKR_SESSION_HANDLE_INVALID", "Geçersiz oturum tanıtıcısı"},
          {"CKR_SESSION_PARALLEL_NOT_SUPPORTED", "Paralel oturum desteklenmiyor"},
          {"CKR_SESSION_READ_ONLY", "Oturum salt okunur"},
          {"CKR_SESSION_EXISTS", "Açık oturum var"},
          {"CKR_SIGNATURE_INVALID", "Geçersiz imza"},
          {"CKR_SIGNATURE_LEN_RANGE", "İmza uzunluğu aralık dışında"},
          {"CKR_TEMPLATE_INCOMPLETE", "Eksik nitelik şablonu"},
          {"CKR_TEMPLATE_INCONSISTENT", "Tutarsız nitelik şablonu"},
          {"CKR_TOKEN_NOT_PRESENT", "Kart takılı değil"},
          {"CKR_TOKEN_NOT_RECOGNIZED", "Kart tanınamadı"},
          {"CKR_TOKEN_WRITE_PROTECTED", "Kart yazmaya karşı korumalı"},
          {"CKR_UNWRAPPING_KEY_HANDLE_INVALID", "Geçersiz sarmalama çözme anahtarı tanıtıcısı"},
          {"CKR_UNWRAPPING_KEY_SIZE_RANGE", "Sarmalama çözme anahtarı boyu aralık dışında"},
          {"CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT", "Sarmalama çözme anahtarı türü uyumsuz"},
          {"CKR_USER_ALREADY_LOGGED_IN", "Kullanıcı zaten giriş yapmış"},
          {"CKR_USER_NOT_LOGGED_IN", "Kullanıcı henüz giriş yapmadı"},
          {"CKR_USER_PIN_NOT_INITIALIZED", "Kullanıcı PIN kodu belirlenmemiş"},
          {"CKR_USER_TYPE_INVALID", "Geçersiz kullanıcı türü"},
          {"CKR_WRAPPED_KEY_INVALID", "Geçersiz sarmalanmış anahtar"},
          {"CKR_WRAPPED_KEY_LEN_RANGE", "Sarmalanmış anahtar uzunluğu aralık dışında"},
          {"CKR_WRAPPING_KEY_HANDLE_INVALID", "Geçersiz sarmalama anahtarı tanıtıcısı"},
          {"CKR_WRAPPING_KEY_SIZE_RANGE", "Sarmalama anahtarı boyu aralık dışında"},
          {"CKR_WRAPPING_KEY_TYPE_INCONSISTENT", "Sarmalama anahtarı türü uyumsuz"},
          {"CKR_RANDOM_SEED_NOT_SUPPORTED", "Rastgele sayı tohumu desteklenmiyor"},
          {"CKR_VENDOR_DEFINED", "Üretici hatası"},
          {"CKR_UNKNOWN_ERROR", "Bilinmeyen kart hatası"},
      } {}

std::string MessageBundle::getMessage(const std::string& code) const {
    auto it = messages.find(code);
    return it == messages.end() ? std::string() : it->second;
}

}  // namespace DigitalSignature::Gui
