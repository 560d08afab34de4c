/*
 * Builds the two kinds of sound approval and converts them to and from JSON, where the single
 * member's name tells the kind. The kind decides which label and which JSON shape are produced.
 */
#include "core/DeviceAudioApproval.hpp"

#include "core/Texts.hpp"

namespace quendrift {

DeviceAudioApproval DeviceAudioApproval::application(std::string bundleIdentifier, std::string name) {
    return DeviceAudioApproval(Kind::application, std::move(bundleIdentifier), std::move(name));
}

DeviceAudioApproval DeviceAudioApproval::system() { return DeviceAudioApproval(Kind::system, "", ""); }

std::string DeviceAudioApproval::label() const {
    return kind_ == Kind::system ? texts::systemSound : name_ + texts::applicationSoundSuffix;
}

Json DeviceAudioApproval::json() const {
    if (kind_ == Kind::system) return Json{{"system", Json::object()}};
    return Json{{"application", Json{{"bundleIdentifier", bundleIdentifier_}, {"name", name_}}}};
}

DeviceAudioApproval DeviceAudioApproval::fromJson(const Json& value, const std::string& path) {
    JsonObjectReader object(value, path);
    if (variantCase(object, {"application", "system"}) == "system") {
        object.object("system");  // must be an object; its members are ignored
        return system();
    }
    auto payload = object.object("application");
    // Read into a local first because C++ leaves the evaluation order of function arguments open;
    // this way a bad bundleIdentifier is reported before a bad name.
    auto bundleIdentifier = payload.string("bundleIdentifier");
    return application(std::move(bundleIdentifier), payload.string("name"));
}

}  // namespace quendrift
