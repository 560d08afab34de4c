/*
 * Pins the stored form of the registered-device list: what encodeList writes, what decodeList
 * accepts, and which error it throws for input it refuses. The round trip goes through LocalFiles
 * in a temporary directory, while the two parameterized suites hand JSON straight to the decoder,
 * often built by device() around one minimal record. Text that encodeList wrote must come back
 * identical after loading and encoding again. The closing tests leave the format and check the
 * decision to share the primary display and the audio labels.
 */
#include "core/LocalFiles.hpp"
#include "core/RegisteredDevice.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

const std::string digest(64, 'c');
const std::string deviceID = "0F8E7D6C-5B4A-4938-8271-605F4E3D2C1B";

// Together with windowDevice() this covers the optional members: a display source with a
// follower's payload and system audio here, a window source with application audio there.
RegisteredDevice displayDevice() {
    ApprovedSource source;
    source.displayUUID = "11111111-2222-3333-4444-555555555555";
    source.displayMirroring = DisplayMirroring::follower("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    source.label = "내장 디스플레이";
    return RegisteredDevice(deviceID, "진의 iPhone", digest, source, false, DeviceAudioApproval::system());
}

RegisteredDevice windowDevice() {
    ApprovedSource source;
    // The largest UInt32. The refused case hugeWindow uses the next number, 4294967296, so the two
    // fix the upper limit.
    source.windowID = 4294967295u;
    // The lowest Int32, written as a subtraction because 2147483648 alone does not fit a 32-bit
    // int.
    source.ownerPID = -2147483647 - 1;
    // The fraction must survive the trip through text exactly, since the devices are compared for
    // equality afterwards.
    source.ownerLaunch = 796578123.456789;
    source.title = "문서 — 편집기";
    source.label = "편집기";
    RegisteredDevice device("A", "B", digest, source, true, DeviceAudioApproval::application("dev.example.Player", "플레이어"));
    // Set to true because false is the default and is left out of the text, so it would not show
    // that the member is stored.
    device.neverConnected = true;
    return device;
}

TEST(DevicesFile, KeepsEveryFieldAndReadsBackWhatItWrote) {
    // The third device has empty strings and no optional members, so empty text must load as empty
    // and not as missing.
    std::vector<RegisteredDevice> devices{displayDevice(), windowDevice(), RegisteredDevice("C", "", "")};
    std::string text = RegisteredDevice::encodeList(devices);
    // These searches cover the whole text, values included, so they hold only while no fixture
    // string contains a line break or a colon followed by a space.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(": "), std::string::npos);  // compact

    testing::TempDir temp;
    LocalFiles files(temp / "Quendrift");
    files.write(text, files.file(RegisteredDevice::fileName));
    auto bytes = LocalFiles::read(files.file(RegisteredDevice::fileName));
    auto loaded = RegisteredDevice::decodeList(bytes);
    EXPECT_EQ(loaded, devices);
    // Equal devices alone would not show that the text is stable; this also fixes the order of
    // members and the way numbers are printed.
    EXPECT_EQ(RegisteredDevice::encodeList(loaded), text);
}

TEST(DevicesFile, OptionalMembersAreWrittenOnlyWhenPresent) {
    std::string minimal = R"([{"id":"A","name":"B","tokenDigest":"C"}])";
    auto loaded = RegisteredDevice::decodeList(asBytes(minimal));
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_FALSE(loaded[0].approvedSource);
    EXPECT_FALSE(loaded[0].allowsAutomaticPrimary);
    EXPECT_FALSE(loaded[0].rememberedAudio);
    // Comparing the whole string shows that absent members are left out, not written as null, and
    // that the order is id, name, tokenDigest.
    EXPECT_EQ(RegisteredDevice::encodeList(loaded), minimal);
}

struct Accepted {
    // Also becomes the test's name through the generator at the end of the list, so it must be
    // unique and use only letters, digits and underscores.
    std::string name;
    std::string json;
    std::function<void(const std::vector<RegisteredDevice>&)> check;
    // GoogleTest finds this by argument-dependent lookup and prints the name instead of the
    // object's raw bytes.
    friend void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }
};

class DevicesFileAccepts : public ::testing::TestWithParam<Accepted> {};

// Nothing is caught here: a DecodingError escapes to GoogleTest, which reports the case as failed.
TEST_P(DevicesFileAccepts, Loads) { GetParam().check(RegisteredDevice::decodeList(asBytes(GetParam().json))); }

// Gives a list of one device with the three required members. The extra text is one or more
// members without a leading comma; an empty string gives the minimal record, which doubles as the
// expected output when something is dropped on write.
std::string device(const std::string& extra) {
    return R"([{"id":"A","name":"B","tokenDigest":"C")" + (extra.empty() ? "" : "," + extra) + "}]";
}

INSTANTIATE_TEST_SUITE_P(
    RegisteredDevice, DevicesFileAccepts,
    ::testing::Values(
        Accepted{"emptyArray", "[]", [](auto& d) { EXPECT_TRUE(d.empty()); }},
        Accepted{"nullMembersAreAbsent",
                 device(R"("approvedSource":null,"allowsAutomaticPrimary":null,"rememberedAudio":null)"),
                 [](auto& d) {
                     EXPECT_FALSE(d[0].approvedSource);
                     EXPECT_FALSE(d[0].allowsAutomaticPrimary);
                     EXPECT_FALSE(d[0].rememberedAudio);
                 }},
        Accepted{"systemPayloadAndUnknownMembersAreIgnored",
                 device(R"("rememberedAudio":{"system":{"volume":3},"speaker":true})"),
                 [](auto& d) { EXPECT_EQ(d[0].rememberedAudio, DeviceAudioApproval::system()); }},
        Accepted{"neverConnectedFalseIsTheDefaultAndNotWritten", device(R"("neverConnected":false)"),
                 [](auto& d) {
                     EXPECT_FALSE(d[0].neverConnected);
                     // An explicit false is read but not written back, so loading and saving may
                     // shorten a file without changing its meaning.
                     EXPECT_EQ(RegisteredDevice::encodeList(d), device(""));
                 }},
        Accepted{"unknownMemberIsDroppedOnWrite", device(R"("colour":"blue")"),
                 [](auto& d) { EXPECT_EQ(RegisteredDevice::encodeList(d), device("")); }},
        Accepted{"digestIsNotValidated", R"([{"id":"not a uuid","name":"","tokenDigest":"short"}])",
                 [](auto& d) { EXPECT_EQ(d[0].tokenDigest(), "short"); }},
        Accepted{"sourceMirroringReads",
                 device(R"("approvedSource":{"displayUUID":"U","displayMirroring":{"source":{}},"label":"L"})"),
                 [](auto& d) {
                     // The mirroring is read from the single key of its object; an empty payload
                     // is enough for a kind that carries no data.
                     EXPECT_EQ(d[0].approvedSource->displayMirroring, DisplayMirroring::source());
                     EXPECT_FALSE(d[0].approvedSource->needsDisplayReapproval());
                 }},
        Accepted{"displayWithoutMirroringNeedsReapproval",
                 device(R"("approvedSource":{"displayUUID":"U","label":"L"})"),
                 [](auto& d) {
                     // A display source stored without mirroring still loads, but it needs a new
                     // approval and is not shared automatically until then.
                     EXPECT_TRUE(d[0].approvedSource->needsDisplayReapproval());
                     EXPECT_FALSE(d[0].automaticallySharesPrimary());
                 }}),
    [](const auto& info) { return info.param.name; });

struct Refused {
    std::string name;
    std::string json;
    DecodingError::Kind kind;
    // Built from the top down: empty for the document itself, [0] for an element, then a dot and
    // the key for each level, as in [0].approvedSource.label.
    std::string codingPath;
    // Compared word for word, so rewording a message in the decoder means changing the rows here
    // too.
    std::string description;
    friend void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }
};

class DevicesFileRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(DevicesFileRefuses, WithItsError) {
    try {
        RegisteredDevice::decodeList(asBytes(GetParam().json));
        // Reached only if decoding returned. It records the failure and leaves the test; an
        // exception of another type passes the handler below and fails the case as well.
        FAIL() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind, GetParam().kind);
        EXPECT_EQ(error.codingPath, GetParam().codingPath);
        EXPECT_EQ(error.debugDescription, GetParam().description);
    }
}

using K = DecodingError::Kind;
// Shared by objects that must hold exactly one key to name their kind: no key and two keys give
// the same error.
const std::string oneKey = "Invalid number of keys found, expected one.";

// A wrong JSON type is a typeMismatch, but a number that does not fit the field, such as -1 for a
// UInt32, is dataCorrupted. In secondElementSpoilsAll, substr strips the brackets from device("")
// so that a good record can stand before a bad one. The bad one lacks both name and tokenDigest,
// and the error names name, so the members are checked in that order.
INSTANTIATE_TEST_SUITE_P(
    RegisteredDevice, DevicesFileRefuses,
    ::testing::Values(
        Refused{"notJson", "[{", K::dataCorrupted, "", "The given data was not valid JSON."},
        Refused{"topLevelObject", "{}", K::typeMismatch, "", "Expected to decode Array<Any> but found a dictionary instead."},
        Refused{"elementNotObject", "[5]", K::typeMismatch, "[0]", "Expected to decode a dictionary but found a number instead."},
        Refused{"missingDigest", R"([{"id":"A","name":"B"}])", K::keyNotFound, "[0].tokenDigest",
                "No value associated with key \"tokenDigest\"."},
        Refused{"nullName", R"([{"id":"A","name":null,"tokenDigest":"C"}])", K::valueNotFound, "[0].name",
                "Expected String value but found null instead."},
        Refused{"numberName", R"([{"id":"A","name":5,"tokenDigest":"C"}])", K::typeMismatch, "[0].name",
                "Expected to decode String but found a number instead."},
        Refused{"secondElementSpoilsAll", "[" + device("").substr(1, device("").size() - 2) + R"(,{"id":"A"}])",
                K::keyNotFound, "[1].name", "No value associated with key \"name\"."},
        Refused{"automaticAsNumber", device(R"("allowsAutomaticPrimary":1)"), K::typeMismatch,
                "[0].allowsAutomaticPrimary", "Expected to decode Bool but found a number instead."},
        Refused{"audioEmpty", device(R"("rememberedAudio":{})"), K::typeMismatch, "[0].rememberedAudio", oneKey},
        Refused{"audioBoth", device(R"("rememberedAudio":{"system":{},"application":{"bundleIdentifier":"a","name":"b"}})"),
                K::typeMismatch, "[0].rememberedAudio", oneKey},
        Refused{"audioNotObject", device(R"("rememberedAudio":"system")"), K::typeMismatch, "[0].rememberedAudio",
                "Expected to decode a dictionary but found a string instead."},
        Refused{"audioSystemNotObject", device(R"("rememberedAudio":{"system":true})"), K::typeMismatch,
                "[0].rememberedAudio.system", "Expected to decode a dictionary but found a boolean instead."},
        Refused{"applicationWithoutName", device(R"("rememberedAudio":{"application":{"bundleIdentifier":"a"}})"),
                K::keyNotFound, "[0].rememberedAudio.application.name", "No value associated with key \"name\"."},
        Refused{"applicationNameNumber",
                device(R"("rememberedAudio":{"application":{"bundleIdentifier":"a","name":1}})"), K::typeMismatch,
                "[0].rememberedAudio.application.name", "Expected to decode String but found a number instead."},
        Refused{"sourceWithoutLabel", device(R"("approvedSource":{"displayUUID":"U"})"), K::keyNotFound,
                "[0].approvedSource.label", "No value associated with key \"label\"."},
        Refused{"negativeWindow", device(R"("approvedSource":{"windowID":-1,"label":"L"})"), K::dataCorrupted,
                "[0].approvedSource.windowID", "Parsed JSON number <-1> does not fit in UInt32."},
        Refused{"hugeWindow", device(R"("approvedSource":{"windowID":4294967296,"label":"L"})"), K::dataCorrupted,
                "[0].approvedSource.windowID", "Parsed JSON number <4294967296> does not fit in UInt32."},
        Refused{"fractionalPid", device(R"("approvedSource":{"ownerPID":1.5,"label":"L"})"), K::dataCorrupted,
                "[0].approvedSource.ownerPID", "Parsed JSON number <1.5> does not fit in Int32."},
        Refused{"launchAsString", device(R"("approvedSource":{"ownerLaunch":"today","label":"L"})"), K::typeMismatch,
                "[0].approvedSource.ownerLaunch", "Expected to decode Double but found a string instead."},
        Refused{"mirroringEmpty", device(R"("approvedSource":{"displayMirroring":{},"label":"L"})"), K::typeMismatch,
                "[0].approvedSource.displayMirroring", oneKey},
        Refused{"mirroringTwo",
                device(R"("approvedSource":{"displayMirroring":{"independent":{},"source":{}},"label":"L"})"),
                K::typeMismatch, "[0].approvedSource.displayMirroring", oneKey},
        Refused{"followerWithoutUUID", device(R"("approvedSource":{"displayMirroring":{"follower":{}},"label":"L"})"),
                K::keyNotFound, "[0].approvedSource.displayMirroring.follower._0",
                "No value associated with key \"_0\"."}),
    [](const auto& info) { return info.param.name; });

// With no source, only an explicit yes shares. With a display source, its mirroring must be known
// and not a follower, and the user must not have said no. A window source does not share even
// after a yes.
TEST(RegisteredDevice, AutomaticallySharesPrimaryOnlyWhereTheUserAllowedIt) {
    auto display = [](std::optional<DisplayMirroring> mirroring) {
        ApprovedSource source;
        source.displayUUID = "U";
        source.displayMirroring = std::move(mirroring);
        return source;
    };
    ApprovedSource window;
    window.windowID = 7;
    struct Case {
        const char* name;
        std::optional<ApprovedSource> source;
        // Three states matter: an empty choice counts as consent for an approved display
        // (sourceAndNoChoice is true) but not when there is no source (nothingAndNoChoice is
        // false).
        std::optional<bool> allows;
        bool expected;
    } cases[] = {
        {"independentButSaidNo", display(DisplayMirroring::independent()), false, false},
        {"nothingAndNoChoice", std::nullopt, std::nullopt, false},
        {"nothingAndYes", std::nullopt, true, true},
        {"nothingAndNo", std::nullopt, false, false},
        {"windowAndYes", window, true, false},
        {"sourceAndNoChoice", display(DisplayMirroring::source()), std::nullopt, true},
        {"independentAndYes", display(DisplayMirroring::independent()), true, true},
        {"followerAndYes", display(DisplayMirroring::follower("X")), true, false},
        {"noMirroringAndYes", display(std::nullopt), true, false},
    };
    for (const auto& c : cases) {
        RegisteredDevice device("A", "B", "C", c.source, c.allows);
        EXPECT_EQ(device.automaticallySharesPrimary(), c.expected) << c.name;
    }
}

TEST(DeviceAudioApproval, Labels) {
    EXPECT_EQ(DeviceAudioApproval::system().label(), "컴퓨터 전체 소리");
    EXPECT_EQ(DeviceAudioApproval::application("dev.example.Player", "플레이어").label(), "플레이어 소리");
    // Both would carry the same label, but the bundle identifier keeps them apart, so approvals
    // must not be compared by label.
    EXPECT_NE(DeviceAudioApproval::application("a", "x"), DeviceAudioApproval::application("b", "x"));
}

}  // namespace
}  // namespace quendrift
