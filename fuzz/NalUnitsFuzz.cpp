// An encoder's output, or anything claiming to be one, split into NAL units and classified for both
// codecs. Nothing may read outside the buffer, and every unit lies inside it.

#include "platform/NalUnits.hpp"

#include <cstdlib>

using namespace quendrift;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView stream(data, size);
    for (ByteView unit : platform::nal::splitAnnexB(stream)) {
        if (unit.data() < stream.data() || unit.data() + unit.size() > stream.data() + stream.size()) std::abort();
        for (auto codec : {platform::VideoCodec::h264, platform::VideoCodec::hevc}) {
            (void)platform::nal::unitType(codec, unit);
            (void)platform::nal::isParameterSet(codec, unit);
            (void)platform::nal::isRandomAccessPoint(codec, unit);
        }
    }
    return 0;
}
