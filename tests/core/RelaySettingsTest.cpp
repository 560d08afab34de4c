#include "core/DefaultSignal.hpp"
#include "core/UserCharacters.hpp"
#include "core/RelayProfile.hpp"
#include "core/RemoteSettings.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quendrift {
namespace {

using testing::TempDir;

const std::string key64 = std::string(64, 'a');
const std::string digits64 = std::string(64, '7');

RelayProfile profile(std::string endpoint, std::string key = key64, std::string pin = "", bool relayOnly = false) {
    return RelayProfile{std::move(endpoint), std::move(key), std::move(pin), relayOnly};
}

struct ProfileCase {
    std::string name;
    RelayProfile profile;
    bool valid;
    friend void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }
};

class RelayProfileValidity : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(RelayProfileValidity, FollowsTheEndpointKeyAndPinRules) {
    EXPECT_EQ(GetParam().profile.isValid(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    RelayProfile, RelayProfileValidity,
    ::testing::Values(
        ProfileCase{"plainHost", profile("https://signal.example"), true},
        ProfileCase{"rootPath", profile("https://signal.example/"), true},
        ProfileCase{"port65535", profile("https://signal.example:65535"), true},
        ProfileCase{"ipv6Literal", profile("https://[::1]:8443"), true},
        ProfileCase{"otherPath", profile("https://signal.example/api"), false},
        ProfileCase{"query", profile("https://signal.example/?a=1"), false},
        ProfileCase{"emptyQuery", profile("https://signal.example?"), false},
        ProfileCase{"fragment", profile("https://signal.example#x"), false},
        ProfileCase{"emptyFragment", profile("https://signal.example/#"), false},
        ProfileCase{"user", profile("https://me@signal.example"), false},
        ProfileCase{"emptyUser", profile("https://@signal.example"), false},
        ProfileCase{"password", profile("https://me:pw@signal.example"), false},
        ProfileCase{"port0", profile("https://signal.example:0"), false},
        ProfileCase{"port65536", profile("https://signal.example:65536"), false},
        ProfileCase{"portNotDigits", profile("https://signal.example:ab"), false},
        ProfileCase{"noHost", profile("https:///"), false},
        ProfileCase{"noScheme", profile("signal.example"), false},
        ProfileCase{"http", profile("http://signal.example"), false},
        ProfileCase{"space", profile("https://signal example"), false},
        ProfileCase{"decimalKey", profile("https://s.example", digits64), true},
        ProfileCase{"upperCaseKey", profile("https://s.example", "A" + std::string(63, 'a')), false},
        ProfileCase{"key63", profile("https://s.example", std::string(63, 'a')), false},
        ProfileCase{"key65", profile("https://s.example", std::string(65, 'a')), false},
        ProfileCase{"goodPin", profile("https://s.example", key64, digits64), true},
        ProfileCase{"pin32", profile("https://s.example", key64, std::string(32, 'a')), false},
        ProfileCase{"pinWithTrailingSpace", profile("https://s.example", key64, digits64 + " "), false},
        ProfileCase{"relayOnlyCanBeValid", profile("https://s.example", key64, "", true), true}),
    [](const auto& info) { return info.param.name; });

// What a log line or the terminal may show of an endpoint: never a user name or password in it.
TEST(RelayProfile, AnEndpointIsShownWithoutItsUserNameOrPassword) {
    const struct {
        const char* in;
        const char* shown;
    } cases[] = {
        {"https://signal.example.net", "https://signal.example.net"},
        {"https://me:secret@signal.example.net", "https://***@signal.example.net"},
        {"https://secret@signal.example.net:8443/", "https://***@signal.example.net:8443/"},
        {"https://me:se@cret@signal.example.net", "https://***@signal.example.net"},
        {"https://me:sec/ret@signal.example.net", "https://***@signal.example.net"},
        {"me:secret@signal.example.net", "***@signal.example.net"},
    };
    for (const auto& c : cases) EXPECT_EQ(RelayProfile::shownEndpoint(c.in), c.shown) << c.in;
}

TEST(RelayProfile, JsonHasTheFourMembersAndDirectProfileClearsRelayOnly) {
    auto p = profile("https://s.example", key64, digits64, true);
    Json json = p.json();
    EXPECT_EQ(json, (Json{{"endpoint", "https://s.example"}, {"accessKey", key64}, {"certificatePin", digits64},
                          {"relayOnly", true}}));
    EXPECT_FALSE(p.directProfile().relayOnly);
    EXPECT_EQ(p.directProfile().accessKey, key64);
}

TEST(RemoteSettings, RoundTripsThroughItsCompactForm) {
    RemoteSettings settings{false, profile("https://s.example", key64, digits64), true, std::nullopt};
    std::string text = settings.encode();
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(RemoteSettings::decode(asBytes(text)), settings);
    EXPECT_EQ(RemoteSettings().encode(), "{\"vpnEnabled\":false}");
}

struct FileCase {
    std::string name;
    std::string content;
    std::optional<RemoteSettings> expected;  // nullopt: the file is refused
    friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

class RemoteSettingsFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(RemoteSettingsFile, LoadsOrIsKeptAside) {
    TempDir temp;
    LocalFiles files(temp / "Quendrift");
    files.write(GetParam().content, files.file(RemoteSettings::fileName));
    auto loaded = loadRemoteSettings(files, 1234.9);
    if (GetParam().expected) {
        EXPECT_EQ(loaded.settings, *GetParam().expected);
        EXPECT_FALSE(loaded.problem);
        EXPECT_TRUE(std::filesystem::exists(files.file(RemoteSettings::fileName)));
    } else {
        EXPECT_EQ(loaded.settings, RemoteSettings());
        EXPECT_TRUE(loaded.problem);
        ASSERT_TRUE(loaded.keptAside);
        EXPECT_EQ(loaded.keptAside->filename(), "remote.json.damaged-1234");
        EXPECT_EQ(toString(LocalFiles::read(*loaded.keptAside)), GetParam().content);
        EXPECT_FALSE(std::filesystem::exists(files.file(RemoteSettings::fileName)));
    }
}

const std::string relayJson =
    R"("relay":{"endpoint":"https://s.example","accessKey":")" + key64 + R"(","certificatePin":"","relayOnly":true})";

INSTANTIATE_TEST_SUITE_P(
    RemoteSettings, RemoteSettingsFile,
    ::testing::Values(
        FileCase{"vpnTrueIsReadAsFalse", R"({"vpnEnabled":true})", RemoteSettings()},
        FileCase{"relayOnlyIsCleared", "{\"vpnEnabled\":false," + relayJson + "}",
                 RemoteSettings{false, profile("https://s.example"), std::nullopt, std::nullopt}},
        FileCase{"nullsAreAbsent", R"({"vpnEnabled":false,"relay":null,"automaticRelay":null})", RemoteSettings()},
        FileCase{"flagsAndUnknownMembers", R"({"vpnEnabled":false,"automaticRelayOff":true,"future":1})",
                 RemoteSettings{false, std::nullopt, std::nullopt, true}},
        FileCase{"invalidProfileIsKeptUnvalidated",
                 R"({"vpnEnabled":false,"relay":{"endpoint":"ftp://x","accessKey":"k","certificatePin":"","relayOnly":false}})",
                 RemoteSettings{false, profile("ftp://x", "k"), std::nullopt, std::nullopt}},
        FileCase{"noVpnEnabled", R"({"automaticRelay":true})", std::nullopt},
        FileCase{"relayWithoutRelayOnly",
                 R"({"vpnEnabled":false,"relay":{"endpoint":"https://s.example","accessKey":"k","certificatePin":""}})",
                 std::nullopt},
        FileCase{"flagOfWrongType", R"({"vpnEnabled":false,"automaticRelay":1})", std::nullopt},
        FileCase{"notJson", "{vpnEnabled", std::nullopt},
        FileCase{"notAnObject", "[]", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(RemoteSettings, AMissingFileGivesFreshSettingsQuietly) {
    TempDir temp;
    auto loaded = loadRemoteSettings(LocalFiles(temp / "Quendrift"), 0);
    EXPECT_EQ(loaded.settings, RemoteSettings());
    EXPECT_FALSE(loaded.problem);
    EXPECT_FALSE(loaded.keptAside);
}

class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~EnvironmentVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DefaultSignal, EndpointIsTrimmedAndAnEmptyVariableMeansNoServer) {
    // Every Unicode white space goes, not only the usual few: pasted text brings em spaces, thin spaces,
    // the narrow no-break space and the ogham space mark.
    const struct {
        const char* name;
        const char* value;
    } padded[] = {
        {"ascii", " \n https://signal.example\t\r\n"},
        {"no-break and ideographic", "\xC2\xA0\xE3\x80\x80https://signal.example\xE3\x80\x80"},
        {"em and thin", "\xE2\x80\x83https://signal.example\xE2\x80\x89"},
        {"narrow no-break", "\xE2\x80\xAFhttps://signal.example\xE2\x80\xAF"},
        {"ogham and medium mathematical", "\xE1\x9A\x80https://signal.example\xE2\x81\x9F"},
    };
    for (const auto& c : padded) {
        EnvironmentVariable v("QUENDRIFT_DEFAULT_SIGNAL", c.value);
        EXPECT_EQ(DefaultSignal::endpoint(), "https://signal.example") << c.name;
    }
    {
        EnvironmentVariable v("QUENDRIFT_DEFAULT_SIGNAL", " \n ");
        EXPECT_EQ(DefaultSignal::endpoint(), std::nullopt) << "the bundled endpoint is not consulted";
    }
    {
        EnvironmentVariable v("QUENDRIFT_DEFAULT_SIGNAL", nullptr);
        std::string bundled = userCharacters::trimmingWhitespace(DefaultSignal::bundledEndpoint());
        EXPECT_EQ(DefaultSignal::endpoint().value_or(""), bundled);
    }
}

TEST(DefaultSignal, PinIsTakenVerbatim) {
    {
        EnvironmentVariable v("QUENDRIFT_DEFAULT_SIGNAL_PIN", (digits64 + " ").c_str());
        EXPECT_EQ(DefaultSignal::pin(), digits64 + " ");
        EXPECT_FALSE(profile("https://s.example", key64, DefaultSignal::pin()).isValid());
    }
    EnvironmentVariable unset("QUENDRIFT_DEFAULT_SIGNAL_PIN", nullptr);
    EXPECT_EQ(DefaultSignal::pin(), "");
}

}  // namespace
}  // namespace quendrift
