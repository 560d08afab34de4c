#pragma once

// Reading H.264/HEVC byte streams: splitting an Annex-B stream into its NAL units and telling their
// types. Used where an encoder library hands out Annex-B and where tests look into encoded frames.

#include "platform/Bytes.hpp"
#include "platform/VideoEncoder.hpp"

#include <vector>

namespace quendrift::platform::nal {

// The NAL units of an Annex-B byte stream (start codes 00 00 01 or 00 00 00 01), without their start
// codes and trailing zero bytes. Bytes before the first start code are ignored.
std::vector<ByteView> splitAnnexB(ByteView stream);

// The NAL unit type: the low 5 bits of the first byte for H.264, bits 1 to 6 for HEVC; -1 for an empty unit.
int unitType(VideoCodec codec, ByteView unit);

// Sequence/picture parameter sets (and the HEVC video parameter set).
bool isParameterSet(VideoCodec codec, ByteView unit);

// An instantaneous decoder refresh (or, for HEVC, any intra random access point).
bool isRandomAccessPoint(VideoCodec codec, ByteView unit);

}  // namespace quendrift::platform::nal
