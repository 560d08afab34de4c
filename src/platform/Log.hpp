#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace quendrift {

// The agent's log: subsystem "dev.quendrift.agent", one category per area, four levels. Lines go to
// stderr and, where the systemd journal runs, to the journal. Secrets (tokens, access keys, private
// keys, pairing codes) are never passed here.
class Log {
public:
    enum class Level { debug, info, error, fault };  // info is the platform's "default" level

    static constexpr const char* subsystem = "dev.quendrift.agent";

    explicit Log(std::string category) : category_(std::move(category)) {}

    template <class... Args>
    void info(const Args&... args) const { write(Level::info, args...); }
    template <class... Args>
    void debug(const Args&... args) const { write(Level::debug, args...); }
    template <class... Args>
    void error(const Args&... args) const { write(Level::error, args...); }
    template <class... Args>
    void fault(const Args&... args) const { write(Level::fault, args...); }

    const std::string& category() const { return category_; }

    // Replaces where lines go (tests record them); an empty function restores the default sinks.
    using Sink = std::function<void(Level, const std::string& category, const std::string& message)>;
    static void setSink(Sink sink);

    // Debug lines are written only when enabled (QUENDRIFT_LOG_DEBUG=1 in the environment).
    static bool debugEnabled();

private:
    template <class... Args>
    void write(Level level, const Args&... args) const {
        if (level == Level::debug && !debugEnabled()) return;
        std::ostringstream out;
        (out << ... << args);
        emit(level, category_, out.str());
    }
    static void emit(Level level, const std::string& category, const std::string& message);

    std::string category_;
};

const char* toString(Log::Level level);

}  // namespace quendrift
