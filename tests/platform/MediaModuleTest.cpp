#include "platform/MediaModule.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quendrift::platform {
namespace {

std::string failureOf(MediaModule& module) {
    try {
        module.pictureConverter();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(MediaModule, IsLookedForBesideTheAgentThenInTheInstalledLibraryFolder) {
    auto places = MediaModule::placesFor("/opt/q/bin/quendrift-agent");
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0], "/opt/q/bin/quendrift-media.so");
    EXPECT_EQ(places[1], "/opt/q/lib/quendrift/quendrift-media.so");
}

TEST(MediaModule, AMissingOrForeignModuleSaysWhyAndIsLookedForAgainOnTheNextCall) {
    testing::TempDir dir;
    const auto file = dir.path() / MediaModule::fileName;
    auto module = std::make_shared<MediaModule>(std::vector<std::filesystem::path>{file});

    EXPECT_NE(failureOf(*module).find("not installed"), std::string::npos) << failureOf(*module);
    DeferredVideoEncoderFactory encoders(module);
    EXPECT_THROW(encoders.makeEncoder({}), VideoEncoderError);
    // Sound says so as a sound server that cannot be reached does: the share goes on without it.
    DeferredAudioCapture audio(module);
    EXPECT_THROW(audio.open(AudioCapture::Target::system(), nullptr, [](const AudioSampleBuffer&) {}),
                 AudioCaptureError);

    // A file that is no shared object: the loader's own message.
    std::ofstream(file) << "not a module";
    EXPECT_NE(failureOf(*module).find(file.string()), std::string::npos) << failureOf(*module);
    EXPECT_FALSE(module->loaded());
}

}  // namespace
}  // namespace quendrift::platform
