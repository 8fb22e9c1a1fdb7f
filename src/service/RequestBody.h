#pragma once

#include "card/Client.h"

#include <Poco/JSON/Object.h>

#include <istream>
#include <string>

namespace DigitalSignature::Gui {

// A request's JSON body, parsed once, read member by member with the service's fixed rules.
class RequestBody {
public:
    // Not JSON: Poco::JSON::JSONException; a number too large for any number type:
    // Poco::SyntaxException("NUMBER_OUT_OF_RANGE"), never quoting it; `null`:
    // Poco::InvalidAccessException; another non-object value: Poco::BadCastException.
    explicit RequestBody(std::istream& in);

    // Absent or null: Poco::InvalidAccessException("Can not convert empty value.").
    std::string requiredText(const std::string& name) const;
    // Absent or null gives the fallback.
    std::string optionalText(const std::string& name, const std::string& fallback) const;
    // Absent or null is false; "", "0" and "false" in any case are false; numbers are true unless 0.
    bool flag(const std::string& name) const;
    // `certificate` must be an object (else Poco::NullPointerException with an empty message);
    // keyId is required, value required only when asked for.
    CertificateEntry certificate(bool valueRequired) const;

private:
    Poco::JSON::Object::Ptr object;
};

// Pretty-printed with an indentation of 4, members in ascending key order, UTF-8 unescaped.
std::string toJson(const Poco::JSON::Object& object);

}  // namespace DigitalSignature::Gui
