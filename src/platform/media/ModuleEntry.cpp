// The entry of quendrift-media.so: the agent looks it up by name after loading the module.

#include "platform/MediaModule.hpp"
#include "platform/media/LinkedMediaKit.hpp"

extern "C" __attribute__((visibility("default"))) quendrift::platform::MediaKit* quendrift_media_kit_v2() {
    static const std::shared_ptr<quendrift::platform::MediaKit> kit = quendrift::platform::linkedMediaKit();
    return kit.get();
}
