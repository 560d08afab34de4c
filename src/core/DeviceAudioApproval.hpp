#pragma once

#include "core/JsonCoding.hpp"

#include <string>

namespace quendrift {

// The sound a device may hear without being asked again: one application's or the whole computer's.
class DeviceAudioApproval {
public:
    enum class Kind { application, system };

    static DeviceAudioApproval application(std::string bundleIdentifier, std::string name);
    static DeviceAudioApproval system();

    Kind kind() const { return kind_; }
    // The application's identity; empty for `system`.
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    const std::string& name() const { return name_; }

    // As shown in the dashboard and in prompts: "<name> 소리", or "컴퓨터 전체 소리".
    std::string label() const;

    // {"application": {"bundleIdentifier": …, "name": …}} or {"system": {}}.
    Json json() const;
    // DecodingError when the value is no object, holds none or both of the two cases, or the
    // application's strings are missing or not strings.
    static DeviceAudioApproval fromJson(const Json& value, const std::string& path);

    bool operator==(const DeviceAudioApproval&) const = default;

private:
    DeviceAudioApproval(Kind kind, std::string bundleIdentifier, std::string name)
        : kind_(kind), bundleIdentifier_(std::move(bundleIdentifier)), name_(std::move(name)) {}

    Kind kind_;
    std::string bundleIdentifier_;
    std::string name_;
};

}  // namespace quendrift
