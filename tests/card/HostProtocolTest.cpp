// The card host's wire format: what another build of the host (the other word size, another compiler)
// must read and write byte for byte.

#include "card/HostProtocol.h"
#include "card/HostedModule.h"

#include <gtest/gtest.h>

#include <functional>

using namespace DigitalSignature::Gui;

namespace {

// Takes ints so that values such as 0xFF need no cast at the call. Each is cut to one char, and a
// zero is kept as a byte like the others: bytes({5, 0}) has size 2.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) text.push_back(static_cast<char>(value));
    return text;
}

// The expected bytes are spelled out instead of being read back through WireReader, so a mistake
// made alike in writer and reader still fails here.
TEST(HostProtocolTest, FixedWidthLittleEndianOnTheWire) {
    const struct {
        const char* name;
        std::function<void(WireWriter&)> write;
        std::string wire;
    } cases[] = {
        {"u8", [](WireWriter& w) { w.u8(0xAB); }, bytes({0xAB})},
        {"u32", [](WireWriter& w) { w.u32(0x01020304); }, bytes({4, 3, 2, 1})},
        {"a CK_ULONG is always 64 bits", [](WireWriter& w) { w.u64(CK_ULONG(0x80000000)); },
         bytes({0, 0, 0, 0x80, 0, 0, 0, 0})},
        {"largest u64", [](WireWriter& w) { w.u64(~std::uint64_t(0)); },
         bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"bytes: u32 length first, then the bytes as they are",
         [](WireWriter& w) { w.bytes(std::string("a\0b", 3)); }, bytes({3, 0, 0, 0, 'a', 0, 'b'})},
        {"empty bytes", [](WireWriter& w) { w.bytes(""); }, bytes({0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireWriter writer;
        c.write(writer);
        EXPECT_EQ(writer.message(), c.wire);
    }
    // 18 bytes in one message: 1 for the u8, 4 for the u32, 8 for the u64, then a length of 1 in 4
    // bytes and the 'x'. Nothing on the wire marks a value's type, so the reads must follow the
    // order of writing.
    WireReader reader(bytes({0xAB, 4, 3, 2, 1, 0, 0, 0, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 'x'}));
    EXPECT_EQ(reader.u8(), 0xAB);
    EXPECT_EQ(reader.u32(), 0x01020304u);
    EXPECT_EQ(reader.u64(), 0x80000000u);
    EXPECT_EQ(reader.bytes(), "x");
    // Passes only if the four reads together took exactly those 18 bytes, since end() refuses a
    // remainder.
    EXPECT_NO_THROW(reader.end());
}

// The length near 4 GiB guards the bounds check itself: 0xFFFFFFFF plus the 4 bytes already read
// wraps to 3 in 32 bits, which would seem to fit a 5-byte message.
TEST(HostProtocolTest, MessagesThatEndEarlyOrRunOnAreRefused) {
    const struct {
        const char* name;
        std::string message;
        std::function<void(WireReader&)> read;
    } cases[] = {
        {"empty", "", [](WireReader& r) { r.u8(); }},
        {"u32 cut short", bytes({1, 2, 3}), [](WireReader& r) { r.u32(); }},
        {"u64 cut short", bytes({1, 2, 3, 4, 5, 6, 7}), [](WireReader& r) { r.u64(); }},
        {"bytes longer than the message", bytes({5, 0, 0, 0, 'a', 'b'}), [](WireReader& r) { r.bytes(); }},
        {"a length near 4 GiB", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), [](WireReader& r) { r.bytes(); }},
        {"a byte left over", bytes({1, 2}),
         [](WireReader& r) {
             // This read has its byte, so the refusal is left to end(), which finds the 2 still
             // unread.
             r.u8();
             r.end();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the expectation: a short message must be accepted here and refused only
        // when it is read.
        WireReader reader(c.message);
        EXPECT_THROW(c.read(reader), MalformedMessage);
    }
}

TEST(HostProtocolTest, HostAnswersFailuresWithTheirCodeAndRefusesBrokenRequests) {
    const auto module = makeHostedModule();  // nothing loaded
    WireWriter load;
    load.call(HostCall::load).bytes("libvarno-no-such-module.so");
    // A module that can't be loaded is an ordinary answer, not an exception: the outcome byte,
    // then the error code as length-prefixed text.
    WireReader answer(answerRequest(*module, load.message()));
    EXPECT_EQ(answer.u8(), static_cast<std::uint8_t>(HostOutcome::failed));
    EXPECT_EQ(answer.bytes(), "WIN32_ERROR_126");
    EXPECT_NO_THROW(answer.end());

    // No call number at all, numbers outside 1 to 18, then known calls whose arguments don't fit.
    // signFinish, for one, carries 4 bytes of its 8-byte session.
    const std::string broken[] = {
        "",
        bytes({0}),
        bytes({99}),
        bytes({static_cast<int>(HostCall::openSession), 1}),
        bytes({static_cast<int>(HostCall::initialize), 0}),
        bytes({static_cast<int>(HostCall::signFinish), 1, 0, 0, 0}),
        bytes({static_cast<int>(HostCall::alwaysAuthenticate), 1, 0, 0, 0, 0, 0, 0, 0})};
    // A request that can't be read throws instead of giving a failed outcome, which keeps it apart
    // from a call that was understood and went wrong.
    for (const std::string& request : broken) EXPECT_THROW(answerRequest(*module, request), MalformedMessage);
}

// A host and an agent of different builds must agree on every call's number: calls are only ever added
// at the end.
TEST(HostProtocolTest, CallNumbersAreFixed) {
    // The numbers are literals, not casts of the enum, so reordering HostCall fails here. A call
    // added at the end gets the next row, 19.
    const std::pair<HostCall, int> calls[] = {
        {HostCall::load, 1},
        {HostCall::resolve, 2},
        {HostCall::initialize, 3},
        {HostCall::finalize, 4},
        {HostCall::getSlotList, 5},
        {HostCall::openSession, 6},
        {HostCall::closeSession, 7},
        {HostCall::login, 8},
        {HostCall::tokenFlags, 9},
        {HostCall::logout, 10},
        {HostCall::findCertificates, 11},
        {HostCall::findKey, 12},
        {HostCall::signRsa, 13},
        {HostCall::signEcdsa, 14},
        {HostCall::alwaysAuthenticate, 15},
        {HostCall::signInitRsa, 16},
        {HostCall::signInitEcdsa, 17},
        {HostCall::signFinish, 18},
    };
    for (const auto& [call, number] : calls) {
        SCOPED_TRACE(number);
        WireWriter writer;
        writer.call(call);
        // Compares the whole message, so the call number must also stay a single byte.
        EXPECT_EQ(writer.message(), bytes({number}));
    }
}

// The second half of a split signature signs only what the first half of the same session started,
// so a stale or foreign finish never reaches C_Sign.
TEST(HostProtocolTest, SignFinishWithoutAStartedSignatureFails) {
    const auto module = makeHostedModule();
    WireWriter finish;
    // The request is complete, so it must get an answer, not MalformedMessage. With no module
    // loaded and no signature begun for session 7, the error code comes from the host's own check.
    finish.call(HostCall::signFinish).u64(7);
    WireReader answer(answerRequest(*module, finish.message()));
    EXPECT_EQ(answer.u8(), static_cast<std::uint8_t>(HostOutcome::failed));
    EXPECT_EQ(answer.bytes(), "CKR_OPERATION_NOT_INITIALIZED");
    EXPECT_NO_THROW(answer.end());
}

}  // namespace
