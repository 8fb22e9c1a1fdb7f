// A PKCS#11 module for tests: its slots, objects, digests, signatures and return values come from a
// script file named by FAKEP11_SCRIPT (read at every C_Initialize), and it appends every call it
// receives to the file named by FAKEP11_LOG. Only the seventeen functions the agent uses are exported,
// each under its own name (there is deliberately no C_GetFunctionList). The script format is in
// README.md.

#include <p11-kit/pkcs11.h>

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
// C linkage keeps the plain function names, under which the client looks them up one by one.
#define FAKEP11_EXPORT extern "C" __declspec(dllexport)
#else
// The default visibility keeps these names exported even when the rest of the library is built
// with hidden symbols.
#define FAKEP11_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// One reader. It stays in the slot list without a token, but then no session can be opened on it.
struct Slot {
    CK_SLOT_ID id = 0;
    bool tokenPresent = true;
};

// One object on the token. Its attributes hold the raw bytes that C_GetAttributeValue hands out;
// the class is kept apart and is not in the map. Its handle follows from its place in the script.
struct Object {
    CK_OBJECT_CLASS objectClass = 0;
    std::map<CK_ATTRIBUTE_TYPE, std::string> attributes;
};

// What a scripted call does instead of its work: return a value, or take the whole process down or
// never return, as a broken vendor module does.
enum class Misbehaviour { none, crash, hang };

// One "rv" line of the script. With `lifetime` set, call 2 is the second since the module was
// loaded; otherwise it is the second since the last C_Initialize.
struct ScriptedReturn {
    std::string function;
    bool lifetime = false;   // counted since the module was loaded, not since C_Initialize
    unsigned long call = 0;  // 0: every call
    // Has no meaning when a misbehaviour is set, since such a call does not return.
    CK_RV value = 0;
    Misbehaviour misbehaviour = Misbehaviour::none;
};

// A pause before a call's work, outside the module's lock: a card that takes long or never answers.
struct ScriptedPause {
    std::string function;
    bool lifetime = false;
    unsigned long call = 0;  // 0: every call
    unsigned long milliseconds = 0;
};

// All that one script says. The optional fields tell "not scripted" apart from a scripted zero or
// empty text, which the functions below treat differently.
struct Script {
    std::vector<Slot> slots;
    std::vector<Object> objects;
    std::vector<ScriptedReturn> returns;
    std::vector<ScriptedPause> pauses;
    // The card's PIN retry counter, when scripted: a wrong PIN spends a try, the right one refills it;
    // the token then reports FINAL_TRY at 1 and LOCKED at 0, and a locked PIN is refused.
    std::optional<unsigned long> pinTries;
    std::optional<CK_ULONG> digestLength;
    std::optional<std::string> signature;
    std::optional<CK_ULONG> signatureLength;
    std::optional<std::string> pin;
    // A key's own signature PIN, asked by the context login instead of the user PIN.
    std::optional<std::string> signaturePin;
    CK_FLAGS tokenFlags = 0;  // added to the flags every token reports
};

// The state of one open session. Searching, digesting and signing have a flag each, so one of each
// kind may be under way at the same time, but not two of the same kind.
struct Session {
    CK_SLOT_ID slot = 0;
    bool finding = false;
    // The matches are settled by C_FindObjectsInit; `cursor` is the next one that C_FindObjects
    // will hand out.
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t cursor = 0;
    CK_MECHANISM_TYPE digestMechanism = 0;
    bool digesting = false;
    // Updates are only collected here; the hashing happens in C_DigestFinal.
    std::string digestData;
    bool signing = false;
    CK_MECHANISM_TYPE signMechanism = 0;
    CK_OBJECT_HANDLE signKey = 0;
    bool contextLoggedIn = false;  // CKU_CONTEXT_SPECIFIC login for the signature under way
};

// The two kinds of handle start far apart and away from zero, which PKCS#11 keeps as the invalid
// handle. They are easy to tell apart in the log, and one used for the other is not found as long
// as the script has fewer than 6900 objects.
constexpr CK_OBJECT_HANDLE firstObjectHandle = 100;
constexpr CK_SESSION_HANDLE firstSessionHandle = 7000;

// Guards all the state below. Each entry point takes it once for its whole work, and the helpers
// that read this state rely on that; only pauseIfScripted takes it by itself, so it must be called
// before.
std::mutex lock;
bool initialized = false;
// Login belongs to the whole module and not to one session, as PKCS#11 has it for a token.
bool loggedIn = false;
Script script;
std::map<CK_SESSION_HANDLE, Session> sessions;
// Not reset by C_Finalize, so a handle kept from before a new C_Initialize is refused instead of
// meeting a new session.
CK_SESSION_HANDLE nextSession = firstSessionHandle;
// Calls are counted by function name, once for the current initialization and once since loading.
// Pauses have counters of their own because they are taken earlier, before a call can be turned
// away.
std::map<std::string, unsigned long> callsSinceInitialize;
std::map<std::string, unsigned long> callsSinceLoad;
std::map<std::string, unsigned long> pausesSinceInitialize;
std::map<std::string, unsigned long> pausesSinceLoad;
// Means something only while the script has a "pintries" line; C_Initialize sets it afresh.
unsigned long pinTriesLeft = 0;

// Pairs the constant's own spelling with its value, so a script can use the standard's names.
#define NAMED(name) \
    { #name, name }
// One table serves return values, object classes, key types and token flags; parseNumber does not
// check that a name suits the place where it is used.
const std::map<std::string, unsigned long> namedValues = {
    NAMED(CKR_OK),
    NAMED(CKR_CANCEL),
    NAMED(CKR_HOST_MEMORY),
    NAMED(CKR_SLOT_ID_INVALID),
    NAMED(CKR_GENERAL_ERROR),
    NAMED(CKR_FUNCTION_FAILED),
    NAMED(CKR_ARGUMENTS_BAD),
    NAMED(CKR_ATTRIBUTE_SENSITIVE),
    NAMED(CKR_ATTRIBUTE_TYPE_INVALID),
    NAMED(CKR_DATA_INVALID),
    NAMED(CKR_DATA_LEN_RANGE),
    NAMED(CKR_DEVICE_ERROR),
    NAMED(CKR_DEVICE_MEMORY),
    NAMED(CKR_DEVICE_REMOVED),
    NAMED(CKR_FUNCTION_CANCELED),
    NAMED(CKR_FUNCTION_NOT_SUPPORTED),
    NAMED(CKR_KEY_HANDLE_INVALID),
    NAMED(CKR_KEY_TYPE_INCONSISTENT),
    NAMED(CKR_MECHANISM_INVALID),
    NAMED(CKR_OBJECT_HANDLE_INVALID),
    NAMED(CKR_OPERATION_ACTIVE),
    NAMED(CKR_OPERATION_NOT_INITIALIZED),
    NAMED(CKR_PIN_INCORRECT),
    NAMED(CKR_PIN_INVALID),
    NAMED(CKR_PIN_LEN_RANGE),
    NAMED(CKR_PIN_EXPIRED),
    NAMED(CKR_PIN_LOCKED),
    NAMED(CKR_SESSION_CLOSED),
    NAMED(CKR_SESSION_COUNT),
    NAMED(CKR_SESSION_HANDLE_INVALID),
    NAMED(CKR_TOKEN_NOT_PRESENT),
    NAMED(CKR_TOKEN_NOT_RECOGNIZED),
    NAMED(CKR_USER_ALREADY_LOGGED_IN),
    NAMED(CKR_USER_NOT_LOGGED_IN),
    NAMED(CKR_USER_PIN_NOT_INITIALIZED),
    NAMED(CKR_BUFFER_TOO_SMALL),
    NAMED(CKR_CRYPTOKI_NOT_INITIALIZED),
    NAMED(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    NAMED(CKR_VENDOR_DEFINED),
    NAMED(CKO_CERTIFICATE),
    NAMED(CKO_PUBLIC_KEY),
    NAMED(CKO_PRIVATE_KEY),
    NAMED(CKO_DATA),
    NAMED(CKK_RSA),
    NAMED(CKK_EC),
    NAMED(CKK_DSA),
    NAMED(CKK_AES),
    NAMED(CKK_VENDOR_DEFINED),
    NAMED(CKF_USER_PIN_COUNT_LOW),
    NAMED(CKF_USER_PIN_FINAL_TRY),
    NAMED(CKF_USER_PIN_LOCKED),
    NAMED(CKF_USER_PIN_TO_BE_CHANGED),
    NAMED(CKF_PROTECTED_AUTHENTICATION_PATH),
};
#undef NAMED

std::string hex(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // The high half of the byte comes first, so 0x5A becomes "5a".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

std::string hex(const std::string& bytes) {
    return hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string number(unsigned long value) {
    char text[32];
    // Room enough: "0x", at most 16 digits for 64 bits, and the final zero.
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// Opens and closes the file for each line, so what has been logged is on record even if the
// process is aborted next. Without FAKEP11_LOG nothing is written.
void writeLog(const std::string& line) {
    const char* path = std::getenv("FAKEP11_LOG");
    if (!path || !*path) return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fputs((line + "\n").c_str(), file);
        std::fclose(file);
    }
}

// Writes one line and hands the return value back, so an entry point can log and return in one
// statement. A plain C_Finalize gives "C_Finalize reserved=null rv=0x0".
CK_RV logged(const std::string& function, const std::string& details, CK_RV rv) {
    writeLog(function + (details.empty() ? "" : " " + details) + " rv=" + number(rv));
    return rv;
}

// The standard's two-call convention for output: without a buffer only the length is given; a buffer
// too short gets CKR_BUFFER_TOO_SMALL and `lengthIfTooSmall`; a large enough one the items and their count.
template <typename Item>
CK_RV writeOutput(const Item* items, CK_ULONG count, Item* buffer, CK_ULONG& length,
                  CK_ULONG lengthIfTooSmall) {
    // `length` goes in as the room in the buffer, counted in items and not bytes. Nothing is
    // copied when it is too small, so the caller does not get part of a value.
    if (buffer && length < count) {
        length = lengthIfTooSmall;
        return CKR_BUFFER_TOO_SMALL;
    }
    // A null buffer is a question about the length, which is answered below with success.
    if (buffer) std::copy(items, items + count, buffer);
    length = count;
    return CKR_OK;
}

// The value of a single-part operation (C_DigestFinal, C_Sign): only the call that receives it ends
// the operation.
CK_RV finishOperation(const char* function, const std::string& details, const std::string& value,
                      CK_BYTE_PTR buffer, CK_ULONG_PTR length, bool& active) {
    // Works on a value that is already complete. The caller passes the session's own flag as
    // `active`, so this function decides whether the operation goes on.
    const auto* bytes = reinterpret_cast<const CK_BYTE*>(value.data());
    const CK_RV rv = writeOutput(bytes, value.size(), buffer, *length, value.size());
    // A buffer that is too small leaves the operation open, and the caller can try again with the
    // length it has now been told.
    if (rv != CKR_OK) return logged(function, details, rv);
    const std::string returned = details + " returned=" + std::to_string(value.size());
    // Asking for the length does not end the operation either; the caller is expected to come back
    // with a buffer.
    if (!buffer) return logged(function, returned, CKR_OK);
    active = false;
    return logged(function, returned + " value=" + hex(value), CKR_OK);
}

// Takes a name from the table or a number. Base 0 lets the prefix decide: "16", "0x10" and "020"
// are all sixteen.
unsigned long parseNumber(const std::string& text) {
    auto named = namedValues.find(text);
    if (named != namedValues.end()) return named->second;
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 0);
    // stoul stops quietly at the first character it cannot use, so "12x" would otherwise pass as
    // 12. Text with no number at all makes it throw by itself.
    if (used != text.size()) throw std::runtime_error("not a number: " + text);
    return value;
}

// Two digits make one byte, so "01ff" gives 0x01 and 0xFF. Empty text gives an empty value.
std::string parseHex(const std::string& text) {
    if (text.size() % 2) throw std::runtime_error("odd hex length: " + text);
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes += static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// n bytes of a recognisable pattern, for attributes of a chosen size.
std::string patternBytes(unsigned long length) {
    std::string bytes(length, '\0');
    // The alphabet repeats after 26, so a length of 28 ends in "ZAB" and a value that was cut or
    // shifted shows.
    for (unsigned long i = 0; i < length; ++i) bytes[i] = static_cast<char>('A' + i % 26);
    return bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A bare file name gives ".". For a file directly under the root the result is empty, and the
// slash the caller adds makes the path right again.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Reads the rest of an "object" line: the class first, then attributes in any order. A repeated
// attribute replaces the earlier one, and an unknown one is an error rather than being ignored.
Object parseObject(std::istringstream& words, const std::string& scriptFolder) {
    Object object;
    std::string word;
    if (!(words >> word)) throw std::runtime_error("object without class");
    static const std::map<std::string, CK_OBJECT_CLASS> classNames = {
        {"certificate", CKO_CERTIFICATE}, {"public-key", CKO_PUBLIC_KEY}, {"private-key", CKO_PRIVATE_KEY}};
    auto named = classNames.find(word);
    // Any other class can be given by its CKO_ name or as a number.
    object.objectClass = named != classNames.end() ? named->second : parseNumber(word);
    // A label is present but empty unless the script says otherwise; only "nolabel" takes the
    // attribute away, which a client sees as a different case.
    object.attributes[CKA_LABEL] = "";
    while (words >> word) {
        const auto equals = word.find('=');
        const std::string key = word.substr(0, equals);
        // A word without "=" is a key with an empty value, which is how "nolabel" and "alwaysauth"
        // are written.
        const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        if (key == "id") {
            object.attributes[CKA_ID] = parseHex(value);
        } else if (key == "idlen") {
            object.attributes[CKA_ID] = patternBytes(parseNumber(value));
        } else if (key == "value") {
            // "@cert.der" takes the file beside the script and "@/tmp/cert.der" an absolute path;
            // other text is hex. The line is split at blanks, so a path cannot contain any.
            object.attributes[CKA_VALUE] =
                value.rfind('@', 0) == 0
                    ? readFile(value[1] == '/' ? value.substr(1) : scriptFolder + "/" + value.substr(1))
                    : parseHex(value);
        } else if (key == "valuelen") {
            object.attributes[CKA_VALUE] = patternBytes(parseNumber(value));
        } else if (key == "label") {
            object.attributes[CKA_LABEL] = value;
        } else if (key == "labellen") {
            object.attributes[CKA_LABEL] = patternBytes(parseNumber(value));
        } else if (key == "nolabel") {
            // Works on what has been read so far, so a "label" later on the same line would bring
            // the attribute back.
            object.attributes.erase(CKA_LABEL);
        } else if (key == "alwaysauth") {
            // The login and signing code only asks whether this attribute is there and does not
            // look at its value.
            object.attributes[CKA_ALWAYS_AUTHENTICATE] = std::string(1, static_cast<char>(CK_TRUE));
        } else if (key == "keytype") {
            static const std::map<std::string, CK_KEY_TYPE> keyNames = {{"rsa", CKK_RSA}, {"ec", CKK_EC}};
            auto keyName = keyNames.find(value);
            const CK_KEY_TYPE keyType = keyName != keyNames.end() ? keyName->second : parseNumber(value);
            // PKCS#11 hands out a key type as a number in the machine's own layout, so its bytes
            // are stored just as they lie in memory.
            object.attributes[CKA_KEY_TYPE] =
                std::string(reinterpret_cast<const char*>(&keyType), sizeof keyType);
        } else {
            throw std::runtime_error("unknown object attribute: " + word);
        }
    }
    return object;
}

// Builds a fresh Script and returns it whole, so a bad line cannot leave the running one half
// changed. Without FAKEP11_SCRIPT the result is one slot with a token and no objects.
Script loadScript() {
    Script loaded;
    const char* path = std::getenv("FAKEP11_SCRIPT");
    if (path && *path) {
        std::ifstream in(path);
        if (!in) throw std::runtime_error(std::string("cannot read script ") + path);
        std::string line;
        int lineNumber = 0;
        while (std::getline(in, line)) {
            ++lineNumber;
            // The comment is cut before the line is split, so a "#" cannot be part of any value,
            // not even of a PIN or a label.
            const auto hash = line.find('#');
            if (hash != std::string::npos) line.erase(hash);
            std::istringstream words(line);
            std::string keyword;
            if (!(words >> keyword)) continue;
            try {
                if (keyword == "slot") {
                    Slot slot;
                    // A slot line may leave out the state: a failed read does not touch the text,
                    // so "slot 3" means a slot with a token. A missing id stays empty and is
                    // refused as a number.
                    std::string id, state = "token";
                    words >> id >> state;
                    slot.id = parseNumber(id);
                    if (state != "token" && state != "empty") throw std::runtime_error("slot state " + state);
                    slot.tokenPresent = state == "token";
                    loaded.slots.push_back(slot);
                } else if (keyword == "object") {
                    loaded.objects.push_back(parseObject(words, folderOf(path)));
                } else if (keyword == "rv") {
                    ScriptedReturn scripted;
                    std::string call, value;
                    if (!(words >> scripted.function >> call >> value))
                        throw std::runtime_error("rv needs 3 words");
                    // "*" leaves the call number at 0, which stands for every call. "2" is the
                    // second call since C_Initialize, and "@2" the second since loading.
                    if (call != "*") {
                        scripted.lifetime = call[0] == '@';
                        scripted.call = parseNumber(scripted.lifetime ? call.substr(1) : call);
                    }
                    // These two words are looked for first, because neither is a number or a known
                    // name.
                    if (value == "crash") {
                        scripted.misbehaviour = Misbehaviour::crash;
                    } else if (value == "hang") {
                        scripted.misbehaviour = Misbehaviour::hang;
                    } else {
                        scripted.value = parseNumber(value);
                    }
                    loaded.returns.push_back(scripted);
                } else if (keyword == "sleep") {
                    ScriptedPause pause;
                    std::string call, value;
                    if (!(words >> pause.function >> call >> value))
                        throw std::runtime_error("sleep needs 3 words");
                    if (call != "*") {
                        pause.lifetime = call[0] == '@';
                        pause.call = parseNumber(pause.lifetime ? call.substr(1) : call);
                    }
                    pause.milliseconds = parseNumber(value);
                    // The order of the lines is kept, and it matters: the first pause that fits a
                    // call is the one taken.
                    loaded.pauses.push_back(pause);
                } else if (keyword == "pintries") {
                    std::string value;
                    words >> value;
                    // A missing number leaves the text empty, which parseNumber refuses, so the
                    // keyword alone is reported as an error. The same goes for the two length
                    // keywords below.
                    loaded.pinTries = parseNumber(value);
                } else if (keyword == "digestlen") {
                    std::string value;
                    words >> value;
                    loaded.digestLength = parseNumber(value);
                } else if (keyword == "signature") {
                    std::string value;
                    words >> value;
                    loaded.signature = parseHex(value);
                } else if (keyword == "signaturelen") {
                    std::string value;
                    words >> value;
                    loaded.signatureLength = parseNumber(value);
                } else if (keyword == "tokenflags") {
                    // Several flags may stand on one line, and several such lines add up, since
                    // each value is or-ed in.
                    std::string value;
                    while (words >> value) loaded.tokenFlags |= parseNumber(value);
                } else if (keyword == "pin") {
                    std::string value;
                    words >> value;
                    loaded.pin = value;
                } else if (keyword == "signpin") {
                    std::string value;
                    words >> value;
                    loaded.signaturePin = value;
                } else {
                    throw std::runtime_error("unknown keyword " + keyword);
                }
            } catch (const std::exception& error) {
                // Puts the file and line in front of the reason, as in "script.txt:3: unknown
                // keyword foo", and C_Initialize prints that to the error stream.
                throw std::runtime_error(std::string(path) + ":" + std::to_string(lineNumber) + ": " +
                                         error.what());
            }
        }
    }
    // A script that names no slot still gets slot 1 with a token, so a test that does not care
    // about slots need not mention them.
    if (loaded.slots.empty()) loaded.slots.push_back({1, true});
    return loaded;
}

// Counts the call and returns the scripted value for it, if any.
std::optional<CK_RV> scriptedReturn(const std::string& function) {
    // Both counters go up for each call that gets this far, whether or not a line fits it. Calls
    // refused earlier, for a missing initialization or a bad session handle, are not counted.
    const unsigned long sinceInitialize = ++callsSinceInitialize[function];
    const unsigned long sinceLoad = ++callsSinceLoad[function];
    for (const auto& scripted : script.returns) {
        if (scripted.function != function) continue;
        // The first fitting line wins. A line for one call therefore has to stand before a "*"
        // line for the same function, or it would not be reached.
        if (scripted.call != 0 && scripted.call != (scripted.lifetime ? sinceLoad : sinceInitialize))
            continue;
        if (scripted.misbehaviour == Misbehaviour::crash) {
            // Logged first, because nothing after the abort could record which call took the
            // process down.
            writeLog(function + " crash");
            std::abort();
        }
        if (scripted.misbehaviour == Misbehaviour::hang) {
            writeLog(function + " hang");
            // Here the module's lock is still held by the calling entry point, so other threads
            // that enter the module get stuck as well. A scripted pause, in contrast, lets them
            // through.
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        // A scripted CKR_OK counts too: callers ask whether there is a value, not whether it is an
        // error, and so most of them return success without doing the work.
        return scripted.value;
    }
    return std::nullopt;
}

// Sleeps as scripted before a call does anything, without holding the module's lock.
void pauseIfScripted(const std::string& function) {
    unsigned long milliseconds = 0;
    {
        // The lock is held only while the pause is looked up. Sleeping with it would stop the
        // calls of other threads for just as long.
        std::lock_guard<std::mutex> guard(lock);
        // This counts every entry, even one that is refused afterwards, so the same number may
        // point to a different call here than in an "rv" line.
        const unsigned long sinceInitialize = ++pausesSinceInitialize[function];
        const unsigned long sinceLoad = ++pausesSinceLoad[function];
        for (const auto& pause : script.pauses) {
            if (pause.function != function) continue;
            if (pause.call == 0 || pause.call == (pause.lifetime ? sinceLoad : sinceInitialize)) {
                milliseconds = pause.milliseconds;
                break;
            }
        }
    }
    if (milliseconds) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// With a "pintries 3" script two wrong PINs leave one try and give FINAL_TRY; a third gives
// LOCKED. Without the keyword no such flag is added here.
CK_FLAGS pinTryFlags() {
    if (!script.pinTries) return 0;
    if (pinTriesLeft == 0) return CKF_USER_PIN_LOCKED;
    return pinTriesLeft == 1 ? CKF_USER_PIN_FINAL_TRY : 0;
}

const Object* objectOf(CK_OBJECT_HANDLE handle) {
    // Handle 100 is the first object and 102 the third. The lower limit has to be tested first,
    // since the subtraction is unsigned and would wrap round to a huge index.
    if (handle < firstObjectHandle || handle - firstObjectHandle >= script.objects.size()) return nullptr;
    // Points into the current script, so it is good only until C_Initialize loads another one.
    return &script.objects[handle - firstObjectHandle];
}

#ifdef _WIN32
// Windows' own hashing, so that the module needs no OpenSSL there.
std::string digestOf(CK_MECHANISM_TYPE mechanism, const std::string& data) {
    // The last choice stands for SHA-512 without a test of its own, because C_DigestInit lets only
    // these four mechanisms through.
    const wchar_t* algorithm = mechanism == CKM_SHA_1    ? BCRYPT_SHA1_ALGORITHM
                               : mechanism == CKM_SHA256 ? BCRYPT_SHA256_ALGORITHM
                               : mechanism == CKM_SHA384 ? BCRYPT_SHA384_ALGORITHM
                                                         : BCRYPT_SHA512_ALGORITHM;
    BCRYPT_ALG_HANDLE provider = nullptr;
    // A failure of the Windows calls gives an empty digest instead of an error.
    if (BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, 0) != 0) return {};
    DWORD length = 0;
    ULONG written = 0;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::string digest;
    // The provider is asked for the digest's length, so the buffer fits whichever algorithm was
    // chosen.
    if (BCryptGetProperty(provider, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length,
                          &written, 0) == 0 &&
        BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
        digest.assign(length, '\0');
        // BCryptHashData takes a pointer to data that is not const, so it gets a copy.
        std::string input = data;
        if (BCryptHashData(hash, reinterpret_cast<PUCHAR>(input.data()), static_cast<ULONG>(input.size()),
                           0) != 0 ||
            BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), length, 0) != 0)
            digest.clear();
        BCryptDestroyHash(hash);
    }
    // Reached whether or not the hashing worked, so the provider is closed on both paths.
    BCryptCloseAlgorithmProvider(provider, 0);
    return digest;
}
#else
std::string digestOf(CK_MECHANISM_TYPE mechanism, const std::string& data) {
    // As in the Windows version, anything that is not one of the first three is taken as SHA-512;
    // C_DigestInit has already refused other mechanisms.
    const EVP_MD* md = mechanism == CKM_SHA_1    ? EVP_sha1()
                       : mechanism == CKM_SHA256 ? EVP_sha256()
                       : mechanism == CKM_SHA384 ? EVP_sha384()
                                                 : EVP_sha512();
    // Sized for the longest digest OpenSSL can give; `length` then tells how much of it is filled.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}
#endif

// Shows whether a parameter was passed and how long it claims to be, but not its content. It has
// to cope with null, since the log text is made before the argument is checked.
std::string mechanismText(CK_MECHANISM_PTR mechanism) {
    if (!mechanism) return "mechanism=null";
    return "mechanism=" + number(mechanism->mechanism) +
           " parameter=" + (mechanism->pParameter ? "set" : "null") +
           " parameterlen=" + std::to_string(mechanism->ulParameterLen);
}

// The scripted slot `id` with its token; sets `slot` when there is one.
CK_RV slotWithToken(CK_SLOT_ID id, const Slot*& slot) {
    // `slot` must come in as null, because it is set only on a match and then tested. If the
    // script names an id twice, the later line counts.
    for (const auto& candidate : script.slots) {
        if (candidate.id == id) slot = &candidate;
    }
    if (!slot) return CKR_SLOT_ID_INVALID;
    // The slot is handed out even when it is empty; the return value is what tells the caller to
    // stop.
    return slot->tokenPresent ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

// Common entry checks; sets `session` when the handle is open.
CK_RV sessionOf(CK_SESSION_HANDLE handle, Session*& session) {
    // An uninitialized module has to be reported as such before the handle is looked at, because
    // C_Finalize clears the sessions and the handle would otherwise seem to be at fault.
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto found = sessions.find(handle);
    if (found == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    // Points into the map itself, so changes are kept. It stays good while other sessions come and
    // go, but not after this one is erased.
    session = &found->second;
    return CKR_OK;
}

// Marks in the log when the loader maps and unmaps the module, so tests can count loads.
__attribute__((constructor)) void onLoad() {
    // The loader runs this before dlopen returns, so "load" comes before the first call of that
    // load in the log.
    writeLog("load");
}
// Runs when the last reference to the module is closed, or at the end of the process if it is
// still loaded.
__attribute__((destructor)) void onUnload() {
    writeLog("unload");
}

}  // namespace

#ifdef FAKEP11_DEPENDENCY
// A support DLL of the vendor's (tests/windows/VendorDependency.cpp), imported, so the loader must find
// it when the module loads.
extern "C" __declspec(dllimport) int varnoVendorDependency();
#endif

FAKEP11_EXPORT CK_RV C_Initialize(void* initArgs) {
#ifdef FAKEP11_DEPENDENCY
    // Calling the function makes the import real, so the module cannot load without the support
    // DLL.
    if (varnoVendorDependency() != 1) return CKR_GENERAL_ERROR;
#endif
    // This comes before the script is read, so a pause here follows the script of the previous
    // C_Initialize, and there is none at the first one after loading.
    pauseIfScripted("C_Initialize");
    std::lock_guard<std::mutex> guard(lock);
    const std::string details = std::string("args=") + (initArgs ? "set" : "null");
    // A second initialization leaves the script, the counters and the open sessions as they are.
    if (initialized) return logged("C_Initialize", details, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    try {
        script = loadScript();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fakep11: %s\n", error.what());
        // A bad script must not leave the previous one in force, so it is replaced by an empty one
        // and the module stays uninitialized.
        script = Script{};
        return logged("C_Initialize", details + " script=invalid", CKR_GENERAL_ERROR);
    }
    // Cleared before this call is counted, so it is number 1 of its own period. "rv C_Initialize
    // 1" therefore fits each initialization, while "@1" fits only the first since loading.
    callsSinceInitialize.clear();
    pausesSinceInitialize.clear();
    pinTriesLeft = script.pinTries.value_or(0);
    // A scripted result returns before `initialized` is set, so the functions that follow will
    // answer that the module is not initialized.
    if (auto rv = scriptedReturn("C_Initialize")) return logged("C_Initialize", details, *rv);
    initialized = true;
    return logged("C_Initialize", details, CKR_OK);
}

FAKEP11_EXPORT CK_RV C_Finalize(void* reserved) {
    pauseIfScripted("C_Finalize");
    std::lock_guard<std::mutex> guard(lock);
    const std::string details = std::string("reserved=") + (reserved ? "set" : "null");
    // A call that finds nothing to finalize returns before it is counted.
    if (!initialized) return logged("C_Finalize", details, CKR_CRYPTOKI_NOT_INITIALIZED);
    // Even a failing finalization leaves the module finalized, like a card pulled out on the way.
    const auto rv = scriptedReturn("C_Finalize");
    // The login and the sessions go together with the initialization. The script and the counters
    // stay until the next C_Initialize replaces them.
    initialized = false;
    loggedIn = false;
    sessions.clear();
    return logged("C_Finalize", details, rv.value_or(CKR_OK));
}

FAKEP11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    pauseIfScripted("C_GetSlotList");
    // The order here is that of most entry points: pause, lock, log text, state check, scripted
    // value, then the arguments. A scripted value thus hides a bad argument but not a missing
    // initialization.
    std::lock_guard<std::mutex> guard(lock);
    // The text is made now because *count is overwritten below, and the log should show what the
    // caller passed in.
    std::string details = "present=" + std::to_string(tokenPresent) + " list=" + (list ? "set" : "null") +
                          " count=" + (count ? std::to_string(*count) : "null");
    if (!initialized) return logged("C_GetSlotList", details, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (auto rv = scriptedReturn("C_GetSlotList")) return logged("C_GetSlotList", details, *rv);
    if (!count) return logged("C_GetSlotList", details, CKR_ARGUMENTS_BAD);
    std::vector<CK_SLOT_ID> listed;
    for (const auto& slot : script.slots) {
        // With tokenPresent false the empty slots are listed too.
        if (slot.tokenPresent || !tokenPresent) listed.push_back(slot.id);
    }
    // The same number is reported for success, a question about the length and a buffer that is
    // too small, so the caller can use it to size the next call.
    const CK_RV rv = writeOutput(listed.data(), listed.size(), list, *count, listed.size());
    return logged("C_GetSlotList", details + " returned=" + std::to_string(listed.size()), rv);
}

FAKEP11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO_PTR info) {
    pauseIfScripted("C_GetTokenInfo");
    std::lock_guard<std::mutex> guard(lock);
    std::string details = "slot=" + std::to_string(slotId) + " info=" + (info ? "set" : "null");
    if (!initialized) return logged("C_GetTokenInfo", details, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (auto rv = scriptedReturn("C_GetTokenInfo")) return logged("C_GetTokenInfo", details, *rv);
    // slotWithToken needs this to start as null.
    const Slot* slot = nullptr;
    // CKR_OK is zero, so the branch is taken only for an error; the same form is used with
    // sessionOf below.
    if (CK_RV rv = slotWithToken(slotId, slot)) return logged("C_GetTokenInfo", details, rv);
    if (!info) return logged("C_GetTokenInfo", details, CKR_ARGUMENTS_BAD);
    *info = CK_TOKEN_INFO{};
    // Blank-padded texts, as the standard has them.
    std::memset(info->label, ' ', sizeof info->label);
    // Copies the seven letters without a final zero. The 32-byte field is filled up with blanks,
    // so readers have to go by its size and not look for an end mark.
    std::memcpy(info->label, "fakep11", 7);
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    std::memset(info->model, ' ', sizeof info->model);
    std::memset(info->serialNumber, ' ', sizeof info->serialNumber);
    // The scripted flags can only add to the basic ones and not remove any. The PIN flags are
    // worked out at each call, so they follow the latest login attempt.
    info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED | script.tokenFlags |
                  pinTryFlags();
    return logged("C_GetTokenInfo", details + " flags=" + number(info->flags), CKR_OK);
}

FAKEP11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                                   CK_SESSION_HANDLE_PTR handle) {
    pauseIfScripted("C_OpenSession");
    std::lock_guard<std::mutex> guard(lock);
    std::string details = "slot=" + std::to_string(slotId) + " flags=" + number(flags) +
                          " application=" + (application ? "set" : "null") +
                          " notify=" + (notify ? "set" : "null");
    if (!initialized) return logged("C_OpenSession", details, CKR_CRYPTOKI_NOT_INITIALIZED);
    if (auto rv = scriptedReturn("C_OpenSession")) return logged("C_OpenSession", details, *rv);
    const Slot* slot = nullptr;
    if (CK_RV rv = slotWithToken(slotId, slot)) return logged("C_OpenSession", details, rv);
    // The standard requires this flag for every session; the call has to be refused without it, as
    // a real module would.
    if (!(flags & CKF_SERIAL_SESSION))
        return logged("C_OpenSession", details, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    if (!handle) return logged("C_OpenSession", details, CKR_ARGUMENTS_BAD);
    *handle = nextSession++;
    // The new handle is not in the map yet, so this line creates the session with all operations
    // idle.
    sessions[*handle].slot = slotId;
    return logged("C_OpenSession", details + " session=" + std::to_string(*handle), CKR_OK);
}

FAKEP11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
    pauseIfScripted("C_CloseSession");
    std::lock_guard<std::mutex> guard(lock);
    const std::string details = "session=" + std::to_string(handle);
    Session* session = nullptr;
    if (CK_RV rv = sessionOf(handle, session)) return logged("C_CloseSession", details, rv);
    // A failing close still closes, as when the card has been removed.
    const auto rv = scriptedReturn("C_CloseSession");
    // `session` points to the erased entry from here on and must not be used again.
    sessions.erase(handle);
    // Closing the last session ends the login, as the standard says. While another one is open the
    // login stays.
    if (sessions.empty()) loggedIn = false;
    return logged("C_CloseSession", details, rv.value_or(CKR_OK));
}

FAKEP11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin,
                             CK_ULONG pinLength) {
    pauseIfScripted("C_Login");
    std::lock_guard<std::mutex> guard(lock);
    // The PIN itself is never written anywhere, only its length (and "pin=null" for none, the reader's
    // own PIN pad).
    const std::string details = "session=" + std::to_string(handle) + " user=" + std::to_string(userType) +
                                " pinlen=" + std::to_string(pinLength) + (pin ? "" : " pin=null");
    Session* session = nullptr;
    if (CK_RV rv = sessionOf(handle, session)) return logged("C_Login", details, rv);
    // A scripted result does not touch the PIN counter, so a scripted CKR_PIN_INCORRECT costs no
    // try.
    if (auto rv = scriptedReturn("C_Login")) return logged("C_Login", details, *rv);
    if (userType == CKU_CONTEXT_SPECIFIC) {
        // Only for a signature under way on a key that asks for its PIN every time.
        const Object* key = session->signing ? objectOf(session->signKey) : nullptr;
        // Three things must hold: the user is logged in, C_SignInit has been called in this
        // session, and its key has the attribute. The check for an earlier login applies only to
        // the user login, as a context login needs one.
        if (!loggedIn || !key || !key->attributes.count(CKA_ALWAYS_AUTHENTICATE))
            return logged("C_Login", details, CKR_OPERATION_NOT_INITIALIZED);
    } else if (userType != CKU_USER) {
        return logged("C_Login", details, CKR_USER_TYPE_INVALID);
    } else if (loggedIn) {
        return logged("C_Login", details, CKR_USER_ALREADY_LOGGED_IN);
    }
    // Tested before the PIN is compared, so even the right one is refused once the tries are used
    // up.
    if (script.pinTries && pinTriesLeft == 0) return logged("C_Login", details, CKR_PIN_LOCKED);
    // A null PIN is typed on the reader's pad, which only a token with a protected path has.
    const bool onPad = !pin && (script.tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH);
    // The context login falls back to the user PIN when the script has no "signpin" line. Both
    // sides of the choice are existing fields, so the reference does not point to a temporary.
    const std::optional<std::string>& right =
        userType == CKU_CONTEXT_SPECIFIC && script.signaturePin ? script.signaturePin : script.pin;
    // Without a scripted PIN any PIN is accepted, and one typed on the reader's pad cannot be seen
    // here and counts as right.
    if (right && !onPad) {
        const std::string given(reinterpret_cast<const char*>(pin), pin ? pinLength : 0);
        if (given != *right) {
            // The counter cannot drop below zero, because a count of zero has already returned
            // CKR_PIN_LOCKED above. User and context logins spend the same tries.
            if (script.pinTries) --pinTriesLeft;
            return logged("C_Login", details, CKR_PIN_INCORRECT);
        }
    }
    // Any successful login gives back the full number, so with three tries, two wrong PINs and a
    // right one leave three again.
    if (script.pinTries) pinTriesLeft = *script.pinTries;
    // A context login is good only for the signature under way in this session and does not change
    // the user's login.
    if (userType == CKU_CONTEXT_SPECIFIC)
        session->contextLoggedIn = true;
    else
        loggedIn = true;
    return logged("C_Login", details, CKR_OK);
}

FAKEP11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE handle) {
    pauseIfScripted("C_Logout");
    std::lock_guard<std::mutex> guard(lock);
    const std::string details = "session=" + std::to_string(handle);
    Session* session = nullptr;
    if (CK_RV rv = sessionOf(handle, session)) return logged("C_Logout", details, rv);
    const auto rv = scriptedReturn("C_Logout");
    // Remembered because the flag is cleared even when a scripted failure is returned; the old
    // value then decides between success and "not logged in".
    const bool wasLoggedIn = loggedIn;
    loggedIn = false;
    if (rv) return logged("C_Logout", details, *rv);
    return logged("C_Logout", details, wasLoggedIn ? CKR_OK : CKR_USER_NOT_LOGGED_IN);
}

FAKEP11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR search, CK_ULONG count) {
    pauseIfScripted("C_FindObjectsInit");
    std::lock_guard<std::mutex> guard(lock);
    std::string details = "session=" + std::to_string(handle) + " count=" + std::to_string(count);
    // Only the class is written with its value; for other attributes the type and length have to
    // do. The pointer is tested here because the log text comes before any other check.
    for (CK_ULONG i = 0; search && i < count; ++i) {
        details += " " + number(search[i].type) + ":" + std::to_string(search[i].ulValueLen);
        if (search[i].type == CKA_CLASS && search[i].ulValueLen == sizeof(CK_OBJECT_CLASS) &&
            search[i].pValue)
            details += "=" + std::to_string(*static_cast<CK_OBJECT_CLASS*>(search[i].pValue));
    }
    Session* session = nullptr;
    if (CK_RV rv = sessionOf(handle, session)) return logged("C_FindObjectsInit", details, rv);
    if (auto rv = scriptedReturn("C_FindObjectsInit")) return logged("C_FindObjectsInit", details, *rv);
    // A search has to be ended with C_FindObjectsFinal before the next may start, so a client that
    // forgets it is noticed.
    if (session->finding) return logged("C_FindObjectsInit", details, CKR_OPERATION_ACTIVE);
    session->found.clear();
    session->cursor = 0;
    // The whole result is settled here. A login or logout later in the same search changes nothing
    // in what C_FindObjects returns.
    for (std::size_t index = 0; index < script.objects.size(); ++index) {
        const Object& object = script.objects[index];
        // Private keys stay hidden until login, as on a real card.
        if (object.objectClass == CKO_PRIVATE_KEY && !loggedIn) continue;
        bool matches = true;
        // An empty template matches each object that is visible, and with several entries all have
        // to agree.
        for (CK_ULONG i = 0; i < count; ++i) {
            if (search[i].type == CKA_CLASS) {
                matches = matches && search[i].ulValueLen == sizeof(CK_OBJECT_CLASS) &&
                          *static_cast<CK_OBJECT_CLASS*>(search[i].pValue) == object.objectClass;
            } else {
                auto attribute = object.attributes.find(search[i].type);
                // The bytes must be equal in length and content: the id 01 does not find 0101. An
                // object without the attribute does not match at all.
                matches = matches && attribute != object.attributes.end() &&
                          attribute->second ==
                              std::string(static_cast<const char*>(search[i].pValue), search[i].ulValueLen);
            }
        }
        // The handle comes from the place in the script and not in the result, so an object has
        // the same one in each search.
        if (matches) session->found.push_back(firstObjectHandle + index);
    }
    session->finding = true;
    return logged("C_FindObjectsInit", details, CKR_OK);
}

FAKEP11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maximum,
                                   CK_ULONG_PTR count) {
    pauseIfScripted("C_FindObjects");
    std::lock_guard<std::mutex> guard(lock);
    std::string details = "session=" + std::to_string(handle) + " max=" + std::to_string(maximum);
    Session* session = nullptr;
    if (CK_RV rv = sessionOf(handle, session)) return logged("C_FindObjects", details, rv);
    if (auto rv = scriptedReturn("C_FindObjects")) return logged("C_FindObjects", details, *rv);
    if (!session->finding) return logged("C_FindObjects", details, CKR_OPERATION_NOT_INITIALIZED);
    CK_ULONG returned = 0;
    // Hands out the next part of the result. With five matches and a maximum of two, the calls
    // return 2, 2, 1 and then 0, which is the sign of the end; the search stays open until
    // C_FindObjectsFinal.
    while (returned < maximum && session->cursor < session->found.size())
        objects[returned++] = session->found[session->cursor++];
    *count = returned;
    details += " returned=" + std::to_string(returned);
    for (CK_ULONG i = 0; i < returned; ++i) details += " object=" + std::to_string(objects[i]);
    return logged("C_FindObjects", details, CKR_OK);
}

FAKEP11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) {
    pauseIfScripted("C_FindObjectsFinal");
    std::lock_guard<std::mutex> guard(lock);
    std::string details = "session=" + std::to_string(handle);
    Session* session = nullptr;
    if (CK_RV rv = sessionOf(handle, session)) return logged("C_FindObjectsFinal", details, rv);
    const auto rv = scriptedReturn("C_FindObjectsFinal");
    // A scripted value comes before the complaint that no search is open.
    if (!session->finding)
        return logged("C_FindObjectsFinal", details, rv.value_or(CKR_OPERATION_NOT_INITIALIZED));
    // The search ends even if a failure is scripted, so the session can begin another one.
    session->finding = false;
    return logged("C_FindObjectsFinal", details, rv.value_or(CKR_OK));
}

FAKEP11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle,
                                         CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    pauseIfScripted("C_GetAttributeValue");
    std::lock_guard<std::mutex> guard(lock);
    std::string details = "session=" + std::to_string(handle) + " object=" + std::to_string(objectHandle);
    // Written before the lengths are changed below, so the log shows the room the caller offered,
    // or "null" when only the length was asked for.
    for (CK_ULONG i = 0; i < count; ++i)
        details += " " + number(attributes[i].type) + ":" +
                   (attributes[i].pValue ? std::to_string(attributes[i].ulValueLen) : std::string("null"));
    Session* session = nullptr;
    if (CK_RV rv = sessionOf(handle, session)) return logged("C_GetAttributeValue", details, rv);
    if (auto rv = scriptedReturn("C_GetAttributeValue")) return logged("C_GetAttributeValue", details, *rv);
    const Object* object = objectOf(objectHandle);
    if (!object) return logged("C_GetAttributeValue", details, CKR_OBJECT_HANDLE_INVALID);
    // Every entry is served; the worst problem decides the return value, as the standard asks.
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        std::string value;
        if (attribute.type == CKA_CLASS) {
            // The class is not in the attribute map and has to be served from its own field.
            value.assign(reinterpret_cast<const char*>(&object->objectClass), sizeof object->objectClass);
        } else {
            auto found = object->attributes.find(attribute.type);
            if (found == object->attributes.end()) {
                // A missing attribute is marked in its own entry and the loop goes on, so the
                // entries after it still get their values.
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
                continue;
            }
            value = found->second;
        }
        // For a short buffer the length becomes CK_UNAVAILABLE_INFORMATION here and not the size
        // needed; a caller has to ask with a null pointer to learn that.
        const CK_RV written = writeOutput(value.data(), value.size(), static_cast<char*>(attribute.pValue),
                                          attribute.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        // A short buffer does not replace an earlier problem, but a missing attribute, set above,
        // replaces whatever was there.
        if (rv == CKR_OK) rv = written;
    }
    return logged("C_GetAttributeValue", details, rv);
}

FAKEP11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism) {
    pauseIfScripted("C_DigestInit");
    std::lock_guard<std::mutex> guard(lock);
    const std::string details = "session=" + std::to_string(handle) + " " + mechanismText(mechanism);
    Session* session = nullptr;
    if (CK_RV rv = sessionOf(handle, session)) return logged("C_DigestInit", details, rv);
    if (auto rv = scriptedReturn("C_DigestInit")) return logged("C_DigestInit", details, *rv);
    if (!mechanism) return logged("C_DigestInit", details, CKR_ARGUMENTS_BAD);
    // Only C_DigestFinal with a large enough buffer, or closing the session, clears this flag, so
    // a digest given up halfway blocks the next one.
    if (session->digesting) return logged("C_DigestInit", details, CKR_OPERATION_ACTIVE);
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    if (type != CKM_SHA_1 && type != CKM_SHA256 && type != CKM_SHA384 && type != CKM_SHA512)
        return logged("C_DigestInit", details, CKR_MECHANISM_INVALID);
    session->digesting = true;
    session->digestMechanism = type;
    session->digestData.clear();
    return logged("C_DigestInit", details, CKR_OK);
}

FAKEP11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length) {
    pauseIfScripted("C_DigestUpdate");
    std::lock_guard<std::mutex> guard(lock);
    // The data is logged in full as hex, so a test can check exactly what was hashed.
    const std::string details = "session=" + std::to_string(handle) + " datalen=" + std::to_string(length) +
                                " data=" + (data ? hex(data, length) : "null");
    Session* session = nullptr;
    if (CK_RV rv = sessionOf(handle, session)) return logged("C_DigestUpdate", details, rv);
    if (auto rv = scriptedReturn("C_DigestUpdate")) return logged("C_DigestUpdate", details, *rv);
    if (!session->digesting) return logged("C_DigestUpdate", details, CKR_OPERATION_NOT_INITIALIZED);
    // With no bytes to add the pointer may be null, so it is left alone.
    if (length) session->digestData.append(reinterpret_cast<const char*>(data), length);
    return logged("C_DigestUpdate", details, CKR_OK);
}

FAKEP11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR digest, CK_ULONG_PTR length) {
    pauseIfScripted("C_DigestFinal");
    std::lock_guard<std::mutex> guard(lock);
    std::string details = "session=" + std::to_string(handle) + " digest=" + (digest ? "set" : "null") +
                          " len=" + (length ? std::to_string(*length) : "null");
    Session* session = nullptr;
    if (CK_RV rv = sessionOf(handle, session)) return logged("C_DigestFinal", details, rv);
    if (auto rv = scriptedReturn("C_DigestFinal")) return logged("C_DigestFinal", details, *rv);
    if (!session->digesting) return logged("C_DigestFinal", details, CKR_OPERATION_NOT_INITIALIZED);
    // Worked out afresh from the collected data at each call, so a question about the length and
    // the call that fetches the value agree.
    std::string value = digestOf(session->digestMechanism, session->digestData);
    // The scripted length wins over the real one: 20 cuts a SHA-256 digest short, and 40 adds
    // eight bytes of 0x5A to its 32.
    if (script.digestLength) value.resize(*script.digestLength, '\x5A');
    return finishOperation("C_DigestFinal", details, value, digest, length, session->digesting);
}

#ifndef FAKEP11_WITHOUT_SIGNINIT
// A build with FAKEP11_WITHOUT_SIGNINIT lacks this one export. It still loads and lists
// certificates, and the gap shows only when the name is looked up.
FAKEP11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    pauseIfScripted("C_SignInit");
    std::lock_guard<std::mutex> guard(lock);
    const std::string details =
        "session=" + std::to_string(handle) + " " + mechanismText(mechanism) + " key=" + std::to_string(key);
    Session* session = nullptr;
    if (CK_RV rv = sessionOf(handle, session)) return logged("C_SignInit", details, rv);
    if (auto rv = scriptedReturn("C_SignInit")) return logged("C_SignInit", details, *rv);
    if (!mechanism) return logged("C_SignInit", details, CKR_ARGUMENTS_BAD);
    if (session->signing) return logged("C_SignInit", details, CKR_OPERATION_ACTIVE);
    if (!loggedIn) return logged("C_SignInit", details, CKR_USER_NOT_LOGGED_IN);
    const Object* object = objectOf(key);
    if (!object || object->objectClass != CKO_PRIVATE_KEY)
        return logged("C_SignInit", details, CKR_KEY_HANDLE_INVALID);
    auto keyTypeAttribute = object->attributes.find(CKA_KEY_TYPE);
    // A key without a usable type keeps this value, which fits neither mechanism, so signing with
    // it is refused.
    CK_KEY_TYPE keyType = CKK_VENDOR_DEFINED;
    // The attribute can have another size only if it was not set through "keytype"; the bytes are
    // copied out rather than read through a cast pointer.
    if (keyTypeAttribute != object->attributes.end() && keyTypeAttribute->second.size() == sizeof keyType)
        std::memcpy(&keyType, keyTypeAttribute->second.data(), sizeof keyType);
    const bool fits = (mechanism->mechanism == CKM_RSA_PKCS && keyType == CKK_RSA) ||
                      (mechanism->mechanism == CKM_ECDSA && keyType == CKK_EC);
    // An unknown mechanism is reported before the key is blamed; CKR_KEY_TYPE_INCONSISTENT is left
    // for a known one used with the wrong kind of key.
    if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_ECDSA)
        return logged("C_SignInit", details, CKR_MECHANISM_INVALID);
    if (!fits) return logged("C_SignInit", details, CKR_KEY_TYPE_INCONSISTENT);
    session->signing = true;
    // Each signature needs a context login of its own, so one made for an earlier signature must
    // not carry over.
    session->contextLoggedIn = false;
    session->signMechanism = mechanism->mechanism;
    session->signKey = key;
    return logged("C_SignInit", details, CKR_OK);
}
#endif

FAKEP11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength,
                            CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    pauseIfScripted("C_Sign");
    std::lock_guard<std::mutex> guard(lock);
    std::string details = "session=" + std::to_string(handle) + " datalen=" + std::to_string(dataLength) +
                          " data=" + (data ? hex(data, dataLength) : "null") +
                          " signature=" + (signature ? "set" : "null") +
                          " len=" + (signatureLength ? std::to_string(*signatureLength) : "null");
    Session* session = nullptr;
    if (CK_RV rv = sessionOf(handle, session)) return logged("C_Sign", details, rv);
    if (auto rv = scriptedReturn("C_Sign")) return logged("C_Sign", details, *rv);
    if (!session->signing) return logged("C_Sign", details, CKR_OPERATION_NOT_INITIALIZED);
    const Object* key = objectOf(session->signKey);
    // Such a key needs C_SignInit, then the context login, then C_Sign. Even a question about the
    // length is refused without the login.
    if (key && key->attributes.count(CKA_ALWAYS_AUTHENTICATE) && !session->contextLoggedIn) {
        // As OpenSC does: the whole session is logged out, the operation ended.
        loggedIn = false;
        // The caller has to log in again and start over with C_SignInit.
        session->signing = false;
        return logged("C_Sign", details, CKR_USER_NOT_LOGGED_IN);
    }
    // Without a scripted value: a stand-in that depends on the input and the key, of the key's size.
    std::string value = script.signature.value_or("");
    // A scripted signature is used as it is; "signaturelen" has an effect only on the made-up one.
    if (!script.signature) {
        const std::string input = data ? std::string(reinterpret_cast<const char*>(data), dataLength) : "";
        // The key's handle goes into the seed, so two keys give different values for the same
        // input, while repeated calls agree.
        const std::string seed = input + std::to_string(session->signKey);
        // The default for ECDSA is two 48-byte numbers as for P-384, and for RSA the 256 bytes of
        // a 2048-bit key. Each round below adds 32 bytes hashed with the length so far, so no
        // block repeats: three rounds make 96 and eight make 256.
        const unsigned long length =
            script.signatureLength.value_or(session->signMechanism == CKM_ECDSA ? 96 : 256);
        while (value.size() < length) value += digestOf(CKM_SHA256, seed + std::to_string(value.size()));
        // Cuts the last block when the length is not a multiple of 32: a scripted 100 takes four
        // rounds, 128 bytes, and keeps the first 100.
        value.resize(length);
    }
    // The flag is cleared only when the value has been delivered. After a question about the
    // length or a short buffer the context login still holds, so the caller can fetch the
    // signature without asking for the PIN again.
    const CK_RV rv = finishOperation("C_Sign", details, value, signature, signatureLength, session->signing);
    // A finished signature also ends the context login it needed.
    if (!session->signing) session->contextLoggedIn = false;
    return rv;
}
