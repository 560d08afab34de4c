#pragma once

#include "core/JsonCoding.hpp"
#include "core/Uuid.hpp"
#include "platform/DisplaySystem.hpp"
#include "platform/Geometry.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quendrift {

// The value types of the virtual-display workspace that the coordinator, remote input and the dashboard
// share. The workspace class derives from this, so they read as VirtualDisplayWorkspace::Mode and
// VirtualDisplayWorkspace::Display without the core depending on the workspace.
struct VirtualDisplayWorkspaceTypes {
    // The name of the agent's virtual display in slot n is this prefix followed by n.
    static constexpr const char* displayNamePrefix = "Pelmora V";

    // The nine modes in which the agent makes its virtual displays. Declaration order is the order of
    // allCases() and of the dashboard's pickers. Mode::hiDPI and friends convert to Mode, and a Mode
    // compares and switches like its enumerator.
    class Mode {
    public:
        enum Value : std::uint8_t {
            standard,
            standard30,
            widescreen,
            hiDPI,
            portrait,
            wide2560x1080,
            wide3440x1440,
            wide3840x1080,
            wide5120x1440,
        };

        constexpr Mode(Value value) : value_(value) {}
        constexpr operator Value() const { return value_; }

        static std::span<const Mode> allCases();
        // The four wide modes, in table order.
        static std::span<const Mode> widePresets();

        // The mode whose name is exactly `text`.
        static std::optional<Mode> fromRawValue(std::string_view text);
        // The wide mode whose preset text ("3440x1440") is exactly `text`.
        static std::optional<Mode> fromWidePreset(std::string_view text);
        // `portrait` for exactly "1080x1920".
        static std::optional<Mode> fromPortraitPreset(std::string_view text);

        std::string_view rawValue() const;
        std::uint32_t width() const;   // logical size, points
        std::uint32_t height() const;
        std::uint32_t scale() const;   // 2 for hiDPI, else 1
        std::uint32_t pixelWidth() const { return width() * scale(); }
        std::uint32_t pixelHeight() const { return height() * scale(); }
        double refreshRate() const;    // 30 for standard30, else 60
        std::optional<std::string> widePreset() const;
        std::optional<std::string> portraitPreset() const;
        bool isWide() const { return widePreset().has_value(); }
        // The dashboard's label, e.g. "세로 · 1080 × 1920 · 60 Hz" or "1920 × 1080 · 60 Hz HiDPI".
        std::string label() const;

        // Stored as its name, a JSON string; DecodingError for anything else.
        Json json() const { return std::string(rawValue()); }
        static Mode fromJson(const Json& value, const std::string& path);

    private:
        Value value_;
    };

    // One of the agent's virtual displays as the workspace publishes it.
    struct Display {
        Uuid id{};                  // the workspace's identity of the display
        std::int64_t slot = 0;    // also part of its name
        Mode mode = Mode::standard;
        platform::DisplayID displayID = platform::nullDisplay;
        // Confirmed, and shown active, unmirrored, in exactly its mode's sizes and within 1 Hz of its rate.
        bool available = false;
        Rect bounds{};              // global points, as the system's screen list shows it
        std::int64_t pixelWidth = 0, pixelHeight = 0;
        double refreshRate = 0;
        bool isMirrored = false;
        bool confirmationFailed = false;

        // "Pelmora V" followed by the slot number.
        std::string name() const;
        Size logicalSize() const { return bounds.size; }

        // Whether `other` shows the display in the same format for sharing: same mode, display id, size
        // of bounds (not origin), pixel size and refresh rate (compared exactly).
        bool hasSameShareFormat(const Display& other) const;

        // Whether this row is `previous` after an authorised change between two wide modes: both rows
        // available with the same id and display id, both modes wide and different, the same verified
        // identity (display UUID text), and a new epoch.
        bool isAuthorizedWideResize(const Display& previous, const std::string& previousIdentity,
                                    const Uuid& previousEpoch, const std::string& identity, const Uuid& epoch) const;

        bool operator==(const Display&) const = default;
    };
};

}  // namespace quendrift

// Modes hash as their enumerator, which stands one-to-one for their name.
template <>
struct std::hash<quendrift::VirtualDisplayWorkspaceTypes::Mode> {
    std::size_t operator()(quendrift::VirtualDisplayWorkspaceTypes::Mode mode) const noexcept {
        return std::size_t(quendrift::VirtualDisplayWorkspaceTypes::Mode::Value(mode));
    }
};
