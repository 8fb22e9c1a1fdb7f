#include "service/RequestBody.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>

#include "app/errors/RestException.h"
#include "common/SizeLimit.h"
#include "common/Utf8.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <sstream>

namespace DigitalSignature::Gui {

namespace {

// POCO 1.11's parser fails on a document that is a bare scalar (`null`, `5`, `"x"`, `true`) with
// "Attempt to set value on an empty stack". Such a document is valid JSON: it is read as the single
// element of an array instead, so that it meets the same rule as any other value that is not an
// object. Text that is not JSON keeps the parser's own message for what the caller sent.
Poco::Dynamic::Var parseDocument(const std::string& text) {
    try {
        return Poco::JSON::Parser().parse(text);
    } catch (const Poco::JSON::JSONException&) {
        const auto start = text.find_first_not_of(" \t\r\n");
        if (start != std::string::npos && text[start] != '{' && text[start] != '[') {
            try {
                const Poco::Dynamic::Var wrapped = Poco::JSON::Parser().parse("[" + text + "]");
                const Poco::JSON::Array::Ptr array = wrapped.extract<Poco::JSON::Array::Ptr>();
                if (array->size() == 1) return array->get(0);
            } catch (const Poco::Exception&) {
            }
        }
        throw;
    }
}

constexpr std::size_t readBlockSize = 64 * 1024;
// String values shorter than this go through the JSON parser unchanged.
constexpr std::size_t largeValueLength = 4096;

[[noreturn]] void tooLarge() {
    throw RestException(413, "REQUEST_TOO_LARGE");
}

std::size_t declaredLength(const Poco::Net::HTTPServerRequest& request) {
    if (!request.hasContentLength()) return 0;
    const Poco::Int64 length = request.getContentLength64();
    if (length > 0 && static_cast<Poco::UInt64>(length) > maximumDocumentSize()) tooLarge();
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

std::string randomNonce() {
    std::random_device random;
    const Poco::UInt64 value = static_cast<Poco::UInt64>(random()) << 32 | random();
    return Poco::NumberFormatter::formatHex(value, 16);
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

unsigned hexValue(const char* digits) {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(digits[i]);
        value = value << 4 | static_cast<unsigned>(std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return value;
}

// Whether the raw text between two quotes is a JSON string this reader decodes itself: plain
// characters, well-formed UTF-8 and the standard escapes. Anything else (a control character, a bad
// escape, a lone surrogate, \u0000) is left to the JSON parser, so that it fails or reads exactly as
// it always has.
bool isPlainJsonString(const std::string& raw, bool& hasEscapes) {
    hasEscapes = false;
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20) return false;
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(raw, i);
            if (length == 0) return false;
            i += length;
            continue;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        hasEscapes = true;
        if (i + 1 >= raw.size()) return false;
        const char kind = raw[i + 1];
        if (std::strchr("\"\\/bfnrt", kind) != nullptr && kind != '\0') {
            i += 2;
            continue;
        }
        if (kind != 'u' || i + 6 > raw.size() || !std::all_of(&raw[i + 2], &raw[i + 6], isHex)) return false;
        const unsigned unit = hexValue(&raw[i + 2]);
        if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 12 > raw.size() || raw[i + 6] != '\\' || raw[i + 7] != 'u' ||
                !std::all_of(&raw[i + 8], &raw[i + 12], isHex))
                return false;
            const unsigned second = hexValue(&raw[i + 8]);
            if (second < 0xDC00 || second > 0xDFFF) return false;
            i += 12;
            continue;
        }
        i += 6;
    }
    return true;
}

// Decodes a string that isPlainJsonString accepted, in its own storage (never longer than the raw text).
void unescapeInPlace(std::string& text) {
    std::size_t out = 0;
    const auto put = [&](unsigned code) {
        if (code < 0x80) {
            text[out++] = static_cast<char>(code);
        } else if (code < 0x800) {
            text[out++] = static_cast<char>(0xC0 | code >> 6);
            text[out++] = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text[out++] = static_cast<char>(0xE0 | code >> 12);
            text[out++] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text[out++] = static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text[out++] = static_cast<char>(0xF0 | code >> 18);
            text[out++] = static_cast<char>(0x80 | (code >> 12 & 0x3F));
            text[out++] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text[out++] = static_cast<char>(0x80 | (code & 0x3F));
        }
    };
    for (std::size_t in = 0; in < text.size();) {
        if (text[in] != '\\') {
            text[out++] = text[in++];
            continue;
        }
        const char kind = text[in + 1];
        if (kind != 'u') {
            static const char from[] = "\"\\/bfnrt";
            static const char to[] = "\"\\/\b\f\n\r\t";
            text[out++] = to[std::strchr(from, kind) - from];
            in += 2;
            continue;
        }
        unsigned code = hexValue(&text[in + 2]);
        in += 6;
        if (code >= 0xD800 && code <= 0xDBFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (hexValue(&text[in + 2]) - 0xDC00);
            in += 6;
        }
        put(code);
    }
    text.resize(out);
}

// Reads the body as it arrives and takes every large string value of the top-level object out of
// the text for the JSON parser, leaving a marker in its place: the value is then held once, in a
// string of its own, and everything else (structure, small values, every malformed input) reaches
// the parser byte for byte as sent.
class LargeValueSplitter {
public:
    LargeValueSplitter(RequestBody::LargeValues& large, std::size_t expectedLength)
        : large(large), expectedLength(expectedLength) {}

    void feed(const char* data, std::size_t count) {
        consumed += count;
        reserveWithinLimit(skeleton, skeleton.size() + count);
        for (std::size_t i = 0; i < count;) {
            if (mode == Mode::value) {
                i = takeValue(data, count, i);
                continue;
            }
            const char c = data[i++];
            if (mode == Mode::string) {
                skeleton += c;
                if (escaped) {
                    escaped = false;
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    mode = Mode::outside;
                }
                continue;
            }
            outside(c);
        }
    }

    // The text for the JSON parser.
    std::string finish() {
        // An unterminated value goes to the parser as it came, which reports it.
        if (mode == Mode::value) {
            skeleton += '"';
            skeleton += value;
        }
        return std::move(skeleton);
    }

private:
    enum class Mode { outside, string, value };

    void outside(char c) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            skeleton += c;
            return;
        }
        const bool memberValue = depth == 1 && topIsObject && afterColon;
        afterColon = false;
        if (!started) {
            started = true;
            topIsObject = c == '{';
        }
        if (c == '"' && memberValue) {
            mode = Mode::value;
            value.clear();
            return;
        }
        skeleton += c;
        if (c == '"') {
            mode = Mode::string;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ':') {
            afterColon = true;
        }
    }

    // Appends raw value bytes up to the closing quote; returns where reading goes on.
    std::size_t takeValue(const char* data, std::size_t count, std::size_t i) {
        std::size_t end = i;
        while (end < count) {
            const char c = data[end];
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                break;
            }
            ++end;
        }
        // A value that goes on past this block and is already large: room for the rest of the body.
        if (end == count && value.size() < largeValueLength && value.size() + (end - i) >= largeValueLength &&
            expectedLength > consumed)
            value.reserve(value.size() + (end - i) + (expectedLength - consumed));
        reserveWithinLimit(value, value.size() + (end - i));
        value.append(data + i, end - i);
        if (end == count) return end;
        endValue();
        return end + 1;
    }

    void endValue() {
        mode = Mode::outside;
        bool hasEscapes = false;
        if (value.size() < largeValueLength || !isPlainJsonString(value, hasEscapes)) {
            skeleton += '"';
            skeleton += value;
            skeleton += '"';
            value.clear();
            value.shrink_to_fit();
            return;
        }
        if (hasEscapes) unescapeInPlace(value);
        skeleton += '"';
        skeleton += large.marker;
        skeleton += std::to_string(large.values.size());
        skeleton += '"';
        large.values.push_back(std::move(value));
        value = std::string();
    }

    RequestBody::LargeValues& large;
    const std::size_t expectedLength;
    std::size_t consumed = 0;
    std::string skeleton;
    std::string value;
    Mode mode = Mode::outside;
    bool escaped = false;
    bool started = false;
    bool topIsObject = false;
    bool afterColon = false;
    int depth = 0;
};

}  // namespace

RequestBody::RequestBody(std::istream& in) : RequestBody(in, 0) {}

RequestBody::RequestBody(Poco::Net::HTTPServerRequest& request)
    : RequestBody(request.stream(), declaredLength(request)) {}

RequestBody::RequestBody(std::istream& in, std::size_t expectedLength) {
    large.marker = "varno-large-value:" + randomNonce() + ":";
    LargeValueSplitter splitter(large, expectedLength);
    std::vector<char> block(readBlockSize);
    std::size_t total = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto count = static_cast<std::size_t>(in.gcount());
        if (count == 0) break;
        total += count;
        if (total > maximumDocumentSize()) tooLarge();
        splitter.feed(block.data(), count);
    }
    const std::string text = splitter.finish();
    Poco::Dynamic::Var document;
    try {
        document = parseDocument(text);
    } catch (const Poco::SyntaxException&) {
        // The parser's number conversion quotes the number it could not hold, and that may be the PIN.
        throw Poco::SyntaxException("NUMBER_OUT_OF_RANGE");
    }
    // `null` gives "Can not extract empty value.", any other non-object POCO's conversion message.
    object = document.extract<Poco::JSON::Object::Ptr>();
}

std::string* RequestBody::largeValue(const Poco::Dynamic::Var& value) const {
    if (large.values.empty() || !value.isString()) return nullptr;
    const std::string& text = value.extract<std::string>();
    if (text.compare(0, large.marker.size(), large.marker) != 0) return nullptr;
    unsigned index = 0;
    if (!Poco::NumberParser::tryParseUnsigned(text.substr(large.marker.size()), index) ||
        index >= large.values.size())
        return nullptr;
    return &large.values[index];
}

std::string RequestBody::requiredText(const std::string& name) const {
    const Poco::Dynamic::Var value = object->get(name);
    if (const std::string* held = largeValue(value)) return *held;
    return value.convert<std::string>();
}

std::string RequestBody::takeRequiredText(const std::string& name) {
    const Poco::Dynamic::Var value = object->get(name);
    if (std::string* held = largeValue(value)) return std::move(*held);
    return value.convert<std::string>();
}

std::string RequestBody::optionalText(const std::string& name, const std::string& fallback) const {
    const Poco::Dynamic::Var value = object->get(name);
    if (value.isEmpty()) return fallback;
    if (const std::string* held = largeValue(value)) return *held;
    return value.convert<std::string>();
}

bool RequestBody::flag(const std::string& name) const {
    const Poco::Dynamic::Var value = object->get(name);
    return !value.isEmpty() && value.convert<bool>();
}

CertificateEntry RequestBody::certificate(bool valueRequired) const {
    const Poco::JSON::Object::Ptr member = object->getObject("certificate");
    if (member.isNull()) throw Poco::NullPointerException();
    CertificateEntry entry;
    entry.keyId = member->get("keyId").convert<std::string>();
    const Poco::Dynamic::Var value = member->get("value");
    entry.value = valueRequired || !value.isEmpty() ? value.convert<std::string>() : std::string();
    return entry;
}

std::string toJson(const Poco::JSON::Object& object) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(object, out, 4);
    return out.str();
}

}  // namespace DigitalSignature::Gui
