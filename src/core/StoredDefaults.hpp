#pragma once

#include "core/JsonCoding.hpp"
#include "core/LocalFiles.hpp"
#include "platform/Defaults.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quendrift {

// The stored defaults as a JSON object in defaults.json in the agent's folder, rewritten atomically
// (LocalFiles) after every change. A file that cannot be read or is not a JSON object is moved aside
// (".damaged-" and the time) and reported, and the agent starts from empty defaults instead of
// overwriting it. A write that fails is logged; the value still holds until the process ends.
class StoredDefaults final : public platform::Defaults {
public:
    static constexpr const char* fileName = "defaults.json";

    explicit StoredDefaults(LocalFiles files);

    bool boolean(std::string_view key) const override;
    void setBoolean(std::string_view key, bool value) override { put(key, value); }
    std::optional<std::string> string(std::string_view key) const override;
    void setString(std::string_view key, std::string value) override { put(key, std::move(value)); }
    std::optional<std::int64_t> integer(std::string_view key) const override;
    void setInteger(std::string_view key, std::int64_t value) override { put(key, value); }
    bool contains(std::string_view key) const override;
    void remove(std::string_view key) override;
    std::vector<std::string> keys() const override;
    bool lastWriteFailed() const override { return lastWriteFailed_; }

private:
    const Json* find(std::string_view key) const;
    void put(std::string_view key, Json value);
    void save() const;

    LocalFiles files_;
    Json values_ = Json::object();
    mutable bool lastWriteFailed_ = false;
};

}  // namespace quendrift
