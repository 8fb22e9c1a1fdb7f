#pragma once

#include "card/Client.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

// A request's JSON body, parsed once, read member by member with the service's fixed rules.
class RequestBody {
public:
    // Not JSON: Poco::JSON::JSONException; a number too large for any number type:
    // Poco::SyntaxException("NUMBER_OUT_OF_RANGE"), never quoting it; `null`:
    // Poco::InvalidAccessException; another non-object value: Poco::BadCastException. A body longer
    // than maximumDocumentSize() is refused with RestException(413, "REQUEST_TOO_LARGE") as soon as
    // the count passes the limit; so is an object that, its large strings aside, holds more values
    // (names, scalars, containers) than any of the agent's bodies, once the text has proved valid.
    explicit RequestBody(std::istream& in);
    // The same, refusing a declared Content-Length above the limit before anything is read.
    explicit RequestBody(Poco::Net::HTTPServerRequest& request);

    // Absent or null: Poco::InvalidAccessException("Can not convert empty value.").
    std::string requiredText(const std::string& name) const;
    // requiredText for a member that may be a whole document: a large value is handed over, not
    // copied, so it can be read this way only once.
    std::string takeRequiredText(const std::string& name);
    // Absent or null gives the fallback.
    std::string optionalText(const std::string& name, const std::string& fallback) const;
    // Absent or null is false; "", "0" and "false" in any case are false; numbers are true unless 0.
    bool flag(const std::string& name) const;
    // `certificate` must be an object (else Poco::NullPointerException with an empty message);
    // keyId is required, value required only when asked for.
    CertificateEntry certificate(bool valueRequired) const;

    // Large strings are kept out of the JSON parser (which would hold each one three times) and
    // stand in the parsed object as a marker naming their place here.
    struct LargeValues {
        std::string marker;
        std::vector<std::string> values;
    };

private:
    // Fills a buffer with up to its length of the body's next bytes; 0 at the end.
    using BodySource = std::function<std::size_t(char*, std::size_t)>;
    void take(const BodySource& readSome, std::size_t declared);
    // The large value a marker stands for, or null when the value is not one.
    std::string* largeValue(const Poco::Dynamic::Var& value) const;
    // A value as text: the large value it stands for, or its own text form.
    std::string textOf(const Poco::Dynamic::Var& value) const;

    Poco::JSON::Object::Ptr object;
    mutable LargeValues large;
};

// Whether the connection holds nothing more of the request's body: true for a request that declares
// none, otherwise only once the body has been read to its declared end (through RequestBody or the
// request stream). What is left unread would otherwise be taken for the connection's next request.
bool bodyReadToItsEnd(Poco::Net::HTTPServerRequest& request);

// Pretty-printed with an indentation of 4, members in ascending key order, UTF-8 unescaped.
std::string toJson(const Poco::JSON::Object& object);

}  // namespace DigitalSignature::Gui
