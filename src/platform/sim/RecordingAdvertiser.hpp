#pragma once

#include "platform/net/ServiceAdvertiser.hpp"

#include <optional>
#include <vector>

namespace quendrift::sim {

// Records what would be advertised on the local network.
class RecordingAdvertiser final : public platform::ServiceAdvertiser {
public:
    struct Event {
        enum class Kind { publish, withdraw } kind;
        platform::ServiceRecord record;  // empty for withdraw
        std::uint16_t port = 0;
    };

    void publish(const platform::ServiceRecord& record, std::uint16_t port) override {
        events.push_back({Event::Kind::publish, record, port});
        current = record;
        currentPort = port;
    }
    void withdraw() override {
        events.push_back({Event::Kind::withdraw, {}, 0});
        current.reset();
        currentPort = 0;
    }

    std::vector<Event> events;
    std::optional<platform::ServiceRecord> current;  // what is advertised now
    std::uint16_t currentPort = 0;
};

}  // namespace quendrift::sim
