// Fuzz targets for the parsers of outside input: request bodies, Base64, zip archives and
// certificates. Built into a corpus replayer for the normal test run, and into libFuzzer binaries
// when the project is configured with clang and -DVARNO_FUZZ=ON.
#include "FuzzTargets.h"

#include "app/errors/RestException.h"
#include "card/CertificateDescription.h"
#include "common/Base64.h"
#include "service/RequestBody.h"
#include "signing/ValidationReport.h"
#include "signing/Zip.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include <exception>
#include <new>
#include <sstream>
#include <stdexcept>

namespace DigitalSignature::Gui::Fuzz {

namespace {

// Every parser may refuse its input by throwing; anything else (a crash, a sanitizer report, an
// exception outside the expected families) is a finding.
template <typename Work>
void refusalsAllowed(Work&& work) {
    try {
        work();
    } catch (const Poco::Exception&) {
    } catch (const std::runtime_error&) {
    } catch (const std::bad_alloc&) {
        // The zip reader allocates what an archive's zip64 record announces; a size no one can
        // allocate is refused this way (run libFuzzer with ASAN_OPTIONS=allocator_may_return_null=1).
    }
}

}  // namespace

void base64(const std::string& input) {
    refusalsAllowed([&] {
        const std::string decoded = base64Decode(input);
        if (base64Decode(base64Encode(decoded)) != decoded)
            throw std::logic_error("Base64 round trip differs");
    });
}

void requestBody(const std::string& input) {
    refusalsAllowed([&] {
        std::istringstream in(input);
        RequestBody body(in);
        body.flag("base64");
        body.optionalText("service", "");
        body.requiredText("document");
        body.takeRequiredText("signedInfo");
        body.certificate(false);
    });
}

void zipArchive(const std::string& input) {
    refusalsAllowed([&] {
        const UnzippedDocument document = unzipDocument(input);
        // A folder entry carries no content of its own once written again.
        if (!document.name.empty() && document.name.back() == '/') return;
        const UnzippedDocument again = unzipDocument(zipDocument(document.content, document.name));
        if (again.content != document.content || again.name != document.name)
            throw std::logic_error("zip round trip differs");
    });
}

void certificate(const std::string& input) {
    refusalsAllowed([&] {
        const auto parsed = certificateFromBase64(base64Encode(input));
        Poco::JSON::Object object;
        describeCertificate(*parsed, object);
    });
}

// The helper's validation result: only VALIDATION_ERROR may refuse it, and what is read keeps its rules.
void validationReport(const std::string& input) {
    refusalsAllowed([&] {
        const auto findings = parseValidationReport(input);
        for (std::size_t i = 0; i < findings.size(); ++i) {
            const SignatureFinding& finding = findings[i];
            if ((finding.status == "valid") != finding.reason.empty())
                throw std::logic_error("a reason read with the wrong status");
            if (finding.counterSignatureOf && *finding.counterSignatureOf >= i)
                throw std::logic_error("a counter-signature of a later signature");
        }
    });
}

const std::vector<Target>& targets() {
    static const std::vector<Target> all{
        {"base64", base64},           {"request-body", requestBody},           {"zip", zipArchive},
        {"certificate", certificate}, {"validation-report", validationReport},
    };
    return all;
}

}  // namespace DigitalSignature::Gui::Fuzz
