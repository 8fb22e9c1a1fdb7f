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

ZipCallback::ZipCallback(std::string& output, std::size_t limit, std::size_t reservationLimit)
    : output(output), limit(limit), reservationLimit(reservationLimit) {}

ZipCallback::~ZipCallback() = default;

bool ZipCallback::handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& header) {
    if (found) return false;
    // Opening fails for a method other than stored and deflate; that failure ends the whole reading.
    Poco::Zip::ZipInputStream entry(zipStream, header, false);
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    bool intact = false;
    bool tooLarge = false;
    // A header that states the size (the browser client's does) lets the content be read into place,
    // instead of being copied each time it outgrows its buffer. The size is only claimed: the room
    // made ahead of the data stays within what the archive in hand can reasonably hold, and the
    // content grows past it with what actually inflates.
    if (!header.searchCRCAndSizesAfterData()) {
        const Poco::UInt64 claimed = header.getUncompressedSize();
        const std::size_t room = std::min(limit - output.size(), reservationLimit);
        output.reserve(output.size() + static_cast<std::size_t>(std::min<Poco::UInt64>(claimed, room)));
    }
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
    // Documents inflate a few times their deflated size; a claim far beyond that is not reserved.
    constexpr std::size_t plausibleInflation = 4;
    ZipCallback callback(output, maximumDocumentSize(), plausibleInflation * archive.size());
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

// zlib counts in uInt, so the document goes in in slices; small ones, so that the CRC is taken
// while the slice is still in the cache that deflate reads it from.
constexpr size_t inputSlice = size_t{1} << 20;
// The archive grows by this much per round, so that little more than what deflate fills is touched.
constexpr size_t outputStep = size_t{1} << 16;

constexpr size_t localHeaderSize = 30;
constexpr size_t descriptorSize = 16;
constexpr size_t directoryHeaderSize = 46;
constexpr size_t endRecordSize = 22;

// Ends the deflate stream however zipping ends, a failed allocation of the archive included.
class DeflateStream {
public:
    DeflateStream() {
        // Negative window bits: raw deflate data, without zlib header or trailer.
        if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
    }
    ~DeflateStream() { deflateEnd(&stream); }
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;

    z_stream stream{};
};

struct Deflated {
    uint32_t crc;
    uint64_t size;
};

// Appends the raw deflate data of `content` to `out` (which holds the local header), written in
// place: the archive is the only copy of the compressed data. `trailer` is what follows the data.
Deflated appendRawDeflate(const std::string& content, std::string& out, size_t trailer) {
    DeflateStream deflater;
    z_stream& stream = deflater.stream;
    const size_t start = out.size();
    // Room for the worst case and the records after the data, so that the archive is never moved.
    out.reserve(start + deflateBound(&stream, static_cast<uLong>(content.size())) + trailer);
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t offset = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (stream.avail_in == 0 && offset < content.size()) {
            const size_t slice = std::min(inputSlice, content.size() - offset);
            const auto* bytes = reinterpret_cast<const Bytef*>(content.data() + offset);
            crc = crc32(crc, bytes, static_cast<uInt>(slice));
            stream.next_in = const_cast<Bytef*>(bytes);
            stream.avail_in = static_cast<uInt>(slice);
            offset += slice;
        }
        const size_t used = out.size();
        const size_t step = out.capacity() > used ? std::min(outputStep, out.capacity() - used) : outputStep;
        out.resize(used + step);
        stream.next_out = reinterpret_cast<Bytef*>(&out[used]);
        stream.avail_out = static_cast<uInt>(step);
        rc = deflate(&stream, offset == content.size() ? Z_FINISH : Z_NO_FLUSH);
        out.resize(used + step - stream.avail_out);
        // Z_BUF_ERROR only says that this round made no progress; anything else is a broken stream.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw Poco::Exception("ZIP_ERROR");
    }
    return {static_cast<uint32_t>(crc), out.size() - start};
}

}  // namespace

uint32_t zipField32(uint64_t value) {
    // 0xFFFFFFFF itself tells readers to look for a ZIP64 record, which this archive does not have.
    if (value >= 0xFFFFFFFFu) throw Poco::Exception("ZIP_ERROR");
    return static_cast<uint32_t>(value);
}

std::string zipDocument(const std::string& content, const std::string& name) {
    const uint32_t size = zipField32(content.size());
    if (name.size() > 0xFFFF) throw Poco::Exception("ZIP_ERROR");
    const auto nameLength = static_cast<uint16_t>(name.size());
    const DosTime stamp = dosTimeNow();

    std::string out;
    out.reserve(localHeaderSize + name.size());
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
    const Deflated data =
        appendRawDeflate(content, out, descriptorSize + directoryHeaderSize + name.size() + endRecordSize);
    const uint32_t compressedSize = zipField32(data.size);

    put32(out, 0x08074b50);
    put32(out, data.crc);
    put32(out, compressedSize);
    put32(out, size);

    const uint32_t directoryOffset = zipField32(out.size());
    put32(out, 0x02014b50);
    put16(out, versionMadeBy);
    put16(out, versionNeeded);
    put16(out, entryFlags);
    put16(out, deflateMethod);
    put16(out, stamp.time);
    put16(out, stamp.date);
    put32(out, data.crc);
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
    const uint32_t directorySize = zipField32(out.size() - directoryOffset);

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
