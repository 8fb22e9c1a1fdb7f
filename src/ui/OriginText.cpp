/*
 * Splits an origin string into the parts shown to the card holder. describeOrigin peels off the
 * scheme, then the port, checks what is left as a host name, and asks the public suffix list which
 * end of the host names the site. A step that fails returns early with the kind set so far, and
 * the bounded whole text is filled in before any of them.
 */
#include "ui/OriginText.h"

#include "common/DisplayText.h"

#include <libpsl.h>

#include <algorithm>
#include <cctype>

namespace DigitalSignature::Gui {

namespace {

constexpr std::size_t wholeLimit = 120;
constexpr std::size_t domainLimit = 80;

const psl_ctx_t* suffixList() {
#ifdef _WIN32
    // Built in: Windows has no shared copy of the list.
    return psl_builtin();
#else
    // Debian's publicsuffix package keeps the list current; the copy built into libpsl otherwise.
    static const psl_ctx_t* const list = [] {
        // Loaded once, on first use, and kept for the life of the program.
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return list;
#endif
}

bool isAsciiLetterOrDigit(char c) {
    // Upper-case letters are refused here, and with them a scheme or host name that contains one.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A host a browser sends: lower-case ASCII labels (punycode stays as it is: a decoded name with
// look-alike letters could imitate another domain), or a bracketed IPv6 address.
bool isHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.front() == '[') {
        // For a bracketed address only the characters are checked, not its grammar; the size test
        // refuses "[]".
        return host.size() > 2 && host.back() == ']' &&
               std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
                   return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
               });
    }
    std::size_t labelLength = 0;
    for (char c : host) {
        if (c == '.') {
            if (labelLength == 0) return false;
            labelLength = 0;
        } else if (isAsciiLetterOrDigit(c) || c == '-' || c == '_') {
            if (++labelLength > 63) return false;
        } else {
            return false;
        }
    }
    // A final dot leaves the last label empty, so "example.com." is refused, as "a..b" is above.
    return labelLength > 0;
}

bool isIpv4(const std::string& host) {
    return !host.empty() &&
           std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool isThisComputer(const std::string& host) {
    return host == "localhost" ||
           (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) ||
           host.rfind("127.", 0) == 0 || host == "[::1]";
}

std::string defaultPort(const std::string& scheme) {
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "http" || scheme == "ws") return "80";
    // Other schemes have no default, so a port given with them is always shown.
    return {};
}

}  // namespace

OriginText describeOrigin(const std::string& origin) {
    OriginText text;
    text.whole = displayText(origin, wholeLimit);
    if (origin.empty()) return text;
    if (origin == "null") {
        text.kind = OriginText::Kind::hidden;
        return text;
    }
    // Assumed until every check below has passed, so each early return reports the origin as
    // unreadable.
    text.kind = OriginText::Kind::unreadable;
    const std::size_t separator = origin.find("://");
    if (separator == std::string::npos || separator == 0) return text;
    const std::string scheme = origin.substr(0, separator);
    if (!std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return isAsciiLetterOrDigit(c) || c == '+' || c == '-' || c == '.'; }))
        return text;
    std::string host = origin.substr(separator + 3);
    std::string port;
    const std::size_t colon = host.rfind(':');
    // A colon with a "]" after it belongs to an IPv6 address: "[::1]" has no port, while
    // "[::1]:8443" gives "8443".
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        port = host.substr(colon + 1);
        host.resize(colon);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return text;
    }
    // This also refuses an origin with a path or a user name, since "/" and "@" are not host
    // characters.
    if (!isHostName(host)) return text;

    text.kind = OriginText::Kind::address;
    text.scheme = scheme + "://";
    if (!port.empty() && port != defaultPort(scheme)) text.port = ":" + port;
    text.plainHttp = scheme == "http" && !isThisComputer(host);

    const char* registrable = nullptr;
    // Addresses are kept from the suffix list, which would split them at their dots like names.
    // The result is null for a host that is itself a public suffix.
    if (host.front() != '[' && !isIpv4(host))
        registrable = psl_registrable_domain(suffixList(), host.c_str());
    const std::string domain = registrable != nullptr ? registrable : host;
    text.registrableDomain = displayText(domain, domainLimit);
    // The domain is the end of the host, so this leaves the labels before it: "a.b.example.com"
    // gives "a.b.". The uncut domain is measured, not the display text.
    std::string start = host.substr(0, host.size() - domain.size());
    // Cut from the left: the labels next to the site's name are the ones that can mislead least.
    const std::size_t room = shownHostLimit > domain.size() ? shownHostLimit - domain.size() : 0;
    // With an 11-character domain, 37 characters of room remain, so a start of 50 keeps its last
    // 37 behind the ellipsis.
    if (start.size() > room) start = "\xE2\x80\xA6" + start.substr(start.size() - room);
    text.hostStart = start;
    return text;
}

}  // namespace DigitalSignature::Gui
