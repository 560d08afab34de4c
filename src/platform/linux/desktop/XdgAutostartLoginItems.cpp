/*
 * Registers the agent for launch at login by writing a desktop entry, and judges the registration
 * by reading that entry back. Nothing about it is cached: status() parses the file on each call
 * and compares its Exec arguments with the command this executable would need. Writing goes
 * through execValue() and reading through parseExec(), so the two must stay inverse to each other.
 * Registration and removal report failure by throwing, while openSettings() only logs it.
 */
#include "platform/linux/desktop/XdgAutostartLoginItems.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/HomeDirectory.hpp"
#include "platform/Log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

namespace quendrift::platform {

namespace fs = std::filesystem;

namespace {

// What the user reads when registering fails; the system's reason follows.
constexpr const char* registerFailed = "로그인 항목을 등록할 수 없습니다: ";
constexpr const char* unregisterFailed = "로그인 항목을 해제할 수 없습니다: ";
constexpr const char* executableUnknown = "실행 파일의 위치를 확인할 수 없습니다.";
constexpr const char* executableUnusable = "실행 파일의 경로에 줄바꿈 문자가 있습니다.";

// Written by entryText() and compared as a whole line by readEntry(), so both use this one
// constant.
constexpr const char* group = "[Desktop Entry]";

std::string systemError(const std::string& what, int code) { return what + " (" + std::strerror(code) + ")"; }

// Tries the folder itself first and climbs only when a parent is missing. For
// /home/u/.config/autostart without .config, the first mkdir gives ENOENT, the recursion makes
// .config, and the second mkdir succeeds. An empty path, the parent of a relative name, ends the
// climb.
void makeFolders(const fs::path& folder) {
    if (folder.empty() || ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return;
    if (errno != ENOENT) throw LoginItems::Error(registerFailed + systemError(folder.string(), errno));
    makeFolders(folder.parent_path());
    // EEXIST is accepted here too, since another process may have made the folder in the meantime.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw LoginItems::Error(registerFailed + systemError(folder.string(), errno));
}

// The string escapes of a desktop entry value, applied when reading.
std::optional<std::string> unescapeString(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the value makes the
        // whole value invalid.
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

// Undone by unescapeString(). Spaces are written as they are, although the reader also accepts \s
// for them.
std::string escapeString(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// The keys of the [Desktop Entry] group, values as written (string escapes not yet applied).
std::map<std::string, std::string> readEntry(const fs::path& file) {
    std::map<std::string, std::string> keys;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        // Lines are split at the line feed, so a file with CRLF endings leaves a carriage return
        // that would spoil the comparison with the group header.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Another group's header switches collection off again, so an Exec key in an action
            // group is not taken for the entry's own.
            inGroup = line == group;
            continue;
        }
        if (!inGroup) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        auto value = line.substr(equals + 1);
        // For a value that is empty or all spaces the search gives npos, and the minimum turns
        // that into the full length, so everything is erased.
        value.erase(0, std::min(value.size(), value.find_first_not_of(' ')));
        keys.emplace(key, value);  // the first occurrence counts
    }
    return keys;
}

// Percent-encodes byte by byte, keeping slashes. A space (0x20) becomes %20, and a UTF-8 é (0xC3
// 0xA9) becomes %C3%A9.
std::string fileURL(const fs::path& path) {
    static const char* digits = "0123456789ABCDEF";
    std::string url = "file://";
    // Unsigned, so that bytes above 127 give valid isalnum() arguments and digit indexes from 0 to
    // 15.
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            url += char(c);
        } else {
            url += '%';
            url += digits[c >> 4];
            url += digits[c & 15];
        }
    }
    return url;
}

}  // namespace

XdgAutostartLoginItems::XdgAutostartLoginItems(fs::path autostartFolder, std::optional<fs::path> executable,
                                               bool launchedAtLogin, std::shared_ptr<UrlOpener> opener)
    : folder_(std::move(autostartFolder)),
      executable_(std::move(executable)),
      launchedAtLogin_(launchedAtLogin),
      opener_(std::move(opener)) {}

fs::path XdgAutostartLoginItems::defaultFolder() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome && configHome[0] == '/') return fs::path(configHome) / "autostart";
    // Without an absolute home folder the agent does not start (see main); "/" only keeps this total.
    return homeDirectory().value_or("/") / ".config" / "autostart";
}

std::optional<fs::path> XdgAutostartLoginItems::currentExecutable() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    // A binary replaced while it runs reads as "<path> (deleted)"; the new one sits at <path>.
    std::string text = path.string();
    constexpr std::string_view deleted = " (deleted)";
    // Drops the 10 characters of the suffix: "/opt/a (deleted)" shrinks from 16 characters to the
    // 6 of "/opt/a".
    if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return fs::path(text);
}

bool XdgAutostartLoginItems::takeLoginMarker() {
    const char* value = std::getenv(loginMarker);
    // Only the exact value 1, which entryText() writes, counts. The comparison comes before the
    // removal because unsetenv may invalidate the pointer from getenv.
    bool marked = value && std::strcmp(value, "1") == 0;
    ::unsetenv(loginMarker);
    return marked;
}

// Two layers of escaping, in this order. The argument a\b is first quoted as "a\\b", and the
// string escapes then double each backslash to "a\\\\b"; 100% becomes "100%%".
std::string XdgAutostartLoginItems::execValue(const std::vector<std::string>& arguments) {
    std::string quoted;
    for (const auto& argument : arguments) {
        if (!quoted.empty()) quoted += ' ';
        quoted += '"';
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            if (c == '%') quoted += '%';
            quoted += c;
        }
        quoted += '"';
    }
    return escapeString(quoted);
}

std::optional<std::vector<std::string>> XdgAutostartLoginItems::parseExec(std::string_view value) {
    // The string escapes were applied last when writing, so they come off first, before quotes and
    // spaces get a meaning.
    auto text = unescapeString(value);
    if (!text) return std::nullopt;
    std::vector<std::string> arguments;
    std::size_t i = 0;
    const std::string& s = *text;
    while (i < s.size()) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        std::string argument;
        // A quote has this meaning only as the first character of an argument; later in an
        // unquoted one it is an ordinary character. A quoted pair with nothing between gives an
        // empty argument.
        bool quoted = s[i] == '"';
        if (quoted) ++i;
        // An unquoted argument may end with the text, while a quoted one must still meet its
        // closing quote.
        bool closed = !quoted;
        while (i < s.size()) {
            char c = s[i];
            if (quoted && c == '"') {
                ++i;
                closed = true;
                break;
            }
            if (!quoted && c == ' ') break;
            if (quoted && c == '\\') {
                // Inside quotes a backslash may precede only the four characters that execValue()
                // escapes.
                if (i + 1 == s.size() || !std::strchr("\"`$\\", s[i + 1])) return std::nullopt;
                argument += s[i + 1];
                i += 2;
                continue;
            }
            if (c == '%') {
                if (i + 1 == s.size() || s[i + 1] != '%') return std::nullopt;  // a field code
                argument += '%';
                i += 2;
                continue;
            }
            argument += c;
            ++i;
        }
        if (!closed) return std::nullopt;
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::string XdgAutostartLoginItems::entryText(const fs::path& executable) {
    std::string text = std::string(group) + "\n";
    text += "Type=Application\n";
    text += "Name=Pelmora\n";
    // These three arguments must match command(), or status() would not recognise an entry that
    // registerItem() has just written.
    text += "Exec=" + execValue({"env", std::string(loginMarker) + "=1", executable.string()}) + "\n";
    text += "Terminal=false\n";
    text += "NoDisplay=true\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

// Needs a known executable; status() checks for one before it calls this.
std::vector<std::string> XdgAutostartLoginItems::command() const {
    return {"env", std::string(loginMarker) + "=1", executable_->string()};
}

LoginItems::Status XdgAutostartLoginItems::status() const {
    if (!executable_) return Status::notFound;
    std::error_code error;
    // With an error code given, exists() returns false on failure instead of throwing, so an entry
    // that cannot be examined counts as not registered.
    if (!fs::exists(entryFile(), error)) return Status::notRegistered;
    auto keys = readEntry(entryFile());
    auto exec = keys.find("Exec");
    if (exec == keys.end()) return Status::notRegistered;
    auto arguments = parseExec(exec->second);
    // Compares parsed arguments, not text, so an entry that quotes the same command differently
    // still matches. This precedes the switched-off check: a disabled entry for another program is
    // not registered, rather than waiting for approval.
    if (!arguments || *arguments != command()) return Status::notRegistered;
    // A missing key reads as an empty string here and matches neither value, so an entry without
    // these keys is enabled.
    if (keys["Hidden"] == "true" || keys["X-GNOME-Autostart-enabled"] == "false") return Status::requiresApproval;
    return Status::enabled;
}

void XdgAutostartLoginItems::registerItem() {
    if (!executable_) throw Error(std::string(registerFailed) + executableUnknown);
    // Checked before the file system is touched, so a refused path leaves an earlier entry as it
    // was.
    for (char c : executable_->string())
        if (c == '\n' || c == '\r') throw Error(std::string(registerFailed) + executableUnusable);
    makeFolders(folder_);
    try {
        writeFileAtomically(entryFile(), asBytes(entryText(*executable_)), 0644);
    } catch (const std::system_error& error) {
        // Turns a failed write into the error type that callers of a login item expect, with the
        // file's path and the system's reason.
        throw Error(registerFailed + systemError(entryFile().string(), error.code().value()));
    }
}

void XdgAutostartLoginItems::unregisterItem() {
    // A missing entry is success, so removing the item twice does no harm.
    if (::unlink(entryFile().c_str()) != 0 && errno != ENOENT)
        throw Error(unregisterFailed + systemError(entryFile().string(), errno));
}

// A missing opener is handled like one that fails: logged, with nothing thrown to the caller.
void XdgAutostartLoginItems::openSettings() {
    // Linux desktops have no one settings page for autostart entries; the folder holds them.
    if (!opener_ || !opener_->open(fileURL(folder_))) Log("lifecycle").error("Could not show the autostart folder");
}

}  // namespace quendrift::platform
