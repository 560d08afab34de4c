#pragma once

#include <string>

namespace quendrift::platform {

// Hands a link to the desktop's opener (a settings page, a folder, a web page).
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Starts opening `url`; false when it could not even be handed over. What the desktop then does
    // with it is its own affair.
    virtual bool open(const std::string& url) = 0;
};

}  // namespace quendrift::platform
