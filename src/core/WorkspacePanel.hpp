#pragma once

#include "core/JsonCoding.hpp"
#include "core/VirtualDisplayWorkspaceTypes.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quendrift {

// The number of one panel of a viewer, counted from 1 (the first screen).
class WorkspacePanel {
public:
    using Mode = VirtualDisplayWorkspaceTypes::Mode;

    static constexpr std::int64_t maxRawValue = 2147483647;
    // The most panels a viewer's workspace offer may declare; larger declarations are capped to it.
    static constexpr std::int64_t legacyCount = 4;

    static const WorkspacePanel primary, second, third, fourth;

    // A panel for 1…2147483647; nullopt for any other number.
    static std::optional<WorkspacePanel> make(std::int64_t rawValue);
    // A panel from the untyped "display" value of a viewer message (nullptr when missing): a JSON number,
    // not a Boolean, whose value is whole (2.0 reads as 2) and a valid panel number.
    static std::optional<WorkspacePanel> fromWireValue(const Json* value);

    constexpr std::int64_t rawValue() const { return rawValue_; }
    // "첫 화면", "두 번째 화면", "세 번째 화면", "네 번째 화면", then "<n>번 화면".
    std::string label() const;

    // What a connect request asks for the new panel's display: a new virtual display in a mode, or
    // nothing.
    struct DisplayCreation {
        std::optional<Mode> create;  // absent: not requested

        static DisplayCreation notRequested() { return {}; }
        static DisplayCreation createDisplay(Mode mode) { return {mode}; }
        bool operator==(const DisplayCreation& other) const {
            return create.has_value() == other.create.has_value() && (!create || *create == *other.create);
        }
    };

    // True exactly when "workspaceDynamic" is the JSON true.
    static bool wantsDynamic(const Json& message);

    // The display a request asks for; nullopt when the request is invalid. `direct`: the request came on
    // a direct route; `fresh`: it is not a resume.
    static std::optional<DisplayCreation> displayCreationRequest(const Json& message, bool direct, WorkspacePanel panel,
                                                                 bool fresh);

    auto operator<=>(const WorkspacePanel&) const = default;

private:
    constexpr explicit WorkspacePanel(std::int64_t rawValue) : rawValue_(rawValue) {}

    std::int64_t rawValue_;
};

inline constexpr WorkspacePanel WorkspacePanel::primary{1};
inline constexpr WorkspacePanel WorkspacePanel::second{2};
inline constexpr WorkspacePanel WorkspacePanel::third{3};
inline constexpr WorkspacePanel WorkspacePanel::fourth{4};

}  // namespace quendrift

template <>
struct std::hash<quendrift::WorkspacePanel> {
    std::size_t operator()(quendrift::WorkspacePanel panel) const noexcept {
        return std::hash<std::int64_t>()(panel.rawValue());
    }
};
