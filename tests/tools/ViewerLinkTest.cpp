// The command-line viewer's reading of pairing links and its device file.

#include "test-viewer/DeviceFile.hpp"
#include "test-viewer/ViewerLink.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

namespace quendrift::tools {
namespace {

// Both tests use this 64-character value; the link test also shows that a three-character one is
// refused.
const std::string fingerprint(64, 'a');

TEST(ViewerLink, ReadsTheAgentsPairingLinkAndRefusesAnythingElse) {
    auto link = ViewerLink::parse("quendrift://192.168.1.20:45873/pair?fingerprint=" + fingerprint +
                                  "&code=0123abcd&name=%ED%85%8C%EC%8A%A4%ED%8A%B8%20Mac");
    // Stops the test here when parsing fails, because the lines below dereference the result.
    ASSERT_TRUE(link);
    EXPECT_EQ(link->address, "192.168.1.20");
    EXPECT_EQ(link->port, 45873);
    EXPECT_EQ(link->fingerprint, fingerprint);
    EXPECT_EQ(link->code, "0123abcd");
    // The name arrives as percent-encoded UTF-8: three escapes make one Korean syllable, and %20
    // is the space.
    EXPECT_EQ(link->name, "테스트 Mac");

    const std::string good = "fingerprint=" + fingerprint + "&code=c&name=n";
    // Each link breaks one thing: scheme, path, missing port, host name instead of an IPv4
    // address, octet 256, port 0, short fingerprint, missing code, repeated code, and an escape
    // cut off after one digit.
    for (const std::string& bad : std::vector<std::string>{
             "https://192.168.1.20:45873/pair?" + good,
             "quendrift://192.168.1.20:45873/other?" + good,
             "quendrift://192.168.1.20/pair?" + good,
             "quendrift://host.local:45873/pair?" + good,
             "quendrift://192.168.1.256:45873/pair?" + good,
             "quendrift://192.168.1.20:0/pair?" + good,
             std::string("quendrift://192.168.1.20:45873/pair?fingerprint=abc&code=c&name=n"),
             "quendrift://192.168.1.20:45873/pair?fingerprint=" + fingerprint + "&name=n",
             "quendrift://192.168.1.20:45873/pair?" + good + "&code=d",
             "quendrift://192.168.1.20:45873/pair?" + good + "%2",
         }) {
        EXPECT_FALSE(ViewerLink::parse(bad)) << bad;
    }
}

TEST(DeviceFile, KeepsTheTokenInAFileOnlyItsOwnerReads) {
    testing::TempDir dir;
    // The folder "viewer" does not exist yet, so save has to create it, and its mode is checked
    // along with the file's.
    auto path = dir / "viewer" / "device.json";
    DeviceFile saved{"127.0.0.1", 45873, fingerprint, "ID", std::string(64, 'b'), "Mac", {}, {}, {}};
    saved.save(path);
    EXPECT_EQ(testing::modeOf(path), 0600u);
    EXPECT_EQ(testing::modeOf(path.parent_path()), 0700u);
    auto loaded = DeviceFile::load(path);
    EXPECT_EQ(loaded.token, saved.token);
    EXPECT_EQ(loaded.port, 45873);
    // A missing file must throw rather than load as an empty device.
    EXPECT_THROW(DeviceFile::load(dir / "missing.json"), std::runtime_error);
}

}  // namespace
}  // namespace quendrift::tools
