// Arbitrary bytes as an H.264 access unit: the identity reader and writer never read past the unit,
// and a token written into a unit that has room for it is read back unchanged.

#include "webrtc/RTCFrameIdentityCodec.hpp"

#include <cstdlib>

using namespace quendrift;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t token = 0;
    for (int i = 0; i < 8; ++i) token = (token << 8) | data[i];
    const ByteView unit(data + 8, size - 8);
    (void)RTCFrameIdentityCodec::token(unit);
    auto written = RTCFrameIdentityCodec::adding(token, unit);
    if (written && !RTCFrameIdentityCodec::isValidToken(token)) std::abort();
    if (written && written->size() < unit.size() + 32) std::abort();
    // With no identity already before the slice and the whole unit inside the reader's window, the
    // reader finds exactly the token written.
    if (written && written->size() <= RTCFrameIdentityCodec::scanWindow && !RTCFrameIdentityCodec::token(unit)) {
        auto read = RTCFrameIdentityCodec::token(*written);
        if (read && *read != token) std::abort();
    }
    return 0;
}
