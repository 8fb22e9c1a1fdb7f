/*
 * Defines the byte format spoken with the card host and carries out one request in it. A request
 * is a call byte followed by that call's arguments; the answer is an outcome byte followed by the
 * results or an error code. answerRequest hands the request to carryOut, which reads the
 * arguments, calls the module and encodes what it returns. Fields carry no tags, so both sides
 * must write and read them in the same order and width.
 */
#include "card/HostProtocol.h"

#include "card/CardOperations.h"

#include <stdexcept>

namespace DigitalSignature::Gui {

namespace {

// Shifting makes the byte order independent of the machine: the 32-bit value 0x0102 becomes 02 01
// 00 00.
template <typename Unsigned>
void putLittleEndian(std::string& buffer, Unsigned value) {
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) buffer.push_back(static_cast<char>(value >> (8 * i)));
}

template <typename Unsigned>
Unsigned getLittleEndian(const char* bytes) {
    Unsigned value = 0;
    // The step through unsigned char matters where char is signed: a byte of 0x80 would otherwise
    // be sign-extended and set all the higher bits of the value.
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
        value |= static_cast<Unsigned>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return value;
}

WireWriter done() {
    WireWriter answer;
    answer.u8(static_cast<std::uint8_t>(HostOutcome::done));
    return answer;
}

// Each case reads all its arguments and calls end() before it touches the module, so a request
// that is too short or too long has no effect on the card. The answer starts out as a success;
// when the module throws, it is dropped and answerRequest builds a failure instead.
std::string carryOut(CardOperations& module, WireReader& request) {
    const auto call = static_cast<HostCall>(request.u8());
    WireWriter answer = done();
    switch (call) {
        case HostCall::load: {
            const std::string fileName = request.bytes();
            request.end();
            module.load(fileName);
            break;
        }
        case HostCall::resolve: {
            const std::string name = request.bytes();
            request.end();
            module.resolve(name.c_str());
            break;
        }
        case HostCall::initialize:
            request.end();
            module.initialize();
            break;
        case HostCall::finalize:
            request.end();
            module.finalize();
            break;
        case HostCall::getSlotList: {
            request.end();
            const auto slots = module.getSlotList();
            answer.u32(static_cast<std::uint32_t>(slots.size()));
            // Slots, handles and flags travel as 64 bits because CK_ULONG is 4 bytes wide on
            // Windows and 8 on 64-bit Linux. Two slots make an answer of 1 + 4 + 16 = 21 bytes.
            for (const CK_SLOT_ID slot : slots) answer.u64(slot);
            break;
        }
        case HostCall::openSession: {
            const auto slot = static_cast<CK_SLOT_ID>(request.u64());
            request.end();
            answer.u64(module.openSession(slot));
            break;
        }
        case HostCall::closeSession: {
            const auto session = static_cast<CK_SESSION_HANDLE>(request.u64());
            request.end();
            module.closeSession(session);
            break;
        }
        case HostCall::login: {
            const auto session = static_cast<CK_SESSION_HANDLE>(request.u64());
            const auto userType = static_cast<CK_USER_TYPE>(request.u64());
            // The flag tells a missing PIN from an empty one. The PIN field is read in either
            // case, so the sender has to write it even when no PIN is given.
            const bool pinGiven = request.u8() != 0;
            // The destructor wipes this copy of the PIN on every way out, including a throw from
            // end() or from login().
            struct Pin {
                std::string text;
                ~Pin() { wipe(text); }
            } pin{request.bytes()};
            request.end();
            module.login(session, userType, pinGiven ? &pin.text : nullptr);
            break;
        }
        case HostCall::tokenFlags: {
            const auto slot = static_cast<CK_SLOT_ID>(request.u64());
            request.end();
            const auto flags = module.tokenFlags(slot);
            // The first byte tells a module that reports no flags from a token whose flags are 0;
            // the value follows in both cases, so the length stays the same.
            answer.u8(flags ? 1 : 0).u64(flags.value_or(0));
            break;
        }
        case HostCall::logout: {
            const auto session = static_cast<CK_SESSION_HANDLE>(request.u64());
            request.end();
            module.logout(session);
            break;
        }
        case HostCall::findCertificates: {
            const auto session = static_cast<CK_SESSION_HANDLE>(request.u64());
            const auto objectClass = static_cast<CK_OBJECT_CLASS>(request.u64());
            request.end();
            const auto objects = module.findCertificates(session, objectClass);
            answer.u32(static_cast<std::uint32_t>(objects.size()));
            for (const auto& object : objects) answer.bytes(object.identifier).bytes(object.value);
            break;
        }
        case HostCall::findKey: {
            const auto session = static_cast<CK_SESSION_HANDLE>(request.u64());
            const auto objectClass = static_cast<CK_OBJECT_CLASS>(request.u64());
            const std::string identifier = request.bytes();
            request.end();
            const FoundKey key = module.findKey(session, objectClass, identifier);
            answer.u64(key.handle).u64(key.keyType);
            break;
        }
        // Both signatures take the same fields, so they share one reading and differ only in the
        // module call.
        case HostCall::signRsa:
        case HostCall::signEcdsa: {
            const auto session = static_cast<CK_SESSION_HANDLE>(request.u64());
            const auto key = static_cast<CK_OBJECT_HANDLE>(request.u64());
            const std::string data = request.bytes();
            request.end();
            answer.bytes(call == HostCall::signRsa ? module.signRsa(session, key, data)
                                                   : module.signEcdsa(session, key, data));
            break;
        }
        case HostCall::alwaysAuthenticate: {
            const auto session = static_cast<CK_SESSION_HANDLE>(request.u64());
            const auto key = static_cast<CK_OBJECT_HANDLE>(request.u64());
            request.end();
            answer.u8(module.alwaysAuthenticate(session, key) ? 1 : 0);
            break;
        }
        case HostCall::signInitRsa:
        case HostCall::signInitEcdsa: {
            const auto session = static_cast<CK_SESSION_HANDLE>(request.u64());
            const auto key = static_cast<CK_OBJECT_HANDLE>(request.u64());
            const std::string data = request.bytes();
            request.end();
            if (call == HostCall::signInitRsa)
                module.signInitRsa(session, key, data);
            else
                module.signInitEcdsa(session, key, data);
            break;
        }
        case HostCall::signFinish: {
            const auto session = static_cast<CK_SESSION_HANDLE>(request.u64());
            request.end();
            answer.bytes(module.signFinish(session));
            break;
        }
        // A byte that names no operation ends here, before any module call.
        default:
            throw MalformedMessage();
    }
    return answer.message();
}

}  // namespace

WireWriter& WireWriter::u8(std::uint8_t value) {
    buffer.push_back(static_cast<char>(value));
    return *this;
}

WireWriter& WireWriter::u32(std::uint32_t value) {
    putLittleEndian(buffer, value);
    return *this;
}

WireWriter& WireWriter::u64(std::uint64_t value) {
    putLittleEndian(buffer, value);
    return *this;
}

// The length prefix lets the value hold any bytes, zeros included: "abc" becomes 03 00 00 00 61 62
// 63. The size has to fit in 32 bits.
WireWriter& WireWriter::bytes(const std::string& value) {
    u32(static_cast<std::uint32_t>(value.size()));
    buffer += value;
    return *this;
}

// position never passes the end, so the subtraction cannot wrap, whereas position + length could.
// The pointer returned leads into the buffer and lives no longer than it.
const char* WireReader::take(std::size_t length) {
    if (buffer.size() - position < length) throw MalformedMessage();
    const char* start = buffer.data() + position;
    position += length;
    return start;
}

std::uint8_t WireReader::u8() {
    return getLittleEndian<std::uint8_t>(take(1));
}

std::uint32_t WireReader::u32() {
    return getLittleEndian<std::uint32_t>(take(4));
}

std::uint64_t WireReader::u64() {
    return getLittleEndian<std::uint64_t>(take(8));
}

std::string WireReader::bytes() {
    const std::uint32_t length = u32();
    // take() checks the length against what is left before the string is built, so a huge length
    // in a short message throws instead of allocating.
    return std::string(take(length), length);
}

// Refuses a count that the remaining bytes cannot hold, so a caller may size a container by it.
// With 20 bytes left and items of at least 8, a count of 2 passes and 3 throws. Dividing avoids
// the overflow that a product could have; a smallestItem of 0 skips the check.
std::uint32_t WireReader::count(std::size_t smallestItem) {
    const std::uint32_t items = u32();
    if (smallestItem != 0 && items > (buffer.size() - position) / smallestItem) throw MalformedMessage();
    return items;
}

void WireReader::end() const {
    if (position != buffer.size()) throw MalformedMessage();
}

std::string answerRequest(CardOperations& module, std::string request) {
    WireReader reader(std::move(request));
    try {
        return carryOut(module, reader);
    } catch (const MalformedMessage&) {
        // A malformed request gets no answer but reaches the caller as an exception, unlike a
        // failure of the module, which is an ordinary answer.
        throw;
    } catch (const std::exception& failure) {
        // For CKR_PIN_INCORRECT the answer is the outcome byte, the length 17 in four bytes and
        // the 17 characters, 22 bytes in all.
        WireWriter answer;
        answer.u8(static_cast<std::uint8_t>(HostOutcome::failed)).bytes(failure.what());
        return answer.message();
    }
}

}  // namespace DigitalSignature::Gui
