#include "service/RequestBody.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Handler.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>

#include "app/errors/RestException.h"
#include "common/SizeLimit.h"
#include "common/Utf8.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <type_traits>

namespace DigitalSignature::Gui {

namespace {

// What the parser builds of a body once its large strings are out. The agent's bodies are small flat
// objects of a handful of members, while a tree of many small values costs the parser tens of times
// their text (20 million array elements: over a gigabyte). Past this many values the tree is no
// longer built; the text is still checked to its end, so that a malformed body fails as it always has.
constexpr std::size_t maximumTreeValues = 1000;

// Builds the tree through POCO's own handler, up to maximumTreeValues. A bare scalar document is kept
// here: POCO's handler fails on one ("Attempt to set value on an empty stack"), yet it is valid JSON
// and must meet the rule for any value that is not an object.
class BoundedTreeHandler : public Poco::JSON::Handler {
public:
    void reset() override {
        tree.reset();
        depth = 0;
        values = 0;
        overflow = false;
        topIsObject = false;
        scalar = Poco::Dynamic::Var();
        scalarSeen = false;
    }
    void startObject() override {
        if (depth++ == 0) topIsObject = true;
        if (count()) tree.startObject();
    }
    void endObject() override {
        --depth;
        if (!overflow) tree.endObject();
    }
    void startArray() override {
        ++depth;
        if (count()) tree.startArray();
    }
    void endArray() override {
        --depth;
        if (!overflow) tree.endArray();
    }
    void key(const std::string& name) override {
        if (count()) tree.key(name);
    }
    void null() override { put(Poco::Dynamic::Var()); }
    void value(int v) override { put(v); }
    void value(unsigned v) override { put(v); }
    void value(Poco::Int64 v) override { put(v); }
    void value(Poco::UInt64 v) override { put(v); }
    void value(const std::string& v) override { put(v); }
    void value(double v) override { put(v); }
    void value(bool v) override { put(v); }

    // The document; a container with more than maximumTreeValues values is refused: an object with
    // 413 REQUEST_TOO_LARGE, an array as any array (POCO's conversion failure).
    Poco::Dynamic::Var document() const {
        if (!overflow) return depth == 0 && scalarSeen ? scalar : tree.asVar();
        if (topIsObject) throw RestException(413, "REQUEST_TOO_LARGE");
        return Poco::JSON::Array::Ptr(new Poco::JSON::Array);
    }

private:
    bool count() {
        if (!overflow && ++values > maximumTreeValues) {
            overflow = true;
            tree.reset();  // what was built so far goes at once
        }
        return !overflow;
    }
    template <typename T>
    void put(const T& v) {
        if (depth == 0) {
            scalar = v;
            scalarSeen = true;
            return;
        }
        if (!count()) return;
        if constexpr (std::is_same_v<T, Poco::Dynamic::Var>) {
            tree.null();
        } else {
            tree.value(v);
        }
    }

    Poco::JSON::ParseHandler tree;
    Poco::Dynamic::Var scalar;
    bool scalarSeen = false;
    int depth = 0;
    std::size_t values = 0;
    bool overflow = false;
    bool topIsObject = false;
};

constexpr std::size_t readBlockSize = 64 * 1024;
// String values shorter than this go through the JSON parser unchanged.
constexpr std::size_t largeValueLength = 4096;

[[noreturn]] void tooLarge() {
    throw RestException(413, "REQUEST_TOO_LARGE");
}

// The request's body, refusing a declared Content-Length above the limit before anything is read.
std::size_t declaredLength(const Poco::Net::HTTPServerRequest& request) {
    if (!request.hasContentLength()) return 0;
    const Poco::Int64 length = request.getContentLength64();
    if (length > 0 && static_cast<Poco::UInt64>(length) > maximumDocumentSize()) tooLarge();
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// Room for `needed` bytes in a text filled as the body arrives. Half as much again when nothing more
// is known, so that the buffer left behind and the new one stay within 2.5 times the text (doubling
// reaches 3 times); up to the rest the peer declared when it did, yet never more than three times
// what is held: a declared length is a claim, and room is only made for what has partly arrived.
void growFor(std::string& text, std::size_t needed, std::size_t declaredAhead) {
    if (needed <= text.capacity()) return;
    std::size_t room = declaredAhead > 0 ? needed + std::min(declaredAhead, 2 * needed) : needed + needed / 2;
    room = std::min(room, std::max(needed, maximumDocumentSize()));
    text.reserve(room);
}

std::string randomNonce() {
    std::random_device random;
    const Poco::UInt64 value = static_cast<Poco::UInt64>(random()) << 32 | random();
    return Poco::NumberFormatter::formatHex(value, 16);
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

unsigned hexValue(const char* digits) {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(digits[i]);
        value = value << 4 | static_cast<unsigned>(std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return value;
}

// The end of the run of printable ASCII other than backslash from `at` (or a little before it),
// eight bytes at a time: a Base64 document is one such run.
std::size_t skipPlainAscii(const std::string& text, std::size_t at) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        const std::uint64_t control = (word - 0x2020202020202020u) & ~word & highs;  // a byte below 0x20
        const std::uint64_t slash = word ^ (ones * '\\');
        const std::uint64_t backslash = (slash - ones) & ~slash & highs;  // a byte equal to '\\'
        if (((word & highs) | control | backslash) != 0) break;
    }
    return at;
}

// Whether the raw text between two quotes is a JSON string this reader decodes itself: plain
// characters, well-formed UTF-8 and the standard escapes. Anything else (a control character, a bad
// escape, a lone surrogate, \u0000) is left to the JSON parser, so that it fails or reads exactly as
// it always has.
bool isPlainJsonString(const std::string& raw, bool& hasEscapes) {
    hasEscapes = false;
    for (std::size_t i = 0; i < raw.size();) {
        i = skipPlainAscii(raw, i);
        if (i == raw.size()) break;
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20) return false;
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(raw, i);
            if (length == 0) return false;
            i += length;
            continue;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        hasEscapes = true;
        if (i + 1 >= raw.size()) return false;
        const char kind = raw[i + 1];
        if (std::strchr("\"\\/bfnrt", kind) != nullptr && kind != '\0') {
            i += 2;
            continue;
        }
        if (kind != 'u' || i + 6 > raw.size() || !std::all_of(&raw[i + 2], &raw[i + 6], isHex)) return false;
        const unsigned unit = hexValue(&raw[i + 2]);
        if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 12 > raw.size() || raw[i + 6] != '\\' || raw[i + 7] != 'u' ||
                !std::all_of(&raw[i + 8], &raw[i + 12], isHex))
                return false;
            const unsigned second = hexValue(&raw[i + 8]);
            if (second < 0xDC00 || second > 0xDFFF) return false;
            i += 12;
            continue;
        }
        i += 6;
    }
    return true;
}

// Decodes a string that isPlainJsonString accepted, in its own storage (never longer than the raw text).
void unescapeInPlace(std::string& text) {
    std::size_t out = 0;
    const auto put = [&](unsigned code) {
        if (code < 0x80) {
            text[out++] = static_cast<char>(code);
        } else if (code < 0x800) {
            text[out++] = static_cast<char>(0xC0 | code >> 6);
            text[out++] = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text[out++] = static_cast<char>(0xE0 | code >> 12);
            text[out++] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text[out++] = static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text[out++] = static_cast<char>(0xF0 | code >> 18);
            text[out++] = static_cast<char>(0x80 | (code >> 12 & 0x3F));
            text[out++] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text[out++] = static_cast<char>(0x80 | (code & 0x3F));
        }
    };
    for (std::size_t in = 0; in < text.size();) {
        if (text[in] != '\\') {
            text[out++] = text[in++];
            continue;
        }
        const char kind = text[in + 1];
        if (kind != 'u') {
            static const char from[] = "\"\\/bfnrt";
            static const char to[] = "\"\\/\b\f\n\r\t";
            text[out++] = to[std::strchr(from, kind) - from];
            in += 2;
            continue;
        }
        unsigned code = hexValue(&text[in + 2]);
        in += 6;
        if (code >= 0xD800 && code <= 0xDBFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (hexValue(&text[in + 2]) - 0xDC00);
            in += 6;
        }
        put(code);
    }
    text.resize(out);
}

// Reads the body as it arrives and takes every large string (a value or a name, at any depth) out
// of the text for the JSON parser, leaving a marker in its place: such a string is then held once, in
// a string of its own, and everything else (structure, small strings, every malformed input) reaches
// the parser byte for byte as sent.
class LargeValueSplitter {
public:
    LargeValueSplitter(RequestBody::LargeValues& large, std::size_t declared)
        : large(large), declared(declared) {}

    void feed(const char* data, std::size_t count) {
        arrived += count;
        growFor(skeleton, skeleton.size() + count, 0);
        for (std::size_t i = 0; i < count;) {
            if (inString) {
                i = takeString(data, count, i);
                continue;
            }
            const char c = data[i++];
            if (c == '"') {
                inString = true;
                value.clear();
            } else {
                skeleton += c;
            }
        }
    }

    // The text for the JSON parser.
    std::string finish() {
        // An unterminated string goes to the parser as it came, which reports it.
        if (inString) {
            skeleton += '"';
            skeleton += value;
        }
        return std::move(skeleton);
    }

private:
    // Appends raw string bytes up to the closing quote; returns where reading goes on.
    std::size_t takeString(const char* data, std::size_t count, std::size_t i) {
        std::size_t end = i;
        while (end < count) {
            // Plain runs, the bulk of any document, are skipped a block at a time.
            if (!escaped) {
                const void* stop = findQuoteOrBackslash(data + end, count - end);
                if (stop == nullptr) {
                    end = count;
                    break;
                }
                end = static_cast<std::size_t>(static_cast<const char*>(stop) - data);
            }
            const char c = data[end];
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else {
                break;  // the closing quote
            }
            ++end;
        }
        // Grows with what has arrived, never with what the peer says is still to come.
        growFor(value, value.size() + (end - i), declared > arrived ? declared - arrived : 0);
        value.append(data + i, end - i);
        if (end == count) return end;
        endString();
        return end + 1;
    }

    static const void* findQuoteOrBackslash(const char* data, std::size_t count) {
        const void* quote = std::memchr(data, '"', count);
        const std::size_t searched =
            quote == nullptr ? count : static_cast<std::size_t>(static_cast<const char*>(quote) - data);
        const void* backslash = std::memchr(data, '\\', searched);
        return backslash != nullptr ? backslash : quote;
    }

    void endString() {
        inString = false;
        bool hasEscapes = false;
        if (value.size() < largeValueLength || !isPlainJsonString(value, hasEscapes)) {
            skeleton += '"';
            skeleton += value;
            skeleton += '"';
            if (value.capacity() > largeValueLength) value = std::string();
            return;
        }
        if (hasEscapes) unescapeInPlace(value);
        skeleton += '"';
        skeleton += large.marker;
        skeleton += std::to_string(large.values.size());
        skeleton += '"';
        large.values.push_back(std::move(value));
        value = std::string();
    }

    RequestBody::LargeValues& large;
    const std::size_t declared;  // the body's Content-Length, 0 when unknown
    std::size_t arrived = 0;
    std::string skeleton;
    std::string value;
    bool inString = false;
    bool escaped = false;
};

}  // namespace

namespace {

auto fromStream(std::istream& in) {
    return [&in](char* buffer, std::size_t length) -> std::size_t {
        if (!in) return 0;
        in.read(buffer, static_cast<std::streamsize>(length));
        return static_cast<std::size_t>(in.gcount());
    };
}

// A body of declared length, read from the connection's socket in large blocks once the few bytes
// that arrived with the head are taken: the request stream hands a body over 4 KiB at a time, one
// receive call each, which made reading a large document cost more than all the rest of its request.
// Never reads past the declared end, where a next request of the connection may already wait.
class DeclaredBodyReader {
public:
    DeclaredBodyReader(Poco::Net::HTTPServerRequestImpl& request, std::size_t declared)
        : stream(request.stream()), socket(request.socket()), left(declared) {
        // The first refill of the stream empties the session's own buffer, which is no larger than
        // the stream's; from then on the socket holds the rest of the body.
        try {
            if (left > 0 && stream.rdbuf()->sgetc() == std::char_traits<char>::eof()) left = 0;
        } catch (const Poco::Exception&) {
            left = 0;  // as below: a timeout or a reset ends the body
        }
    }

    std::size_t read(char* buffer, std::size_t length) {
        length = std::min(length, left);
        if (length == 0) return 0;
        std::size_t count = 0;
        const std::streamsize held = stream.rdbuf()->in_avail();
        if (held > 0) {
            count = static_cast<std::size_t>(stream.rdbuf()->sgetn(
                buffer, std::min<std::streamsize>(held, static_cast<std::streamsize>(length))));
        } else {
            try {
                const int received =
                    socket.receiveBytes(buffer, static_cast<int>(std::min<std::size_t>(length, 1 << 30)));
                count = received > 0 ? static_cast<std::size_t>(received) : 0;
            } catch (const Poco::Exception&) {
                // A timeout or a reset ends the body where it stands, as the request stream does.
            }
        }
        if (count == 0) {
            left = 0;
            return 0;
        }
        left -= std::min(count, left);
        // The stream never saw the bytes taken from the socket: it is told where the body ended.
        if (left == 0) stream.setstate(std::ios::eofbit);
        return count;
    }

private:
    std::istream& stream;
    Poco::Net::StreamSocket& socket;
    std::size_t left;
};

}  // namespace

RequestBody::RequestBody(std::istream& in) {
    take(fromStream(in), 0);
}

RequestBody::RequestBody(Poco::Net::HTTPServerRequest& request) {
    const std::size_t declared = declaredLength(request);
    auto* served = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (served != nullptr && declared > 0 && !request.getChunkedTransferEncoding()) {
        DeclaredBodyReader reader(*served, declared);
        take([&reader](char* buffer, std::size_t length) { return reader.read(buffer, length); }, declared);
    } else {
        take(fromStream(request.stream()), declared);
    }
}

bool bodyReadToItsEnd(Poco::Net::HTTPServerRequest& request) {
    try {
        const bool declared = request.getChunkedTransferEncoding() ||
                              (request.hasContentLength() && request.getContentLength64() != 0);
        // A read cut short by a timeout or a reset leaves the stream failed, not at its end.
        return !declared || request.stream().eof();
    } catch (const Poco::Exception&) {
        return false;  // a length that is no number: nothing tells where the body ends
    }
}

void RequestBody::take(const BodySource& readSome, std::size_t declared) {
    large.marker = "varno-large-value:" + randomNonce() + ":";
    LargeValueSplitter splitter(large, declared);
    std::vector<char> block(readBlockSize);
    std::size_t total = 0;
    while (true) {
        const std::size_t count = readSome(block.data(), block.size());
        if (count == 0) break;
        total += count;
        if (total > maximumDocumentSize()) tooLarge();
        splitter.feed(block.data(), count);
    }
    const std::string text = splitter.finish();
    Poco::SharedPtr<BoundedTreeHandler> handler = new BoundedTreeHandler;
    Poco::JSON::Parser parser(handler);
    try {
        parser.parse(text);
    } catch (const Poco::SyntaxException&) {
        // The parser's number conversion quotes the number it could not hold, and that may be the PIN.
        throw Poco::SyntaxException("NUMBER_OUT_OF_RANGE");
    }
    // `null` gives "Can not extract empty value.", any other non-object POCO's conversion message.
    object = handler->document().extract<Poco::JSON::Object::Ptr>();
}

std::string* RequestBody::largeValue(const Poco::Dynamic::Var& value) const {
    if (large.values.empty() || !value.isString()) return nullptr;
    const std::string& text = value.extract<std::string>();
    if (text.compare(0, large.marker.size(), large.marker) != 0) return nullptr;
    unsigned index = 0;
    if (!Poco::NumberParser::tryParseUnsigned(text.substr(large.marker.size()), index) ||
        index >= large.values.size())
        return nullptr;
    return &large.values[index];
}

std::string RequestBody::textOf(const Poco::Dynamic::Var& value) const {
    if (const std::string* held = largeValue(value)) return *held;
    return value.convert<std::string>();
}

std::string RequestBody::requiredText(const std::string& name) const {
    return textOf(object->get(name));
}

std::string RequestBody::takeRequiredText(const std::string& name) {
    const Poco::Dynamic::Var value = object->get(name);
    if (std::string* held = largeValue(value)) return std::move(*held);
    return value.convert<std::string>();
}

std::string RequestBody::optionalText(const std::string& name, const std::string& fallback) const {
    const Poco::Dynamic::Var value = object->get(name);
    return value.isEmpty() ? fallback : textOf(value);
}

bool RequestBody::flag(const std::string& name) const {
    const Poco::Dynamic::Var value = object->get(name);
    return !value.isEmpty() && value.convert<bool>();
}

CertificateEntry RequestBody::certificate(bool valueRequired) const {
    const Poco::JSON::Object::Ptr member = object->getObject("certificate");
    if (member.isNull()) throw Poco::NullPointerException();
    CertificateEntry entry;
    entry.keyId = textOf(member->get("keyId"));
    const Poco::Dynamic::Var value = member->get("value");
    entry.value = valueRequired || !value.isEmpty() ? textOf(value) : std::string();
    return entry;
}

std::string toJson(const Poco::JSON::Object& object) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(object, out, 4);
    return out.str();
}

}  // namespace DigitalSignature::Gui
