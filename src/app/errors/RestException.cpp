/*
 * Gives Poco's exception machinery a failure that carries an HTTP status beside its error code,
 * overriding the virtual calls by which Poco copies and rethrows exceptions.
 */
#include "app/errors/RestException.h"

#include <typeinfo>

namespace DigitalSignature::Gui {

RestException::RestException(int status, const std::string& code)
    : Poco::Exception(code, 0), statusCode(status) {}

RestException::RestException(const RestException& other) = default;

RestException& RestException::operator=(const RestException& other) = default;

RestException::~RestException() noexcept = default;

const char* RestException::name() const noexcept {
    return "RestException";
}

const char* RestException::className() const noexcept {
    return typeid(*this).name();
}

Poco::Exception* RestException::clone() const {
    return new RestException(*this);
}

// Without this override, a rethrow through a base pointer would slice off statusCode.
void RestException::rethrow() const {
    throw *this;
}

}  // namespace DigitalSignature::Gui
