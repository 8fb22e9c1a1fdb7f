#include "signing/Zip.h"

#include "common/SizeLimit.h"

#include <Poco/Checksum.h>
#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/MemoryStream.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipLocalFileHeader.h>
#include <Poco/Zip/ZipStream.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace DigitalSignature::Gui {

ZipCallback::ZipCallback(std::string& output, std::size_t limit) : output(output), limit(limit) {}

ZipCallback::~ZipCallback() = default;

bool ZipCallback::handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& header) {
    if (found) return false;
    // Opening fails for a method other than stored and deflate; that failure ends the whole reading.
    Poco::Zip::ZipInputStream entry(zipStream, header, false);
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    bool intact = false;
    bool tooLarge = false;
    try {
        char buffer[8192];
        while (entry.read(buffer, sizeof buffer) || entry.gcount() > 0) {
            const auto count = static_cast<unsigned>(entry.gcount());
            // Inflating stops at the limit: a small archive must not make the agent hold gigabytes.
            if (count > limit - output.size()) {
                tooLarge = true;
                break;
            }
            crc.update(buffer, count);
            reserveWithinLimit(output, output.size() + count);
            output.append(buffer, count);
        }
        // A damaged deflate stream or a CRC the reader rejected leaves the entry stream bad. When the
        // header defers the CRC to the data descriptor, the reader compares against the descriptor.
        intact = !entry.bad() && entry.crcValid() &&
                 (header.searchCRCAndSizesAfterData() || crc.checksum() == header.getCRC());
    } catch (const Poco::Exception&) {
        intact = false;
    }
    if (tooLarge) {
        output = std::string();
        throw Poco::Exception("ZIP_ERROR");
    }
    if (!intact) {
        output.clear();
        return false;
    }
    fileName = header.getFileName();
    found = true;
    return true;
}

UnzippedDocument unzipDocument(const std::string& archive) {
    Poco::MemoryInputStream in(archive.data(), archive.size());  // read where it lies, not copied
    std::string output;
    ZipCallback callback(output, maximumDocumentSize());
    Poco::Zip::ZipArchive reader(in, callback);
    if (!callback.found) throw Poco::Exception("ZIP_ERROR");
    return {std::move(output), callback.fileName};
}

namespace {

void put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8 & 0xFF);
}

void put32(std::string& out, uint32_t value) {
    put16(out, static_cast<uint16_t>(value & 0xFFFF));
    put16(out, static_cast<uint16_t>(value >> 16));
}

constexpr uint16_t versionNeeded = 20;
constexpr uint16_t versionMadeBy = 20;  // 2.0, host system 0 (MS-DOS)
// Maximum compression, sizes in the data descriptor, UTF-8 name.
constexpr uint16_t entryFlags = 0x080A;
constexpr uint16_t deflateMethod = 8;

struct DosTime {
    uint16_t time;
    uint16_t date;
};

DosTime dosTimeNow() {
    const Poco::DateTime now;  // UTC
    return {static_cast<uint16_t>(now.hour() << 11 | now.minute() << 5 | now.second() / 2),
            static_cast<uint16_t>((now.year() - 1980) << 9 | now.month() << 5 | now.day())};
}

// zlib counts in uInt, so large inputs go through in slices.
constexpr size_t sliceSize = 1u << 30;

std::string rawDeflate(const std::string& content) {
    z_stream stream{};
    // Negative window bits: raw deflate data, without zlib header or trailer.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    std::string out;
    char buffer[65536];
    size_t offset = 0;
    int rc = Z_OK;
    do {
        if (stream.avail_in == 0 && offset < content.size()) {
            const size_t slice = std::min(sliceSize, content.size() - offset);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data() + offset));
            stream.avail_in = static_cast<uInt>(slice);
            offset += slice;
        }
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = deflate(&stream, offset == content.size() ? Z_FINISH : Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    } while (rc != Z_STREAM_END);
    deflateEnd(&stream);
    return out;
}

uint32_t crc32Of(const std::string& content) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t offset = 0; offset < content.size(); offset += sliceSize) {
        const size_t slice = std::min(sliceSize, content.size() - offset);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(content.data() + offset), static_cast<uInt>(slice));
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace

std::string zipDocument(const std::string& content, const std::string& name) {
    const DosTime stamp = dosTimeNow();
    const std::string data = rawDeflate(content);
    const uint32_t crc = crc32Of(content);
    const auto compressedSize = static_cast<uint32_t>(data.size());
    const auto size = static_cast<uint32_t>(content.size());
    const auto nameLength = static_cast<uint16_t>(name.size());

    std::string out;
    out.reserve(30 + name.size() + data.size() + 16 + 46 + name.size() + 22);
    // Local header: written before the data as to a stream that cannot seek back, so CRC and sizes
    // follow in the data descriptor.
    put32(out, 0x04034b50);
    put16(out, versionNeeded);
    put16(out, entryFlags);
    put16(out, deflateMethod);
    put16(out, stamp.time);
    put16(out, stamp.date);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put16(out, nameLength);
    put16(out, 0);
    out += name;
    out += data;

    put32(out, 0x08074b50);
    put32(out, crc);
    put32(out, compressedSize);
    put32(out, size);

    const auto directoryOffset = static_cast<uint32_t>(out.size());
    put32(out, 0x02014b50);
    put16(out, versionMadeBy);
    put16(out, versionNeeded);
    put16(out, entryFlags);
    put16(out, deflateMethod);
    put16(out, stamp.time);
    put16(out, stamp.date);
    put32(out, crc);
    put32(out, compressedSize);
    put32(out, size);
    put16(out, nameLength);
    put16(out, 0);  // extra field
    put16(out, 0);  // comment
    put16(out, 0);  // disk number
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, 0);  // local header offset
    out += name;
    const auto directorySize = static_cast<uint32_t>(out.size() - directoryOffset);

    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    put32(out, directorySize);
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}

}  // namespace DigitalSignature::Gui
