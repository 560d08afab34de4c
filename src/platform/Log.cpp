#include "platform/Log.hpp"

#include <systemd/sd-journal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quendrift {

namespace {

std::mutex sinkMutex;
Log::Sink customSink;

bool journalAvailable() {
    static const bool available = access("/run/systemd/journal/socket", W_OK) == 0;
    return available;
}

int priority(Log::Level level) {
    switch (level) {
        case Log::Level::debug: return LOG_DEBUG;
        case Log::Level::info: return LOG_NOTICE;
        case Log::Level::error: return LOG_ERR;
        case Log::Level::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

}  // namespace

const char* toString(Log::Level level) {
    switch (level) {
        case Log::Level::debug: return "debug";
        case Log::Level::info: return "default";
        case Log::Level::error: return "error";
        case Log::Level::fault: return "fault";
    }
    return "default";
}

void Log::setSink(Sink sink) {
    std::lock_guard lock(sinkMutex);
    customSink = std::move(sink);
}

bool Log::debugEnabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("QUENDRIFT_LOG_DEBUG");
        return v && std::strcmp(v, "1") == 0;
    }();
    return enabled;
}

void Log::emit(Level level, const std::string& category, const std::string& message) {
    Sink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = customSink;  // called outside the lock: a recording sink may reset itself
    }
    if (sink) {
        sink(level, category, message);
        return;
    }
    std::fprintf(stderr, "[%s:%s] %s: %s\n", subsystem, category.c_str(), toString(level), message.c_str());
    if (journalAvailable()) {
        sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", priority(level),
                        "SYSLOG_IDENTIFIER=quendrift-agent", "QUENDRIFT_SUBSYSTEM=%s", subsystem,
                        "QUENDRIFT_CATEGORY=%s", category.c_str(), nullptr);
    }
}

}  // namespace quendrift
