#pragma once

// Headless Chromium (Debian's package) as a peer nobody here wrote, driven over its DevTools pipe: the
// browser reads commands on its descriptor 3 and writes answers and events on 4, one JSON text per
// message, each ended by a NUL byte. The test opens blank pages and evaluates its own scripts in them.
//
// The browser runs with a throw-away profile and with everything that would reach the network on its
// own switched off; where it may reach anything at all is the caller's choice (a network namespace).

#include "platform/FileDescriptor.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quendrift::testing {

class HeadlessChromium {
public:
    using Json = nlohmann::json;

    struct Page {
        std::string target;
        std::string session;
    };

    static constexpr const char* executable = "/usr/lib/chromium/chromium";

    // Starts the browser, `prefix` put before its command (e.g. to run it in a network namespace), its
    // profile and log in `folder`. nullptr with the reason in `why` when the browser is not installed or
    // does not answer.
    static std::unique_ptr<HeadlessChromium> start(const std::vector<std::string>& prefix,
                                                   const std::filesystem::path& folder, std::string& why);
    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    // A new blank page.
    Page open();
    // Evaluates `expression` in the page and waits for it, and for the promise it gives, to settle; the
    // value as JSON. Throws std::runtime_error with the page's error, or when `seconds` pass.
    Json evaluate(const Page& page, const std::string& expression, double seconds = 20);
    // Loads `url` in the page (the page's document is replaced).
    void navigate(const Page& page, const std::string& url);
    // The page accepts any server certificate: for a test server's throw-away one, which no authority
    // the browser knows has signed.
    void acceptAnyCertificate(const Page& page);
    // A left click at (`x`, `y`), in CSS pixels of the page's viewport, as a person's mouse makes it.
    void click(const Page& page, double x, double y);
    // Types `text` into whatever has the page's keyboard focus, as a person's keyboard does.
    void type(const Page& page, const std::string& text);
    // Closes the page as a user closing its tab would.
    void close(const Page& page);

    // What the browser wrote on its error output so far.
    std::string log() const;

private:
    HeadlessChromium() = default;
    Json command(const std::string& method, Json parameters, const std::string& session, double seconds);

    pid_t pid_ = -1;
    platform::FileDescriptor commands_;  // our end of the browser's descriptor 3
    platform::FileDescriptor replies_;   // our end of its descriptor 4
    std::string pending_;
    long nextId_ = 0;
    std::filesystem::path logFile_;
};

// `text` as a JavaScript string literal.
std::string javascriptString(const std::string& text);

}  // namespace quendrift::testing
