/*
 * Finds a name to show for the computer: localizedName prefers the pretty name that prettyHostname
 * parses out of the machine info file, and falls back to the system's host name when the file
 * cannot be opened or yields none. Both results pass through the same UTF-8 repair.
 */
#include "platform/linux/system/SystemComputerName.hpp"

#include "platform/Utf8.hpp"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace quendrift::platform {

SystemComputerName::SystemComputerName(std::filesystem::path machineInfo) : machineInfo_(std::move(machineInfo)) {}

std::optional<std::string> SystemComputerName::prettyHostname(std::string_view text) {
    std::optional<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key)) continue;
        std::string_view raw = line.substr(key.size());
        std::string value;
        // Holds the open quote character, or 0 outside quotes. Within single quotes a backslash is
        // plain text; elsewhere it makes the next character literal, so "Lab \"2\"" yields Lab
        // "2". A backslash ending the line is kept.
        char quote = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (quote == '\'') {
                if (c == '\'') quote = 0;
                else value += c;
            } else if (c == '\\' && i + 1 < raw.size()) {
                value += raw[++i];
            } else if (c == '"' || (c == '\'' && !quote)) {
                quote = quote == c ? 0 : c;
            } else {
                value += c;
            }
        }
        found = value;  // the last assignment wins, as for the shell
    }
    // An empty last assignment counts as no name, even after a filled one.
    if (!found || found->empty()) return std::nullopt;
    return found;
}

std::optional<std::string> SystemComputerName::localizedName() const {
    std::ifstream in(machineInfo_, std::ios::binary);
    if (in) {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto pretty = prettyHostname(text)) return utf8::repaired(*pretty);
    }
    // Zero-filled and passed one byte short, so the name stays terminated even if cut off.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return utf8::repaired(name);  // viewers receive it in JSON, which must be valid UTF-8
}

}  // namespace quendrift::platform
