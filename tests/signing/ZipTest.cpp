/*
 * Exercises zipping and unzipping against archives built and taken apart byte by byte here, so
 * that the code under test is not checked only against itself. buildArchive writes archives with
 * chosen faults for the unzipDocument tables, which separate entries that are skipped from faults
 * that end the reading. The zipDocument tests walk the written records in order with get16, get32
 * and expectFields, and recompute CRC and data with zlib. The last tests set a small document size
 * limit, which must be reset afterwards, and falsify a claimed size.
 */
#include "Failures.h"
#include "Samples.h"
#include "signing/Zip.h"

#include "common/SizeLimit.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using namespace DigitalSignature::Gui;
using Testing::errorOf;
using Testing::incompressibleBytes;

namespace {

// With crc the data stays intact and the recorded checksum is wrong; with data the checksum is
// that of the original content and the bytes are altered.
enum class Damage { none, crc, data };

// The tables fill this by position, so the order of the members matters: {"bad.xml", "<bad/>", 0,
// false, Damage::crc} is a stored entry without descriptor and with a wrong checksum.
struct TestEntry {
    std::string name;
    std::string content;
    uint16_t method = 8;
    // Moves the CRC and both sizes out of the local header into a record behind the data.
    bool descriptor = false;
    Damage damage = Damage::none;
};

// Low byte first, as zip records need; bits above the lower 16 are dropped.
void put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8 & 0xFF);
}

// The low half goes first, so 0x04034b50 comes out as the bytes 50 4B 03 04.
void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// The casts to uint8_t keep bytes from 0x80 up from being sign-extended where char is signed.
// There is no range check: both at and at + 1 must lie inside the string.
uint32_t get16(const std::string& in, size_t at) {
    return static_cast<uint8_t>(in[at]) | static_cast<uint8_t>(in[at + 1]) << 8;
}

uint32_t get32(const std::string& in, size_t at) {
    return get16(in, at) | get16(in, at + 2) << 16;
}

// One little-endian field of a zip record: its name, where it stands in the record, its width, what it
// holds.
struct ZipField {
    const char* name;
    size_t offset;
    int width;  // 2 or 4 bytes
    // Wide enough for size_t values, which could not be brace-initialized into a 32-bit member
    // without a narrowing error.
    uint64_t expected;
};

// Offsets count from the start of the record. The checks are non-fatal, so one run reports each
// field that differs, by name.
void expectFields(const std::string& archive, size_t record, std::initializer_list<ZipField> fields) {
    for (const ZipField& field : fields) {
        const size_t at = record + field.offset;
        EXPECT_EQ(field.width == 2 ? get16(archive, at) : get32(archive, at), field.expected)
            << field.name << " at +" << field.offset;
    }
}

// The inner call with Z_NULL returns the starting value for the checksum. The length is cast to
// uInt, so the input has to stay below 4 GiB.
uint32_t crcOf(const std::string& bytes) {
    return static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                                       static_cast<uInt>(bytes.size())));
}

std::string deflateRaw(const std::string& bytes, int level = 6) {
    z_stream stream{};
    // Negative window bits select raw deflate without the zlib header and trailer, which is the
    // form zip entries hold.
    deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialized stream, as the bound depends on its settings. With that
    // much room a single deflate call with Z_FINISH can complete the stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // Cuts the buffer from the upper bound to the bytes really written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string inflateRaw(const std::string& bytes, size_t expected) {
    z_stream stream{};
    inflateInit2(&stream, -MAX_WBITS);
    // The buffer is exactly the expected size and is not trimmed later: longer output fails the
    // Z_STREAM_END check, and shorter output leaves zero bytes at the end for the caller's
    // comparison to find.
    std::string out(expected, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&stream, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END);
    // Input left over would mean that bytes after the end of the deflate stream were counted as
    // compressed data.
    EXPECT_EQ(stream.avail_in, 0u);
    inflateEnd(&stream);
    return out;
}

// Writes an archive the way other zip programs do, with the faults a test asks for.
std::string buildArchive(const std::vector<TestEntry>& entries) {
    std::string out;
    // Central directory records are collected here while the local entries are written, because
    // they belong after the last entry.
    std::string directory;
    for (const auto& entry : entries) {
        // Only method 8 is compressed. Other numbers, such as the 9 and 99 used below, go into the
        // headers over the plain content.
        std::string data = entry.method == 8 ? deflateRaw(entry.content) : entry.content;
        uint32_t crc = crcOf(entry.content);
        // XOR with a nonzero value is certain to change the checksum, and the changed value goes
        // into the directory as well as the entry.
        if (entry.damage == Damage::crc) crc ^= 0x5A5A5A5A;
        if (entry.damage == Damage::data) {
            // Flips the bytes at 0, 3, 6 and so on. The length stays the same, so the sizes and
            // the position of the next entry remain right.
            for (size_t i = 0; i < data.size(); i += 3) data[i] = static_cast<char>(data[i] ^ 0xFF);
        }
        const uint16_t flags = entry.descriptor ? 0x0008 : 0;
        // Must be taken before the header is appended, since the directory record points at the
        // entry's first byte.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, flags);
        put16(out, entry.method);
        // Time and date are fixed, so they do not vary between runs.
        put16(out, 0x6000);
        put16(out, 0x5821);
        put32(out, entry.descriptor ? 0 : crc);
        put32(out, entry.descriptor ? 0 : static_cast<uint32_t>(data.size()));
        put32(out, entry.descriptor ? 0 : static_cast<uint32_t>(entry.content.size()));
        put16(out, static_cast<uint32_t>(entry.name.size()));
        put16(out, 0);
        out += entry.name + data;
        if (entry.descriptor) {
            // Signature, CRC and two sizes: 16 bytes directly behind the data.
            put32(out, 0x08074b50);
            put32(out, crc);
            put32(out, static_cast<uint32_t>(data.size()));
            put32(out, static_cast<uint32_t>(entry.content.size()));
        }
        put32(directory, 0x02014b50);
        put16(directory, 20);
        put16(directory, 20);
        put16(directory, flags);
        put16(directory, entry.method);
        put16(directory, 0x6000);
        put16(directory, 0x5821);
        // The directory carries the real sizes even when the local header holds zeros because of a
        // descriptor.
        put32(directory, crc);
        put32(directory, static_cast<uint32_t>(data.size()));
        put32(directory, static_cast<uint32_t>(entry.content.size()));
        put16(directory, static_cast<uint32_t>(entry.name.size()));
        // Four empty 16-bit fields and the 32-bit one after them fill bytes 30 to 41 of the
        // record, which puts the entry's offset at byte 42.
        for (int i = 0; i < 4; ++i) put16(directory, 0);
        put32(directory, 0);
        put32(directory, offset);
        directory += entry.name;
    }
    // Has to be read before the directory is appended, or it would point at the end record
    // instead.
    const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Written twice: the entries on this disk and the entries in total, equal in an archive of one
    // part.
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(directory.size()));
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}

// Gives roughly 700 KB that compress well, yet each line differs by its number, so lost or swapped
// parts would show in a comparison.
std::string largeText() {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "<line number=\"" + std::to_string(i) + "\">içerik</line>\n";
    return text;
}

struct UnzipCase {
    const char* title;
    std::vector<TestEntry> entries;
    const char* name;
    std::string content;
};

class UnzipTakes : public testing::TestWithParam<UnzipCase> {};

// Entries are tried in archive order. One with a wrong checksum or broken data is passed over, and
// the first that reads intact decides both name and content.
TEST_P(UnzipTakes, TheFirstIntactEntry) {
    const UnzippedDocument document = unzipDocument(buildArchive(GetParam().entries));
    EXPECT_EQ(document.name, GetParam().name);
    EXPECT_EQ(document.content, GetParam().content);
}

const std::string big = largeText();

INSTANTIATE_TEST_SUITE_P(
    Archives, UnzipTakes,
    testing::Values(
        UnzipCase{
            "SeveralEntries", {{"a.xml", "<a/>"}, {"b.xml", "<b/>"}, {"c.xml", "<c/>"}}, "a.xml", "<a/>"},
        UnzipCase{"StoredEntry", {{"docs/contract.xml", "<stored/>", 0}}, "docs/contract.xml", "<stored/>"},
        UnzipCase{"LargeDeflated", {{"big.xml", big}}, "big.xml", big},
        UnzipCase{"FirstCrcWrongSecondTaken",
                  {{"bad.xml", "<bad/>", 0, false, Damage::crc}, {"good.xml", "<good/>"}},
                  "good.xml",
                  "<good/>"},
        UnzipCase{"FirstDeflateDamagedSecondTaken",
                  {{"bad.xml", big, 8, false, Damage::data}, {"good.xml", "<good/>"}},
                  "good.xml",
                  "<good/>"},
        UnzipCase{"DirectoryFirstIsTaken", {{"docs/", "", 0}, {"docs/a.xml", "<a/>"}}, "docs/", ""},
        // Deflate64 is a method the reader knows by name but cannot open; after the taken entry it is never
        // opened.
        UnzipCase{
            "UnsupportedMethodAfterTakenEntry", {{"a.xml", "<a/>"}, {"b.bin", "xyz", 9}}, "a.xml", "<a/>"},
        UnzipCase{
            "DeflatedWithDescriptor", {{"d.xml", big, 8, true}, {"e.xml", "<e/>", 8, true}}, "d.xml", big},
        UnzipCase{"StoredWithDescriptor", {{"s.xml", "<stored/>", 0, true}}, "s.xml", "<stored/>"},
        UnzipCase{"DescriptorCrcWrongSecondTaken",
                  {{"bad.xml", "<bad/>", 8, true, Damage::crc}, {"good.xml", "<good/>", 8, true}},
                  "good.xml",
                  "<good/>"},
        UnzipCase{"EmptyFileEntry", {{"empty.xml", "", 8}, {"b.xml", "<b/>"}}, "empty.xml", ""}),
    [](const testing::TestParamInfo<UnzipCase>& info) { return info.param.title; });

struct RefusedCase {
    const char* title;
    std::string archive;
};

class UnzipRefuses : public testing::TestWithParam<RefusedCase> {};

// Having no usable entry at all gives this one error, whether the input is no zip, has no entries
// or has only damaged ones.
TEST_P(UnzipRefuses, WithZipError) {
    EXPECT_EQ(errorOf<Poco::Exception>([&] { unzipDocument(GetParam().archive); }), "ZIP_ERROR");
}

INSTANTIATE_TEST_SUITE_P(Inputs, UnzipRefuses,
                         testing::Values(RefusedCase{"Empty", ""},
                                         RefusedCase{"NotZip", "<?xml version=\"1.0\"?><a>PK</a>"},
                                         RefusedCase{"EmptyArchive", buildArchive({})},
                                         RefusedCase{"OnlyDamagedEntries",
                                                     buildArchive({{"a.xml", "<a/>", 0, false, Damage::crc},
                                                                   {"b.xml", big, 8, false, Damage::data}})}),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.title; });

struct ReaderFailureCase {
    const char* title;
    std::string archive;
    std::string messageStart;
};

class UnzipFails : public testing::TestWithParam<ReaderFailureCase> {};

// These end the whole reading with the zip reader's own message, never with ZIP_ERROR.
TEST_P(UnzipFails, WithTheReadersMessage) {
    const std::string message = errorOf<Poco::Exception>([&] { unzipDocument(GetParam().archive); });
    // errorOf gives an empty message when nothing was thrown; without this check, that would also
    // pass as different from ZIP_ERROR.
    ASSERT_FALSE(message.empty()) << "no exception";
    EXPECT_NE(message, "ZIP_ERROR");
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(message.rfind(GetParam().messageStart, 0), 0u) << message;
}

// Position matters for method 9: ahead of a.xml the reader has to open it and fails, while
// UnzipTakes has the same kind of entry after a.xml and succeeds.
INSTANTIATE_TEST_SUITE_P(
    Archives, UnzipFails,
    testing::Values(
        ReaderFailureCase{"UnsupportedMethodBeforeAnyTakenEntry",
                          buildArchive({{"x.bin", "xyz", 9}, {"a.xml", "<a/>"}}),
                          "Unsupported compression method (9)"},
        // A method number past the reader's table is a header it cannot parse, wherever it stands.
        ReaderFailureCase{"UnparsableHeaderAfterTakenEntry",
                          buildArchive({{"a.xml", "<a/>"}, {"x.bin", "xyz", 99}}), ""}),
    [](const testing::TestParamInfo<ReaderFailureCase>& info) { return info.param.title; });

// Reads the archive back field by field: the exact layout other zip readers rely on.
TEST(ZipDocument, WritesTheSingleEntryLayout) {
    // The letters outside ASCII make the byte length differ from the character count: 19
    // characters take 22 bytes in UTF-8, and the name length field counts bytes.
    const std::string name = "klasör/sözleşme.xml";
    const std::string content = big;
    const std::string archive = zipDocument(content, name);

    // Moves from record to record; each later offset depends on the lengths read before it.
    size_t at = 0;
    expectFields(archive, at,
                 {{"signature", 0, 4, 0x04034b50u},
                  {"version needed", 4, 2, 20},
                  {"flags: maximum compression, data descriptor, UTF-8 name", 6, 2, 0x080A},
                  {"method: deflate", 8, 2, 8},
                  {"CRC, in the descriptor instead", 14, 4, 0},
                  {"compressed size, in the descriptor instead", 18, 4, 0},
                  {"size, in the descriptor instead", 22, 4, 0}});
    // The stamp depends on the moment of the run, so it is kept to compare with the directory
    // record and is range-checked at the end.
    const uint32_t time = get16(archive, at + 10);
    const uint32_t date = get16(archive, at + 12);
    ASSERT_EQ(get16(archive, at + 26), name.size());
    EXPECT_EQ(get16(archive, at + 28), 0u);
    EXPECT_EQ(archive.substr(at + 30, name.size()), name);
    at += 30 + name.size();

    // The descriptor's sizes tell where the data ends; the data is raw deflate of the content.
    const size_t dataStart = at;
    // Searches from the end because the compressed data could contain these four bytes by chance;
    // the records after the descriptor begin with other signatures.
    const size_t descriptor = archive.rfind(std::string("PK\x07\x08", 4));
    ASSERT_NE(descriptor, std::string::npos);
    const uint32_t crc = get32(archive, descriptor + 4);
    const uint32_t compressed = get32(archive, descriptor + 8);
    EXPECT_EQ(get32(archive, descriptor + 12), content.size());
    EXPECT_EQ(crc, crcOf(content));
    // Confirms that the signature found is the real descriptor: it must start exactly where the
    // data of the size it names ends.
    ASSERT_EQ(descriptor, dataStart + compressed);
    EXPECT_EQ(inflateRaw(archive.substr(dataStart, compressed), content.size()), content);
    // Level 9 exactly: the same bytes zlib gives for the maximum level.
    EXPECT_EQ(archive.substr(dataStart, compressed), deflateRaw(content, 9));
    // Skips the descriptor: four bytes each for signature, CRC, compressed size and size.
    at = descriptor + 16;

    const size_t directoryStart = at;
    expectFields(archive, at,
                 {{"signature", 0, 4, 0x02014b50u},
                  {"version made by", 4, 2, 20},
                  {"version needed", 6, 2, 20},
                  {"flags", 8, 2, 0x080A},
                  {"method", 10, 2, 8},
                  {"time", 12, 2, time},
                  {"date", 14, 2, date},
                  {"CRC", 16, 4, crc},
                  {"compressed size", 20, 4, compressed},
                  {"size", 24, 4, content.size()},
                  {"name length", 28, 2, name.size()}});
    // Extra field length, comment length, disk number and the attributes are all zero.
    for (size_t field = 30; field < 42; field += 2) EXPECT_EQ(get16(archive, at + field), 0u) << field;
    // The only entry starts at the first byte of the archive.
    EXPECT_EQ(get32(archive, at + 42), 0u);
    EXPECT_EQ(archive.substr(at + 46, name.size()), name);
    at += 46 + name.size();
    const size_t directorySize = at - directoryStart;

    expectFields(archive, at,
                 {{"signature", 0, 4, 0x06054b50u},
                  {"this disk", 4, 2, 0},
                  {"disk of the directory", 6, 2, 0},
                  {"entries on this disk", 8, 2, 1},
                  {"entries", 10, 2, 1},
                  {"directory size", 12, 4, directorySize},
                  {"directory offset", 16, 4, directoryStart},
                  {"comment length", 20, 2, 0}});
    // The end record takes 22 bytes and nothing may follow it.
    EXPECT_EQ(archive.size(), at + 22);

    // MS-DOS stamp of the current UTC time: a plausible date and valid fields.
    EXPECT_GE(date >> 9, 2024u - 1980u);
    EXPECT_GE(date >> 5 & 15, 1u);
    EXPECT_LE(date >> 5 & 15, 12u);
    EXPECT_LT(time >> 11, 24u);
    EXPECT_LT(time >> 5 & 63, 60u);
}

TEST(ZipDocument, RoundTripsThroughUnzip) {
    // The explicit length 4 is needed because the constructor would otherwise stop at the leading
    // NUL. Together the contents cover nothing at all, plain text, large text, binary bytes and
    // data that does not compress.
    for (const std::string& content : {std::string(), std::string("<a/>"), big, std::string("\0\xff\x80z", 4),
                                       incompressibleBytes((3u << 20) + 17)}) {
        const std::string archive = zipDocument(content, "docs/contract.xml");
        const UnzippedDocument document = unzipDocument(archive);
        EXPECT_EQ(document.name, "docs/contract.xml");
        EXPECT_EQ(document.content, content);
        const size_t descriptor = archive.rfind(std::string("PK\x07\x08", 4));
        ASSERT_NE(descriptor, std::string::npos);
        EXPECT_EQ(get32(archive, descriptor + 4), crcOf(content));
    }
}

// Sizes and offsets are 32-bit fields, and the archive carries no ZIP64 record: a value that does not
// fit fails with the zip error instead of being cut to its low 32 bits (a corrupt archive).
TEST(ZipDocument, FieldsPastThirtyTwoBitsAreRefused) {
    struct Case {
        uint64_t value;
        bool fits;
    };
    const Case cases[] = {
        {0, true},
        {4271189, true},
        {0xFFFFFFFEu, true},
        {0xFFFFFFFFu, false},  // the ZIP64 marker
        {uint64_t{1} << 32, false},
        {(uint64_t{1} << 32) + 4271189, false},  // cut, it would read as a small archive
        {uint64_t{256} << 30, false},
    };
    for (const Case& c : cases) {
        // Adds the value to failure messages, which otherwise would not tell which row failed.
        SCOPED_TRACE(c.value);
        if (c.fits) {
            EXPECT_EQ(zipField32(c.value), c.value);
            continue;
        }
        try {
            zipField32(c.value);
            // Reached only if zipField32 returned instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (const Poco::Exception& e) {
            EXPECT_EQ(e.message(), "ZIP_ERROR");
        }
    }
}

TEST(ZipDocument, NameLongerThanItsFieldIsRefused) {
    // 65535 bytes is the most a 16-bit length can state. One more is 65536, whose low 16 bits are
    // 0, so a cut length would describe an entry without a name.
    const std::string longest(0xFFFF, 'n');
    EXPECT_EQ(unzipDocument(zipDocument("<a/>", longest)).name, longest);
    try {
        zipDocument("<a/>", longest + "n");
        ADD_FAILURE() << "accepted";
    } catch (const Poco::Exception& e) {
        EXPECT_EQ(e.message(), "ZIP_ERROR");
    }
}

}  // namespace

namespace {

// The limit made small; the agent's own is 256 MiB.
class ZipEntryLimit : public testing::Test {
protected:
    void SetUp() override { setMaximumDocumentSize(limit); }
    // Runs after a failed test too. The limit lives outside the fixture, and later tests read
    // contents far larger than 20000 bytes, so it must not stay in force.
    void TearDown() override { setMaximumDocumentSize(0); }

    static std::string zipErrorOf(const std::string& archive) {
        return errorOf<Poco::Exception>([&] { unzipDocument(archive); });
    }

    static constexpr size_t limit = 20000;
};

// The limit itself is still allowed: 20000 bytes pass, while the next test refuses 20001.
TEST_F(ZipEntryLimit, EntryUpToTheLimitIsTaken) {
    for (const uint16_t method : {uint16_t{0}, uint16_t{8}}) {
        const std::string content(limit, 'z');
        EXPECT_EQ(unzipDocument(buildArchive({{"a.xml", content, method}})).content.size(), limit);
    }
}

// An entry that inflates past the limit ends the reading with the zip error: it is not taken, and the
// next entry gets no chance either (a bomb is not a damaged entry).
TEST_F(ZipEntryLimit, EntryPastTheLimitFailsWithZipError) {
    // Zeros deflate to far fewer bytes than the limit, so with method 8 the size of the archive
    // does not give the entry away.
    const std::string bomb(limit + 1, '\0');
    for (const uint16_t method : {uint16_t{0}, uint16_t{8}}) {
        EXPECT_EQ(zipErrorOf(buildArchive({{"bomb.xml", bomb, method}})), "ZIP_ERROR");
        // The intact b.xml is what tells this apart from a damaged entry: had the first one merely
        // been skipped, the reading would have succeeded.
        EXPECT_EQ(zipErrorOf(buildArchive({{"bomb.xml", bomb, method}, {"b.xml", "<b/>"}})), "ZIP_ERROR");
        EXPECT_EQ(zipErrorOf(buildArchive({{"bomb.xml", bomb, method, false, Damage::crc}})), "ZIP_ERROR");
    }
}

}  // namespace

namespace DigitalSignature::Gui {
namespace {

// The uncompressed size in a local header is only claimed: a small archive that claims 200 MiB gets
// room for what it can plausibly hold, and its content still reads whole.
TEST(ZipReservation, FollowsTheArchiveNotTheClaimedSize) {
    const std::string content = largeText();
    for (const uint16_t method : {uint16_t{0}, uint16_t{8}}) {
        std::string archive = buildArchive({{"a.xml", content, method}});
        const uint32_t claimed = 200u << 20;
        // Overwrites bytes 22 to 25 of the first local header, the uncompressed size, low byte
        // first: 0x0C800000 becomes 00 00 80 0C. The directory record keeps the true size.
        for (int i = 0; i < 4; ++i) archive[22 + i] = static_cast<char>(claimed >> (8 * i) & 0xFF);
        const UnzippedDocument unzipped = unzipDocument(archive);
        // The false claim must not cut or pad the content. The capacity bound below comes to about
        // 4.25 MB for the stored entry, far under the claimed 200 MiB.
        EXPECT_EQ(unzipped.content, content);
        // Room made ahead stays a few times the archive; past it the content grows as it inflates.
        EXPECT_LE(unzipped.content.capacity(), 4 * archive.size() + 2 * content.size())
            << "method " << method;
    }
}

}  // namespace
}  // namespace DigitalSignature::Gui
