#pragma once

#include <string>

namespace DigitalSignature::Gui {

// A page's Origin header as the card holder is shown it: read from the end, where the site's own name
// is. Every part is display text already (bounded, one line, nothing hidden).
struct OriginText {
    enum class Kind {
        none,        // no Origin header: a program on this computer
        hidden,      // "null": a sandboxed frame or a local file
        address,     // scheme://host[:port]
        unreadable,  // anything else; shown whole, as data
    };
    Kind kind = Kind::none;
    // "https://"
    std::string scheme;
    // The labels before the registrable domain with their final dot, cut from the left ("…") when long.
    std::string hostStart;
    // The part of the host that names the site ("attacker.example", "turkiye.gov.tr"); the whole host
    // for an IP address, a single label or a public suffix itself.
    std::string registrableDomain;
    // ":8443"; empty for the scheme's default port.
    std::string port;
    // Plain http to a host that is not this computer: anyone on the way may have written the page.
    bool plainHttp = false;
    // The whole origin on one bounded line, for the activity log and the "Siteler" list.
    std::string whole;
};

OriginText describeOrigin(const std::string& origin);

// The longest host part shown; the registrable domain is always shown whole (within the text bound).
constexpr std::size_t shownHostLimit = 48;

}  // namespace DigitalSignature::Gui
