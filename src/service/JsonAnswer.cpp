#include "service/JsonAnswer.h"

#include "common/Base64.h"

#include <Poco/JSON/Stringifier.h>

#include <ostream>
#include <streambuf>

namespace DigitalSignature::Gui {

namespace {

// Appends whatever is written to a string.
class AppendingBuffer : public std::streambuf {
public:
    explicit AppendingBuffer(std::string& target) : target(target) {}

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) target.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        target.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    std::string& target;
};

}  // namespace

namespace {

// Whether the stringifier writes the text unchanged: printable ASCII without quote or backslash, as
// Base64 is. Such a value is then copied in one piece instead of going through the stream.
bool needsNoEscapes(const std::string& text) {
    bool plain = true;
    // No early exit: the compiler then checks many bytes per instruction.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        plain &= byte >= 0x20 && byte <= 0x7E && byte != '"' && byte != '\\';
    }
    return plain;
}

}  // namespace

std::string jsonWithOneMember(const std::string& name, const std::string& value) {
    std::string json;
    // Room for the frame and a few escapes; Base64 and most text need none.
    json.reserve(value.size() + value.size() / 64 + name.size() + 32);
    AppendingBuffer buffer(json);
    std::ostream out(&buffer);
    out << "{\n    ";
    Poco::JSON::Stringifier::formatString(name, out);
    out << ": ";
    if (needsNoEscapes(value)) {
        out.flush();
        json += '"';
        json += value;
        json += '"';
    } else {
        Poco::JSON::Stringifier::formatString(value, out);
    }
    out << "\n}";
    return json;
}

std::string jsonWithOneBase64Member(const std::string& name, const std::string& bytes) {
    std::string json = jsonWithOneMember(name, "");
    // Base64 needs no escapes: the text goes between the empty value's quotes, encoded in place.
    const std::string tail = json.substr(json.size() - 3);
    json.resize(json.size() - 3);
    json.reserve(json.size() + (bytes.size() + 2) / 3 * 4 + tail.size());
    base64EncodeAppend(bytes, json);
    json += tail;
    return json;
}

}  // namespace DigitalSignature::Gui
