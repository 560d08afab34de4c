#include "platform/NalUnits.hpp"

#include <cstring>

namespace quendrift::platform::nal {

std::vector<ByteView> splitAnnexB(ByteView stream) {
    std::vector<ByteView> units;
    const std::size_t n = stream.size();
    std::size_t start = SIZE_MAX;  // first byte of the unit being read
    std::size_t i = 0;
    auto finish = [&](std::size_t end) {
        if (start == SIZE_MAX) return;
        while (end > start && stream[end - 1] == 0) --end;
        if (end > start) units.push_back(stream.subspan(start, end - start));
    };
    // Jumps from zero byte to zero byte (memchr scans many bytes at a time): coded data holds few of
    // them, so a frame of tens of kilobytes is split in a few microseconds.
    while (i + 2 < n) {
        const void* zero = std::memchr(stream.data() + i, 0, n - 2 - i);
        if (!zero) break;
        i = std::size_t(static_cast<const std::uint8_t*>(zero) - stream.data());
        if (stream[i + 1] == 0 && stream[i + 2] == 1) {
            finish(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    finish(n);
    return units;
}

int unitType(VideoCodec codec, ByteView unit) {
    if (unit.empty()) return -1;
    return codec == VideoCodec::hevc ? (unit[0] >> 1) & 0x3f : unit[0] & 0x1f;
}

bool isParameterSet(VideoCodec codec, ByteView unit) {
    int type = unitType(codec, unit);
    return codec == VideoCodec::hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

bool isRandomAccessPoint(VideoCodec codec, ByteView unit) {
    int type = unitType(codec, unit);
    return codec == VideoCodec::hevc ? (type >= 16 && type <= 21) : type == 5;
}

}  // namespace quendrift::platform::nal
