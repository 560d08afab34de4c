/*
 * Pins down how private files are stored: a write creates the folder if needed, sets it to 0700
 * and the file to 0600, and puts the content in place by renaming a temporary file. A write that
 * fails throws, cleans up after itself and leaves other files alone. The last test covers the
 * choice of the default folder, which works on its arguments without touching the disk.
 */
#include "core/LocalFiles.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace quendrift {
namespace {

using testing::modeOf;
using testing::TempDir;

TEST(LocalFiles, FirstWriteCreatesThePrivateFolderAndFile) {
    TempDir temp;
    LocalFiles files(temp / "data" / "Quendrift");
    files.write(std::string_view("[]"), files.file("devices.json"));

    EXPECT_EQ(modeOf(files.directory()), 0700u);
    EXPECT_EQ(modeOf(files.file("devices.json")), 0600u);
    EXPECT_EQ(toString(LocalFiles::read(files.file("devices.json"))), "[]");
    // Only the target is left: no temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files.directory()), {}), 1);
}

TEST(LocalFiles, WriteNarrowsAWideFolderAndFileAndReplacesTheContent) {
    TempDir temp;
    LocalFiles files(temp / "Quendrift");
    std::filesystem::create_directory(files.directory());
    ::chmod(files.directory().c_str(), 0755);
    // The old text is longer than the new one, so overwriting in place without truncating would
    // leave a visible tail.
    std::ofstream(files.file("remote.json")) << "old content that is longer";
    ::chmod(files.file("remote.json").c_str(), 0644);

    files.write(std::string_view("new"), files.file("remote.json"));

    EXPECT_EQ(modeOf(files.directory()), 0700u);
    EXPECT_EQ(modeOf(files.file("remote.json")), 0600u);
    EXPECT_EQ(toString(LocalFiles::read(files.file("remote.json"))), "new");
}

TEST(LocalFiles, TheNewFileIsPrivateFromItsFirstByteWhateverTheUmask) {
    TempDir temp;
    LocalFiles files(temp / "Quendrift");
    // With a umask of 0 nothing is masked, so the 0600 must come from the write itself. The umask
    // belongs to the whole process and is put back before the check.
    mode_t previous = ::umask(0);
    files.write(std::string_view("secret"), files.file("identity.json"));
    ::umask(previous);
    EXPECT_EQ(modeOf(files.file("identity.json")), 0600u);
}

TEST(LocalFiles, AFailedWriteLeavesThePreviousContentAndReportsTheError) {
    TempDir temp;
    LocalFiles files(temp / "Quendrift");
    files.write(std::string_view("kept"), files.file("devices.json"));
    // A directory in the way of the rename makes step 3 fail.
    std::filesystem::create_directory(files.file("blocked.json"));
    std::filesystem::create_directory(files.file("blocked.json") / "child");
    EXPECT_THROW(files.write(std::string_view("x"), files.file("blocked.json")), std::system_error);
    EXPECT_EQ(toString(LocalFiles::read(files.file("devices.json"))), "kept");
    // The two entries are devices.json and the blocked.json directory; a third would be the
    // temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files.directory()), {}), 2)
        << "the temporary file of the failed write was left behind";
}

TEST(LocalFiles, ReadingAMissingFileIsTheMissingFileError) {
    TempDir temp;
    try {
        LocalFiles::read(temp / "absent" / "devices.json");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_TRUE(isMissingFile(e));
    }
}

TEST(LocalFiles, TheDefaultFolderIsAbsoluteOrThereIsNone) {
    const struct {
        const char* name;
        const char* dataHome;
        std::optional<std::filesystem::path> home;
        std::optional<std::filesystem::path> folder;
    } cases[] = {
        {"data home wins", "/data", "/home/ana", "/data/Quendrift"},
        {"relative data home is ignored", "data", "/home/ana", "/home/ana/.local/share/Quendrift"},
        {"no data home", nullptr, "/home/ana", "/home/ana/.local/share/Quendrift"},
        {"relative home", nullptr, "ana", std::nullopt},
        {"no home at all", nullptr, std::nullopt, std::nullopt},
        {"data home without a home", "/data", std::nullopt, "/data/Quendrift"},
    };
    // An absolute data home wins, even without a home. Otherwise an absolute home gets
    // .local/share/Quendrift added, and with neither there is no folder; a relative path is never
    // resolved against the working directory.
    for (const auto& c : cases) EXPECT_EQ(LocalFiles::directoryFor(c.dataHome, c.home), c.folder) << c.name;
}

}  // namespace
}  // namespace quendrift
