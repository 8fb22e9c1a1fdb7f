// A page's origin as the card holder reads it: the site's registrable domain whole, whatever the page
// puts before it.

#include "ui/OriginText.h"

#include <gtest/gtest.h>

#include <string>

namespace DigitalSignature::Gui {
namespace {

const std::string ellipsis = "\xE2\x80\xA6";

struct Case {
    const char* name;
    std::string origin;
    OriginText::Kind kind;
    // hostStart is what comes before the registrable domain, its last dot included, so hostStart
    // and domain together read as the host again unless it was cut. For an unreadable, hidden or
    // missing origin all four stay empty.
    std::string scheme, hostStart, domain, port;
    // True only for http to a host that is not this computer.
    bool plainHttp;
};

TEST(OriginText, ShowsTheRegistrableDomainWholeAndCutsTheHostFromTheLeft) {
    // 63 characters is the longest label DNS allows, so the host built from three of these is long
    // but still well formed.
    const std::string label(63, 'a');
    const std::string longHost =
        "www.turkiye.gov.tr.e-imza-dogrulama." + label + "." + label + "." + label + ".attacker.example";
    // The host without its last 16 characters, so it ends in the dot before the registrable
    // domain.
    const std::string longStart =
        longHost.substr(0, longHost.size() - std::string("attacker.example").size());
    // What the limit leaves for the start of the host once the domain's 16 characters are taken
    // off. The ellipsis comes on top of the limit. The sizes are unsigned, so the limit has to lie
    // between 16 and the length of longHost, or a subtraction wraps round.
    const std::size_t room = shownHostLimit - std::string("attacker.example").size();
    const Case cases[] = {
        {"a look-alike prefix loses to the real site", "https://" + longHost, OriginText::Kind::address,
         "https://", ellipsis + longStart.substr(longStart.size() - room), "attacker.example", "", false},
        {"a multi-label public suffix", "https://www.turkiye.gov.tr", OriginText::Kind::address, "https://",
         "www.", "turkiye.gov.tr", "", false},
        {"the site is the registrable domain itself", "https://e-imza.gov.tr", OriginText::Kind::address,
         "https://", "", "e-imza.gov.tr", "", false},
        {"a port that is not the default", "https://ebys.ornek.gov.tr:8443", OriginText::Kind::address,
         "https://", "ebys.", "ornek.gov.tr", ":8443", false},
        {"the default port is not shown", "https://ornek.com.tr:443", OriginText::Kind::address, "https://",
         "", "ornek.com.tr", "", false},
        {"plain http on the network is warned of", "http://intranet.ornek.com.tr", OriginText::Kind::address,
         "http://", "intranet.", "ornek.com.tr", "", true},
        {"plain http on this computer is not", "http://127.0.0.2:8080", OriginText::Kind::address, "http://",
         "", "127.0.0.2", ":8080", false},
        {"localhost", "http://localhost:3000", OriginText::Kind::address, "http://", "", "localhost", ":3000",
         false},
        {"an IPv6 address", "https://[2001:db8::1]", OriginText::Kind::address, "https://", "",
         "[2001:db8::1]", "", false},
        {"punycode stays as the browser sent it", "https://xn--trkiye-3ya.example", OriginText::Kind::address,
         "https://", "", "xn--trkiye-3ya.example", "", false},
        {"a sandboxed frame or a local file", "null", OriginText::Kind::hidden, "", "", "", "", false},
        {"no Origin header", "", OriginText::Kind::none, "", "", "", "", false},
        {"line breaks are no origin", "https://a.example\nBoyut: 1 bayt", OriginText::Kind::unreadable, "",
         "", "", "", false},
        {"a path is no origin", "https://a.example/giris", OriginText::Kind::unreadable, "", "", "", "",
         false},
        {"upper case is not what a browser sends", "https://A.EXAMPLE", OriginText::Kind::unreadable, "", "",
         "", "", false},
        {"a port that is no number", "https://a.example:44x", OriginText::Kind::unreadable, "", "", "", "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OriginText text = describeOrigin(c.origin);
        // All checks in this loop are non-fatal, so one bad origin shows each field that differs.
        EXPECT_EQ(text.kind, c.kind);
        EXPECT_EQ(text.scheme, c.scheme);
        EXPECT_EQ(text.hostStart, c.hostStart);
        EXPECT_EQ(text.registrableDomain, c.domain);
        EXPECT_EQ(text.port, c.port);
        EXPECT_EQ(text.plainHttp, c.plainHttp);
        // The whole origin, for the log and the list, is display text as well.
        EXPECT_EQ(text.whole.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace DigitalSignature::Gui
