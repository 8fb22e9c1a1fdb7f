#include "service/RequestBody.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/StreamCopier.h>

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

}  // namespace

RequestBody::RequestBody(std::istream& in) {
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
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

std::string RequestBody::requiredText(const std::string& name) const {
    return object->get(name).convert<std::string>();
}

std::string RequestBody::optionalText(const std::string& name, const std::string& fallback) const {
    const Poco::Dynamic::Var value = object->get(name);
    return value.isEmpty() ? fallback : value.convert<std::string>();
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
