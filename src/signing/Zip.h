#pragma once

#include <Poco/Zip/ParseCallback.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace DigitalSignature::Gui {

// The zip reader's per-entry callback: takes the first entry whose content matches its CRC-32. An
// entry that inflates past `limit` bytes ends the reading with Poco::Exception("ZIP_ERROR"). At most
// `reservationLimit` bytes are reserved from an entry's claimed size before its content arrives.
class ZipCallback : public Poco::Zip::ParseCallback {
public:
    ZipCallback(std::string& output, std::size_t limit, std::size_t reservationLimit);
    ~ZipCallback() override;

    bool handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& header) override;

    std::string fileName;
    bool found = false;

private:
    std::string& output;
    const std::size_t limit;
    const std::size_t reservationLimit;
};

struct UnzippedDocument {
    std::string content;
    std::string name;
};

// The first intact entry of the archive; Poco::Exception("ZIP_ERROR") when there is none, or when
// the entry being read inflates past maximumDocumentSize().
UnzippedDocument unzipDocument(const std::string& archive);

// A new archive holding the content as its single entry, in the one layout the agent writes.
// Poco::Exception("ZIP_ERROR") when that layout cannot hold it: a size or offset of 4 GiB or more, or
// a name longer than 65 535 bytes (the agent writes no ZIP64 records).
std::string zipDocument(const std::string& content, const std::string& name);

// A size or an offset as a 32-bit field of the archive; Poco::Exception("ZIP_ERROR") when it does not
// fit. 0xFFFFFFFF does not fit either: readers take it as "see the ZIP64 record".
std::uint32_t zipField32(std::uint64_t value);

}  // namespace DigitalSignature::Gui
