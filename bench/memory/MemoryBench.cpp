// Peak resident memory (VmHWM) of the service while it takes large and hostile request bodies. Each
// case runs a fresh in-process service (the agent's own routes) in a child process; the parent
// streams the body from a generator, so only the service's own holding of it is measured.
#include "ServiceFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

// Decimal, for body sizes, while memory is reported in MiB: 200 MB of body is about 190.7 MiB when
// the two columns are compared.
constexpr long long megabyte = 1000 * 1000;

// Peak and current resident memory of a process, in MiB.
struct Memory {
    double peak = 0;
    double now = 0;
};

// Reads the kernel's figures from /proc, so the process must still be running: both values stay 0
// when the file or its lines are absent.
Memory memoryOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    Memory memory;
    while (std::getline(status, line)) {
        // Both labels are 6 characters long, and atof skips the blanks after them. The kernel
        // gives kB, so a line with 204800 becomes 200 MiB.
        if (line.rfind("VmHWM:", 0) == 0) memory.peak = std::atof(line.c_str() + 6) / 1024;
        if (line.rfind("VmRSS:", 0) == 0) memory.now = std::atof(line.c_str() + 6) / 1024;
    }
    return memory;
}

// Writes `size` bytes made by `fill` (called with a buffer and the offset), stopping early when the
// peer stops reading; returns the bytes sent.
using Generator = std::function<void(char*, size_t, long long)>;

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into the
// return value -1 instead of a SIGPIPE; otherwise the result equals `size`.
long long sendAll(int fd, const char* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        sent += static_cast<size_t>(n);
    }
    return static_cast<long long>(sent);
}

// What came back from one request. The status line may also carry the answer's errorCode, or hold
// "connect failed" when there was no connection at all.
struct Outcome {
    std::string statusLine;
    long long bodyBytesSent = 0;
    double seconds = 0;
};

// One request: `head` then a body of `size` bytes from `generate`, plain or chunked.
Outcome exchange(int port, const std::string& head, long long size, const Generator& generate, bool chunked) {
    // Started before the connect, so the seconds cover connecting, generating and sending the
    // body, and waiting for the end of the answer.
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Outcome outcome;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        outcome.statusLine = "connect failed";
        ::close(fd);
        return outcome;
    }
    sendAll(fd, head.data(), head.size());
    // One block of 1 MiB, refilled for each part of the body, so that even a 1 GB body never
    // exists whole in the sending process.
    std::string buffer(1 << 20, '\0');
    for (long long offset = 0; offset < size;) {
        const size_t length = static_cast<size_t>(std::min<long long>(size - offset, 1 << 20));
        generate(&buffer[0], length, offset);
        if (chunked) {
            char prefix[32];
            // The chunk's size line in hexadecimal: a full block of 1048576 bytes is announced as
            // 100000.
            const int n = std::snprintf(prefix, sizeof prefix, "%zx\r\n", length);
            if (sendAll(fd, prefix, static_cast<size_t>(n)) < 0) break;
        }
        // A failed send ends the body but not the exchange: a server that declines a large body
        // may answer before reading it all, and that answer is still read below.
        if (sendAll(fd, buffer.data(), length) < 0) break;
        if (chunked && sendAll(fd, "\r\n", 2) < 0) break;
        offset += static_cast<long long>(length);
        // Moves on only after a complete block, so a block that was cut short is not counted.
        // These are bytes handed to the socket, not bytes the service has read.
        outcome.bodyBytesSent = offset;
    }
    if (chunked) sendAll(fd, "0\r\n\r\n", 5);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    // With no answer at all, find returns npos and the status line is simply empty.
    outcome.statusLine = answer.substr(0, answer.find('\r'));
    // Adds the rest of the line that holds the error code, which tells apart refusals with the
    // same status. Without a newline after it, the text runs to the end of the answer.
    const auto code = answer.find("\"errorCode\"");
    if (code != std::string::npos)
        outcome.statusLine += "  " + answer.substr(code, answer.find('\n', code) - code);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

// One request to measure. Its body is the prefix, then `generated` bytes from `generate`, then the
// suffix; the generator's offsets count from its own first byte, not from the start of the body.
struct Case {
    const char* name;
    std::string target;
    std::string prefix;  // JSON before the generated text
    long long generated;
    Generator generate;
    std::string suffix;  // JSON after it
    bool chunked;
    bool declareLength;  // Content-Length of the whole body (not chunked)
};

// Runs one case in a child process of its own, so that the peak of one case cannot carry over into
// the next. The child sends its port through the pipe once the service is constructed; the parent
// then sends the request, reads the child's memory and kills it.
void run(const Case& c) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        DigitalSignature::Gui::Testing::RunningService service;
        const int port = service.port();
        if (::write(ready[1], &port, sizeof port) != sizeof port) std::_Exit(1);
        ::pause();
        // _Exit rather than exit: the child has a copy of any text still in the parent's stdout
        // buffer, and exit would print it a second time.
        std::_Exit(0);
    }
    ::close(ready[1]);
    int port = 0;
    // Blocks until the port arrives. The parent has closed its own write end, so a child that dies
    // first gives end of file here instead of an endless wait.
    if (::read(ready[0], &port, sizeof port) != sizeof port) {
        std::printf("%-44s service did not start\n", c.name);
        return;
    }
    ::close(ready[0]);
    // The baseline, taken before any request. It includes pages the child inherited through fork,
    // so the cost of the request is the peak less this value.
    const Memory idle = memoryOf(child);

    const long long size = static_cast<long long>(c.prefix.size() + c.suffix.size()) + c.generated;
    std::string head =
        "POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    head += c.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(size) + "\r\n";
    // Makes the server close the connection after its answer, which is what ends the reading loop
    // in exchange.
    head += "Connection: close\r\n\r\n";
    // Maps any stretch of the body to its three parts, since a block may straddle their borders.
    // With the 13-byte prefix of the number array, the first block takes bytes 0 to 12 from the
    // prefix and asks the generator for 1048563 bytes at offset 0; the next block continues at
    // generator offset 1048563.
    const Generator whole = [&](char* out, size_t length, long long offset) {
        for (size_t i = 0; i < length;) {
            const long long at = offset + static_cast<long long>(i);
            if (at < static_cast<long long>(c.prefix.size())) {
                out[i++] = c.prefix[static_cast<size_t>(at)];
            } else if (at < static_cast<long long>(c.prefix.size()) + c.generated) {
                const long long inner = at - static_cast<long long>(c.prefix.size());
                // Limited by both the room left in the block and the generated bytes left, so a
                // generator is never asked to go past `generated`.
                const size_t run = static_cast<size_t>(
                    std::min<long long>(static_cast<long long>(length - i), c.generated - inner));
                c.generate(out + i, run, inner);
                i += run;
            } else {
                out[i] =
                    c.suffix[static_cast<size_t>(at - static_cast<long long>(c.prefix.size()) - c.generated)];
                ++i;
            }
        }
    };
    const Outcome outcome = exchange(port, head, size, whole, c.chunked);
    // Read after the answer has ended, so the peak covers the whole request, and before the kill,
    // which takes the figures away.
    const Memory after = memoryOf(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::printf(
        "%-44s body %7.1f MB, sent %7.1f MB, %6.1f s  peak RSS %7.1f MiB (idle %5.1f, after %7.1f)\n    -> "
        "%s\n",
        c.name, static_cast<double>(size) / megabyte, static_cast<double>(outcome.bodyBytesSent) / megabyte,
        outcome.seconds, after.peak, idle.peak, after.now, outcome.statusLine.c_str());
    std::fflush(stdout);
}

// The phase comes from the absolute offset, so groups stay intact across blocks that start
// anywhere. The generated length must be a multiple of 4 to be whole Base64: 200 MB less 100 is 4
// x 49999975.
void base64Pattern(char* out, size_t length, long long offset) {
    static const char pattern[] = "QUJD";  // "ABC"
    for (size_t i = 0; i < length; ++i) out[i] = pattern[(offset + static_cast<long long>(i)) % 4];
}

// A zip archive whose one deflated entry inflates to `inflated` zero bytes; its recorded CRC is
// wrong, so that a reader without a limit inflates it all and then declines it.
std::string zipBomb(long long inflated) {
    z_stream stream{};
    // Negative window bits give a raw deflate stream without the zlib header and trailer, which is
    // the form a zip entry holds.
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0');
    std::string data;
    char out[65536];
    // The same 1 MiB of zeros is fed again and again, so the inflated content is never in memory.
    // Input goes in whole blocks, so `inflated` has to be a multiple of 1 MiB to match the size
    // recorded in the headers; 1 GiB takes 1024 blocks.
    for (long long done = 0; done < inflated || stream.avail_in > 0;) {
        if (stream.avail_in == 0) {
            stream.next_in = reinterpret_cast<Bytef*>(&zeros[0]);
            stream.avail_in = static_cast<uInt>(zeros.size());
            done += static_cast<long long>(zeros.size());
        }
        // A completely filled output buffer may mean that more is pending, so deflate is called
        // until it leaves room.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out);
            stream.avail_out = sizeof out;
            deflate(&stream, Z_NO_FLUSH);
            data.append(out, sizeof out - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    int rc;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(out);
        stream.avail_out = sizeof out;
        rc = deflate(&stream, Z_FINISH);
        data.append(out, sizeof out - stream.avail_out);
    } while (rc != Z_STREAM_END);
    deflateEnd(&stream);

    // Appends the lowest `bytes` bytes of the value, least significant first, as zip requires:
    // 0x04034b50 becomes 50 4b 03 04.
    const auto put = [](std::string& s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
    };
    const std::string name = "bomb.xml";
    std::string zip;
    // The local and the central header share most fields in the same order, so one lambda writes
    // both; the central one has an extra version field in front and more fields before the name.
    const auto header = [&](bool central) {
        put(zip, central ? 0x02014b50 : 0x04034b50, 4);
        if (central) put(zip, 20, 2);
        put(zip, 20, 2);
        put(zip, 0, 2);           // flags
        put(zip, 8, 2);           // deflate
        put(zip, 0, 4);           // time, date
        put(zip, 0x12345678, 4);  // a CRC that the content does not have
        put(zip, static_cast<uint32_t>(data.size()), 4);
        put(zip, static_cast<uint32_t>(inflated), 4);
        put(zip, static_cast<uint32_t>(name.size()), 2);
        put(zip, 0, 2);
        if (central) {
            put(zip, 0, 2);
            put(zip, 0, 2);
            put(zip, 0, 2);
            put(zip, 0, 4);
            // Offset of the local header: 0, because the entry is the first thing in the archive.
            put(zip, 0, 4);
        }
        zip += name;
    };
    header(false);
    zip += data;
    // Taken before the central header is appended, since the end record needs both where the
    // directory starts and how long it is.
    const auto directory = static_cast<uint32_t>(zip.size());
    header(true);
    const auto directorySize = static_cast<uint32_t>(zip.size() - directory);
    put(zip, 0x06054b50, 4);
    put(zip, 0, 4);
    put(zip, 1, 2);
    put(zip, 1, 2);
    put(zip, directorySize, 4);
    put(zip, directory, 4);
    put(zip, 0, 2);
    return zip;
}

// Standard Base64 with padding: "ABC" gives QUJD, "AB" gives QUI= and "A" gives QQ==.
std::string base64(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
        // sign over the other bytes of the group.
        const uint32_t g = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[g >> s & 63];
    }
    if (i < bytes.size()) {
        uint32_t g = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) g |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[g >> 18 & 63];
        out += alphabet[g >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[g >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    // Only the presence of the variable is tested. The forked services inherit it with the rest of
    // the environment.
    const bool card = std::getenv("SOFTHSM2_CONF") != nullptr;
    const std::string signedInfoTarget =
        card ? "/signature/signedinfo" : "/signature/signedinfo?hsmtype=none";
    const long long twoHundred = 200 * megabyte;
    const long long gigabyte = 1000 * megabyte;
    const std::string signedInfoPrefix =
        R"({"certificate":{"keyId":"AQ=="},"pin":"1234","base64":true,"signedInfo":")";

    std::printf("service peak resident memory per request (%s)\n",
                card ? "SoftHSM token signs the SignedInfo" : "no token: the request fails after decoding");
    run({"200 MB SignedInfo body (Base64)", signedInfoTarget, signedInfoPrefix, twoHundred - 100,
         base64Pattern, "\"}", false, true});
    // Without a token the first case already uses this target, so it would only be repeated.
    if (card)
        run({"200 MB SignedInfo, unknown card type", "/signature/signedinfo?hsmtype=none", signedInfoPrefix,
             twoHundred - 100, base64Pattern, "\"}", false, true});
    run({"1 GB body, Content-Length", signedInfoTarget, signedInfoPrefix, gigabyte, base64Pattern, "\"}",
         false, true});
    // The same body as before, but the server gets no length in advance and can only notice the
    // size while reading.
    run({"1 GB body, chunked", signedInfoTarget, signedInfoPrefix, gigabyte, base64Pattern, "\"}", true,
         false});

    // Structured bodies: whatever the shape, the peak stays within three times the body (before the
    // bound, 40 MB of numbers in an array took the agent from 98 to 1418 MiB).
    std::printf("structured bodies, goal: peak growth at most 3 times the body\n");
    const long long structured = 40 * megabyte;
    // Whole items only, so that each body is valid JSON and reaches the bound itself.
    const auto whole = [structured](long long item) { return structured / item * item; };
    const auto pattern = [](const std::string& item) {
        // Copies the item into the returned function, which outlives the temporary string passed
        // to `pattern`.
        return [item](char* out, size_t length, long long offset) {
            for (size_t i = 0; i < length; ++i)
                out[i] = item[static_cast<size_t>((offset + static_cast<long long>(i)) %
                                                  static_cast<long long>(item.size()))];
        };
    };
    run({"40 MB array of numbers", "/signature", R"({"document":[)", whole(2), pattern("0,"), "0]}", false,
         true});
    run({"40 MB array of fractions", "/signature", R"({"document":[)", whole(7), pattern("-1.5e3,"), "0]}",
         false, true});
    run({"40 MB of members (one name, repeated)", "/signature", R"({)", whole(6), pattern("\"m\":0,"),
         R"("m":0})", false, true});
    run({"40 MB of members (distinct names)", "/signature", R"({)", whole(12),
         [](char* out, size_t length, long long offset) {
             // Members "xxxxxxx":0, of 12 bytes each, named by their position.
             for (size_t i = 0; i < length; ++i) {
                 const long long at = offset + static_cast<long long>(i);
                 const long long member = at / 12;
                 const int place = static_cast<int>(at % 12);
                 static const char frame[] = "\"0000000\":0,";
                 char c = frame[place];
                 if (place >= 1 && place <= 7) c = static_cast<char>('a' + (member >> (3 * (7 - place)) & 7));
                 out[i] = c;
             }
         },
         R"("end":0})", false, true});
    run({"40 MB array of small objects", "/signature", R"({"document":[)", whole(9), pattern("{\"k\":[]},"),
         "0]}", false, true});
    // Brackets are opened and never closed, so a parser meets nothing but growing depth. Items of
    // one byte need no rounding.
    run({"40 MB of nesting", "/signature", R"({"document":)", structured, pattern("["), "}", false, true});
    run({"40 MB array of 5000-byte strings", "/signature", R"({"document":[)", whole(5003),
         [](char* out, size_t length, long long offset) {
             for (size_t i = 0; i < length; ++i) {
                 const long long at = (offset + static_cast<long long>(i)) % 5003;
                 // One item is a quote at 0, 5000 letters at 1 to 5000, a quote at 5001 and a
                 // comma at 5002, which makes the 5003 given to `whole`.
                 out[i] = at == 0 ? '"' : at == 5001 ? '"' : at == 5002 ? ',' : 'x';
             }
         },
         "0]}", false, true});

    const std::string bomb = base64(zipBomb(1LL << 30));
    std::printf("zip bomb: %.2f MB of Base64 inflating to 1 GiB\n",
                static_cast<double>(bomb.size()) / megabyte);
    run({"zip bomb to /signature/validate", "/signature/validate",
         R"({"zip":true,"base64":true,"document":")", static_cast<long long>(bomb.size()),
         [&bomb](char* out, size_t length, long long offset) {
             // Needs no bound of its own: `generated` is the size of the string, and `run` never
             // asks for more than is left of it.
             std::memcpy(out, bomb.data() + offset, length);
         },
         "\"}", false, true});
    return 0;
}
