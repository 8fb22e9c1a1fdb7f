#pragma once

#include <Poco/Exception.h>

#include <string>

namespace DigitalSignature::Gui {

// A failure that chooses its own HTTP status; the message is the error code.
class RestException : public Poco::Exception {
public:
    RestException(int status, const std::string& code);
    RestException(const RestException& other);
    RestException& operator=(const RestException& other);
    ~RestException() noexcept override;

    int status() const { return statusCode; }

    const char* name() const noexcept override;
    const char* className() const noexcept override;
    Poco::Exception* clone() const override;
    void rethrow() const override;

private:
    int statusCode;
};

}  // namespace DigitalSignature::Gui
