/*
 * Drives PeerChannels with data channels that belong to no engine, and checks which ones it holds,
 * which it closes and which buffers it accepts as control messages. An offered channel goes
 * through take, which answers control, appAudio or refused; from then on isControl and isAppAudio
 * recognise it by pointer. Whether a held channel can be used is a separate question that depends
 * on its state, and release hands both back and leaves nothing held. Reading has two parts: fits
 * judges a buffer for one kind of peer, while the static read parses the JSON and checks its
 * shape.
 */
#include "platform/sim/InProcessEngine.hpp"
#include "transport/limits.hpp"
#include "webrtc/PeerChannels.hpp"
#include "webrtc/RTCAppAudioWire.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using namespace platform::webrtc;
using Kind = PeerChannels::Kind;
using Taken = PeerChannels::Taken;

// The weak engine pointer is empty, so no engine drives the channel: its state changes when a test
// calls setState or the code under test closes it.
std::shared_ptr<sim::InProcessDataChannel> channel(const std::string& label, DataChannelInit init = {}) {
    return std::make_shared<sim::InProcessDataChannel>(std::weak_ptr<sim::InProcessEngine>(), label, init);
}

// Leaves maxRetransmits and negotiated at their defaults. The variants in the first test each
// change one field of this, so a refusal there can be traced to that field.
DataChannelInit appAudioOptions() {
    DataChannelInit init;
    init.ordered = false;
    init.maxPacketLifeTime = RTCAppAudioWire::lifeTimeMilliseconds;
    return init;
}

// A channel is taken by its label and, for sound, by the options of the sound wire; any other is closed.
TEST(PeerChannelsTest, ChannelsAreTakenByLabelAndOptionsOnly) {
    DataChannelInit ordered = appAudioOptions();
    ordered.ordered = true;
    DataChannelInit retransmits = appAudioOptions();
    retransmits.maxRetransmits = 3;
    DataChannelInit unlimited = appAudioOptions();
    unlimited.maxRetransmits = 65535;  // how an engine may report no limit
    DataChannelInit prearranged = appAudioOptions();
    prearranged.negotiated = true;
    const struct {
        const char* name;
        Kind kind;
        std::string label;
        DataChannelInit init;
        bool appAudioAllowed;
        Taken taken;
    } cases[] = {
        {"a phone's control channel", Kind::phone, "quendrift-control", {}, true, Taken::control},
        {"a guest's control channel", Kind::browserGuest, "quendrift-guest", {}, false, Taken::control},
        {"a probe's control channel", Kind::directProbe, "quendrift-readiness", {}, false, Taken::control},
        {"a guest's label on a phone's peer", Kind::phone, "quendrift-guest", {}, true, Taken::refused},
        {"a phone's label on a probe's peer", Kind::directProbe, "quendrift-control", {}, false, Taken::refused},
        {"app audio as declared", Kind::phone, RTCAppAudioWire::label, appAudioOptions(), true, Taken::appAudio},
        {"app audio without a reported limit", Kind::phone, RTCAppAudioWire::label, unlimited, true, Taken::appAudio},
        {"app audio the offer did not ask for", Kind::phone, RTCAppAudioWire::label, appAudioOptions(), false,
         Taken::refused},
        {"ordered app audio", Kind::phone, RTCAppAudioWire::label, ordered, true, Taken::refused},
        {"app audio with a retransmission limit", Kind::phone, RTCAppAudioWire::label, retransmits, true, Taken::refused},
        {"prearranged app audio", Kind::phone, RTCAppAudioWire::label, prearranged, true, Taken::refused},
    };
    // A new PeerChannels per case keeps a channel taken earlier from filling the place the next
    // one needs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerChannels channels(c.kind);
        auto offered = channel(c.label, c.init);
        EXPECT_EQ(channels.take(offered, c.appAudioAllowed), c.taken);
        // The comparison runs both ways: a refused channel must be closed by take itself, and an
        // accepted one must not be.
        EXPECT_EQ(offered->readyState() == DataChannelState::closed, c.taken == Taken::refused);
        EXPECT_EQ(channels.isControl(offered.get()), c.taken == Taken::control);
        EXPECT_EQ(channels.isAppAudio(offered.get()), c.taken == Taken::appAudio);
    }
}

// One control and one app-audio channel per peer: a second of either is closed, the first stays.
TEST(PeerChannelsTest, ASecondChannelOfAKindIsRefused) {
    PeerChannels channels(Kind::phone);
    auto control = channel("quendrift-control"), secondControl = channel("quendrift-control");
    auto audio = channel(RTCAppAudioWire::label, appAudioOptions());
    auto secondAudio = channel(RTCAppAudioWire::label, appAudioOptions());
    EXPECT_EQ(channels.take(control, true), Taken::control);
    EXPECT_EQ(channels.take(audio, true), Taken::appAudio);
    // Label and options are right here; the refusal comes only from the place being filled
    // already.
    EXPECT_EQ(channels.take(secondControl, true), Taken::refused);
    EXPECT_EQ(channels.take(secondAudio, true), Taken::refused);
    EXPECT_EQ(secondControl->readyState(), DataChannelState::closed);
    EXPECT_EQ(secondAudio->readyState(), DataChannelState::closed);
    EXPECT_TRUE(channels.isControl(control.get()));
    EXPECT_TRUE(channels.isAppAudio(audio.get()));

    // Holding a channel is not enough: sending fails and the audio channel does not count as idle
    // until its state is open.
    EXPECT_FALSE(channels.sendControl(Json{{"type", "ready"}})) << "not open yet";
    EXPECT_FALSE(channels.appAudioIdle());
    control->setState(DataChannelState::open);
    audio->setState(DataChannelState::open);
    EXPECT_TRUE(channels.controlOpen());
    EXPECT_TRUE(channels.appAudioIdle());
    auto released = channels.release();
    EXPECT_EQ(released.control, control);
    EXPECT_EQ(released.appAudio, audio);
    EXPECT_FALSE(channels.controlOpen()) << "nothing is held after the release";
}

// A control message is text (the limit of each kind is proven through the whole peer) holding a JSON
// object no deeper than the LAN road allows.
TEST(PeerChannelsTest, OnlyTextHoldingAShallowObjectIsAControlMessage) {
    auto text = [](const std::string& value) { return DataBuffer{Bytes(value.begin(), value.end()), false}; };
    const PeerChannels phone(Kind::phone);
    auto binary = text(R"({"type":"ping"})");
    binary.binary = true;
    // The bytes are the same as in the accepted buffer below, so the binary flag alone decides.
    EXPECT_FALSE(phone.fits(binary));
    EXPECT_TRUE(phone.fits(text(R"({"type":"ping"})")));

    // The outer object is the first level, so levels - 1 arrays go inside it: 3 gives
    // {"type":"ping","x":[[]]}. Below 2 there would be no value after "x" and the text would not
    // be JSON at all.
    auto nested = [&](int levels) {
        return text(R"({"type":"ping","x":)" + std::string(std::size_t(levels - 1), '[') +
                    std::string(std::size_t(levels - 1), ']') + "}");
    };
    EXPECT_EQ(PeerChannels::read(text(R"({"type":"ping"})")), (Json{{"type", "ping"}}));
    // Valid JSON is not enough; the top level must be an object.
    EXPECT_FALSE(PeerChannels::read(text("[1,2]")));
    EXPECT_FALSE(PeerChannels::read(text("not json")));
    EXPECT_TRUE(PeerChannels::read(nested(lanLimits::maxControlNesting)));
    EXPECT_FALSE(PeerChannels::read(nested(lanLimits::maxControlNesting + 1)));
}

}  // namespace
}  // namespace quendrift
