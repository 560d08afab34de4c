// Text that claims to be a URL or a pairing link: the signaling address a user types or a setting
// holds, and the link a viewer reads from a QR code. A URL that parses is written again, and that text
// parses too, to the same components.

#include "core/UrlComponents.hpp"
#include "test-viewer/ViewerLink.hpp"

#include <cstdlib>
#include <string_view>

using namespace quendrift;

namespace {

bool sameComponents(const UrlComponents& a, const UrlComponents& b) {
    return a.scheme == b.scheme && a.user == b.user && a.password == b.password && a.host == b.host &&
           a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = UrlComponents::parse(text)) {
        auto again = UrlComponents::parse(url->string());
        if (!again || !sameComponents(*url, *again)) std::abort();
    }
    if (auto link = tools::ViewerLink::parse(text)) {
        if (link->fingerprint.size() != 64 || link->code.empty()) std::abort();
    }
    (void)percentEncodeQuery(text);
    return 0;
}
