#pragma once

// The viewer page (viewer.js) in a headless Chromium, step by step as the interop tests drive it.

#include "support/HeadlessChromium.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quendrift::testing {

// The text of one of the interop scripts beside this file.
std::string interopScript(const std::string& name);

// `sdp` with every certificate fingerprint changed: a peer that checks the DTLS certificate against it
// must refuse the connection.
std::string withAnotherFingerprint(const std::string& sdp);

class ViewerPage {
public:
    explicit ViewerPage(HeadlessChromium& browser);

    // The offer SDP, its candidates gathered; the control channel carries `label`.
    std::string offer(const std::string& label = "quendrift-control");
    void answer(const std::string& sdp);
    // Whether the control channel opens within `seconds`.
    bool opened(double seconds);
    // Sends {"type": "ping", "time": now}; {"sent": that time, "reply": the first "pong" after it}
    // (throws when none comes in `seconds`).
    HeadlessChromium::Json ping(double seconds = 5);
    // Pings every `seconds` from now on, as a watching phone viewer does.
    void heartbeat(double seconds);
    // Waits until the video decoded at least `frames` frames or `seconds` passed; the count then.
    std::int64_t framesDecoded(std::int64_t frames, double seconds);
    // The frames decoded per second in each of the next `slices` periods of `seconds`.
    std::vector<double> decodingRates(int slices, double seconds);
    std::string codec();
    // {"channel", "ice", "connection": states; "replies": every control message received, in order}.
    HeadlessChromium::Json state();

    // What the page shows, drawn to a canvas and read back as limited-range luma.
    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> luma;
    };
    Picture picture();

    // Closes the tab, as a user leaving the viewer does.
    void close();

private:
    HeadlessChromium& browser_;
    HeadlessChromium::Page page_;
};

// The simulated computer's test picture: its code strip names `source` (low 16 bits), and the whole
// picture matches what the simulated computer draws for the frame the strip names.
::testing::AssertionResult showsTestPicture(const ViewerPage::Picture& picture, std::uint32_t source);

}  // namespace quendrift::testing
