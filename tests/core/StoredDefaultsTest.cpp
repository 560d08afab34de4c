/*
 * Writes defaults through one StoredDefaults and reads them back through a second, then shows what
 * happens when the file cannot be parsed or cannot be written. In both failures the object stays
 * usable and the trouble goes to the log, so the recorder has to exist before the defaults are
 * opened.
 */
#include "core/StoredDefaults.hpp"
#include "support/LogRecorder.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quendrift {
namespace {

using testing::TempDir;

TEST(StoredDefaults, ValuesOutliveTheProcessAndAbsentBooleansReadFalse) {
    TempDir dir;
    LocalFiles files(dir / "Quendrift");
    {
        StoredDefaults defaults(files);
        EXPECT_FALSE(defaults.boolean("quendrift.lan-discovery-enabled"));
        EXPECT_FALSE(defaults.contains("quendrift.lan-discovery-enabled"));
        defaults.setBoolean("quendrift.lan-discovery-enabled", true);
        defaults.setString("virtualDisplayWorkspaceProfile", "{\"version\":1}");
        defaults.setInteger("generation", 7);
        defaults.setBoolean("gone", true);
        defaults.remove("gone");
    }
    EXPECT_EQ(testing::modeOf(files.file(StoredDefaults::fileName)), 0600u);
    // The first object is gone with its block, so these values can come only from the file.
    StoredDefaults reloaded(files);
    EXPECT_TRUE(reloaded.boolean("quendrift.lan-discovery-enabled"));
    EXPECT_EQ(reloaded.string("virtualDisplayWorkspaceProfile"), "{\"version\":1}");
    EXPECT_EQ(reloaded.integer("generation"), 7);
    EXPECT_FALSE(reloaded.contains("gone"));
    // A value of another type reads as absent.
    EXPECT_FALSE(reloaded.boolean("generation"));
    EXPECT_FALSE(reloaded.string("quendrift.lan-discovery-enabled"));
    EXPECT_FALSE(reloaded.integer("virtualDisplayWorkspaceProfile"));
}

TEST(StoredDefaults, ADamagedFileIsKeptAsideAndReported) {
    // The first text is no JSON at all; the second parses, but is an array and not an object. Both
    // count as damaged.
    for (std::string damaged : {"{not json", "[1, 2]"}) {
        TempDir dir;
        LocalFiles files(dir.path());
        std::ofstream(files.file(StoredDefaults::fileName)) << damaged;
        testing::LogRecorder log;
        StoredDefaults defaults(files);
        EXPECT_FALSE(defaults.boolean("anything"));
        EXPECT_TRUE(log.contains("Stored defaults unreadable"));
        defaults.setBoolean("key", true);

        // Counted after a new value has been set, so storing it must not remove the damaged copy
        // or make another. Only the start of the name is compared, since the rest varies.
        int aside = 0;
        for (auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("defaults.json.damaged-")) ++aside;
        EXPECT_EQ(aside, 1) << damaged;
    }
}

TEST(StoredDefaults, AWriteThatFailsKeepsTheValueForThisRun) {
    TempDir dir;
    LocalFiles files(dir / "file-not-folder");
    std::ofstream(dir / "file-not-folder") << "x";  // the folder cannot be made
    testing::LogRecorder log;
    StoredDefaults defaults(files);
    defaults.setBoolean("quendrift.initial-login-item-decision", true);
    // No file can exist under that path, so the value is answered from memory.
    EXPECT_TRUE(defaults.boolean("quendrift.initial-login-item-decision"));
    EXPECT_TRUE(log.contains("Could not store the defaults"));
}

}  // namespace
}  // namespace quendrift
