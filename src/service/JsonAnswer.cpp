#include "service/JsonAnswer.h"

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

std::string jsonWithOneMember(const std::string& name, const std::string& value) {
    std::string json;
    // Room for the frame and a few escapes; Base64 and most text need none.
    json.reserve(value.size() + value.size() / 64 + name.size() + 32);
    AppendingBuffer buffer(json);
    std::ostream out(&buffer);
    out << "{\n    ";
    Poco::JSON::Stringifier::formatString(name, out);
    out << ": ";
    Poco::JSON::Stringifier::formatString(value, out);
    out << "\n}";
    return json;
}

}  // namespace DigitalSignature::Gui
