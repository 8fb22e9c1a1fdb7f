#pragma once

// The requests and answers between the agent and its card host (the small process that holds a vendor
// module). A message is a 32-bit length and that many bytes. Every integer is little-endian and of fixed
// width, and every CK_ULONG (handles, lengths, flags, types) travels as 64 bits, so that a host built
// for the other word size can answer the same agent. No pointer ever crosses.
//
// Request: u8 call, then its arguments. Answer: u8 outcome; `done` is followed by the call's results,
// `failed` by the error code text (a CKR_ name, WIN32_ERROR_<n>, KEY_NOT_FOUND, ...).

#include "common/Wipe.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace DigitalSignature::Gui {

class CardOperations;

// Arguments -> results, byte strings as u32 length + bytes:
enum class HostCall : std::uint8_t {
    load = 1,            // file name -> nothing
    resolve,             // export name -> nothing
    initialize,          // nothing -> nothing
    finalize,            // nothing -> nothing
    getSlotList,         // nothing -> u32 count, u64 slot each
    openSession,         // u64 slot -> u64 session
    closeSession,        // u64 session -> nothing
    login,               // u64 session, u64 user type, u8 PIN given, PIN -> nothing
    tokenFlags,          // u64 slot -> u8 known, u64 flags
    logout,              // u64 session -> nothing
    findCertificates,    // u64 session, u64 class -> u32 count, (identifier, value) each
    findKey,             // u64 session, u64 class, identifier -> u64 handle, u64 key type
    signRsa,             // u64 session, u64 key, data -> signature
    signEcdsa,           // u64 session, u64 key, data -> signature
    alwaysAuthenticate,  // u64 session, u64 key -> u8 asks for a PIN before every signature
    signInitRsa,         // u64 session, u64 key, data -> nothing (signFinish signs)
    signInitEcdsa,       // u64 session, u64 key, data -> nothing (signFinish signs)
    signFinish,          // u64 session -> signature
};

enum class HostOutcome : std::uint8_t { done = 0, failed = 1 };

// The card or its software gave no answer in time, or the host went away.
constexpr const char* notRespondingCode = "SMART_CARD_NOT_RESPONDING";

// Messages up to this size are sent with their length in one write.
constexpr std::size_t smallMessage = 64 * 1024;

// Larger than any request the service accepts (256 MB of body): a longer length is a broken peer.
constexpr std::uint32_t maximumHostMessage = 512u * 1024 * 1024;

// Both ends wipe their buffers as they go: a login's request carries the PIN.
class WireWriter {
public:
    WireWriter() = default;
    WireWriter(const WireWriter&) = default;
    WireWriter(WireWriter&&) noexcept = default;
    WireWriter& operator=(const WireWriter&) = default;
    WireWriter& operator=(WireWriter&&) noexcept = default;
    ~WireWriter() { wipe(buffer); }

    WireWriter& u8(std::uint8_t value);
    WireWriter& u32(std::uint32_t value);
    WireWriter& u64(std::uint64_t value);
    WireWriter& bytes(const std::string& value);
    WireWriter& call(HostCall value) { return u8(static_cast<std::uint8_t>(value)); }

    const std::string& message() const { return buffer; }

private:
    std::string buffer;
};

// Raised for a message that ends early or runs on. A peer that sends one is broken: to the caller the
// card's software has stopped answering.
class MalformedMessage : public std::runtime_error {
public:
    MalformedMessage() : std::runtime_error(notRespondingCode) {}
};

// Reads what a WireWriter wrote; raises MalformedMessage.
class WireReader {
public:
    explicit WireReader(std::string message) : buffer(std::move(message)) {}
    WireReader(const WireReader&) = default;
    WireReader(WireReader&&) noexcept = default;
    WireReader& operator=(const WireReader&) = default;
    WireReader& operator=(WireReader&&) noexcept = default;
    ~WireReader() { wipe(buffer); }

    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::string bytes();
    // A count of items that follow, each at least `smallestItem` bytes on the wire: a count that the
    // rest of the message cannot hold is refused before anything is sized from it.
    std::uint32_t count(std::size_t smallestItem);
    void end() const;

private:
    // Out of line: inlined into a caller, GCC 12 takes a freshly moved short string for uninitialised.
    [[gnu::noinline]] const char* take(std::size_t length);

    std::string buffer;
    std::size_t position = 0;
};

// The host's side: carries out one request on the module and returns the answer. The module's own
// failures become `failed` answers; only a malformed request raises.
std::string answerRequest(CardOperations& module, std::string request);

}  // namespace DigitalSignature::Gui
