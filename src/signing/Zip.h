#pragma once

#include <Poco/Zip/ParseCallback.h>

#include <cstddef>
#include <string>

namespace DigitalSignature::Gui {

// The zip reader's per-entry callback: takes the first entry whose content matches its CRC-32. An
// entry that inflates past `limit` bytes ends the reading with Poco::Exception("ZIP_ERROR").
class ZipCallback : public Poco::Zip::ParseCallback {
public:
    ZipCallback(std::string& output, std::size_t limit);
    ~ZipCallback() override;

    bool handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& header) override;

    std::string fileName;
    bool found = false;

private:
    std::string& output;
    const std::size_t limit;
};

struct UnzippedDocument {
    std::string content;
    std::string name;
};

// The first intact entry of the archive; Poco::Exception("ZIP_ERROR") when there is none, or when
// the entry being read inflates past maximumDocumentSize().
UnzippedDocument unzipDocument(const std::string& archive);

// A new archive holding the content as its single entry, in the one layout the agent writes.
std::string zipDocument(const std::string& content, const std::string& name);

}  // namespace DigitalSignature::Gui
