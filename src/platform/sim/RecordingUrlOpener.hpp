#pragma once

#include "platform/UrlOpener.hpp"

#include <string>
#include <vector>

namespace quendrift::sim {

// Records every link handed to the desktop, in order; tests may make the hand-over fail.
class RecordingUrlOpener final : public platform::UrlOpener {
public:
    bool open(const std::string& url) override {
        if (failing_) return false;
        opened_.push_back(url);
        return true;
    }
    void setFailing(bool failing) { failing_ = failing; }
    const std::vector<std::string>& opened() const { return opened_; }

private:
    bool failing_ = false;
    std::vector<std::string> opened_;
};

}  // namespace quendrift::sim
