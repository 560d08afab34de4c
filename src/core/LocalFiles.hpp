#pragma once

#include "platform/Bytes.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quendrift {

// The agent's private storage folder and its one writer. The folder is a constructor parameter so that
// tests run agents side by side in temporary folders; production passes `defaultDirectory()`.
class LocalFiles {
public:
    explicit LocalFiles(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // "Quendrift" in the per-user data folder: an absolute $XDG_DATA_HOME, else .local/share in the
    // home folder (an absolute $HOME, else the user database's). nullopt when no absolute folder is
    // known: the agent then refuses to start rather than keep its private key under the current
    // folder. Computing it creates nothing on disk.
    static std::optional<std::filesystem::path> defaultDirectory();
    // The same from given values: `dataHome` is $XDG_DATA_HOME, `home` the home folder.
    static std::optional<std::filesystem::path> directoryFor(const char* dataHome,
                                                             const std::optional<std::filesystem::path>& home);

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path file(std::string_view name) const { return directory_ / name; }

    // Replaces `file` (a file directly inside the folder) atomically:
    //   1. create the folder with mode 0700 (an existing folder is no failure);
    //   2. narrow the folder to 0700;
    //   3. write a temporary file created with mode 0600, flush it and rename it over the target;
    //   4. set the target to 0600.
    // The first step that fails throws its std::system_error; steps 1 to 3 leave the previous content.
    void write(ByteView data, const std::filesystem::path& file) const;
    void write(std::string_view text, const std::filesystem::path& file) const { write(asBytes(text), file); }

    // Whether write() could store a file in the folder now: the folder is made (mode 0700) if missing,
    // and a file is created in it and removed again, so that a read-only mount, a folder of another
    // owner or a full disk is found before anything depends on a later write. Throws the
    // std::system_error of the step that failed.
    void checkWritable() const;

    // Reads a whole file. A missing file throws std::system_error with ENOENT.
    static Bytes read(const std::filesystem::path& file);

    static constexpr int directoryMode = 0700;
    static constexpr int fileMode = 0600;

private:
    std::filesystem::path directory_;
};

// True when `error` is the file system's "no such file or directory".
bool isMissingFile(const std::exception& error);

}  // namespace quendrift
