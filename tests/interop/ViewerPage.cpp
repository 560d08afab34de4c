/*
 * Drives a page in headless Chromium by evaluating JavaScript calls on its `viewer` object and
 * turning the JSON results into C++ values. The constructor loads viewer.js, which the later calls
 * rely on. A connection is made by offer, then answer, then opened; the frame, codec and picture
 * queries read its video after that. Two free functions work beside the class: one alters the
 * fingerprints in an SDP, the other judges a picture that the page returned. Errors from the page
 * arrive as exceptions, and only opened turns some of them into a result.
 */
#include "ViewerPage.hpp"

#include "platform/crypto/Crypto.hpp"
#include "platform/sim/TestPicture.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace quendrift::testing {

// The directory is fixed at compile time by a macro. An unreadable script throws here, so the page
// is not handed an empty one.
std::string interopScript(const std::string& name) {
    std::ifstream in(std::string(QUENDRIFT_INTEROP_SCRIPTS) + "/" + name);
    if (!in) throw std::runtime_error("cannot read " + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string withAnotherFingerprint(const std::string& sdp) {
    std::string changed;
    std::size_t start = 0;
    while (start < sdp.size()) {
        std::size_t end = sdp.find('\n', start);
        // The line keeps its own line break, so joining the pieces gives back the same SDP apart
        // from the changed digits. A last line without a break runs to the end of the text.
        std::string line = sdp.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        start = end == std::string::npos ? sdp.size() : end + 1;
        // Changing starts at the space, which leaves the digits in the hash name "sha-256" alone.
        // A line without a space is copied unchanged.
        if (line.rfind("a=fingerprint:", 0) == 0) {
            // "a=fingerprint:sha-256 AB:CD:…": every hexadecimal digit of the value turned into another.
            for (std::size_t i = line.find(' '); i != std::string::npos && i < line.size(); ++i) {
                char& c = line[i];
                // Each digit steps to the next of its own kind and wraps at the end, so "AB:C9"
                // becomes "BC:D0". The value keeps its length and colons and stays well-formed,
                // yet differs in every digit.
                if (c >= '0' && c <= '9') c = c == '9' ? '0' : char(c + 1);
                else if (c >= 'A' && c <= 'F') c = c == 'F' ? 'A' : char(c + 1);
                else if (c >= 'a' && c <= 'f') c = c == 'f' ? 'a' : char(c + 1);
            }
        }
        changed += line;
    }
    return changed;
}

// Only a reference to the browser is kept, so the browser must outlive this object.
ViewerPage::ViewerPage(HeadlessChromium& browser) : browser_(browser), page_(browser.open()) {
    browser_.evaluate(page_, interopScript("viewer.js"));
}

std::string ViewerPage::offer(const std::string& label) {
    return browser_.evaluate(page_, "viewer.offer(" + javascriptString(label) + ")", 20).get<std::string>();
}

void ViewerPage::answer(const std::string& sdp) {
    browser_.evaluate(page_, "viewer.answer(" + javascriptString(sdp) + ")");
}

bool ViewerPage::opened(double seconds) {
    try {
        // The page gets its limit in milliseconds, 15 seconds as 15000, and the evaluation gets
        // ten seconds more, so that the page's own timeout error arrives first.
        browser_.evaluate(page_, "viewer.opened(" + std::to_string(int(seconds * 1000)) + ")", seconds + 10);
        return true;
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        // These phrases must match the error text that reaches here. Any other error is rethrown,
        // so a broken script is not mistaken for a connection that was refused.
        if (text.find("did not happen in time") != std::string::npos || text.find("the connection failed") != std::string::npos)
            return false;
        throw;
    }
}

HeadlessChromium::Json ViewerPage::ping(double seconds) {
    return browser_.evaluate(page_, "viewer.ping(" + std::to_string(int(seconds * 1000)) + ")", seconds + 10);
}

std::int64_t ViewerPage::framesDecoded(std::int64_t frames, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::int64_t decoded = browser_.evaluate(page_, "viewer.framesDecoded()").get<std::int64_t>();
        // The count is read before the clock, so even a limit of zero gives one reading. After a
        // timeout the result is below `frames`, and the caller has to compare.
        if (decoded >= frames || std::chrono::steady_clock::now() >= deadline) return decoded;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void ViewerPage::heartbeat(double seconds) {
    browser_.evaluate(page_, "viewer.heartbeat(" + std::to_string(int(seconds * 1000)) + ")");
}

std::vector<double> ViewerPage::decodingRates(int slices, double seconds) {
    auto count = [&] { return browser_.evaluate(page_, "viewer.framesDecoded()").get<std::int64_t>(); };
    std::vector<double> rates;
    auto start = std::chrono::steady_clock::now();
    std::int64_t first = count();
    for (int slice = 0; slice < slices; ++slice) {
        std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
        const std::int64_t last = count();
        const auto end = std::chrono::steady_clock::now();
        // Divides by the time measured, not the time asked for, because waking and counting take
        // time too: 60 frames in 2.5 s give 24.
        rates.push_back(double(last - first) / std::chrono::duration<double>(end - start).count());
        // The next slice begins at this reading, so no frame falls between two slices or counts in
        // both.
        start = end;
        first = last;
    }
    return rates;
}

std::string ViewerPage::codec() { return browser_.evaluate(page_, "viewer.codec()").get<std::string>(); }

HeadlessChromium::Json ViewerPage::state() { return browser_.evaluate(page_, "viewer.state()"); }

ViewerPage::Picture ViewerPage::picture() {
    auto value = browser_.evaluate(page_, "viewer.picture()");
    Picture picture;
    picture.width = value.at("width").get<int>();
    picture.height = value.at("height").get<int>();
    auto luma = crypto::base64Decode(value.at("luma").get<std::string>());
    // The luma is one byte per pixel with no row padding, so 640x360 needs exactly 230400 bytes. A
    // picture of 0x0 with no luma passes here and is reported by showsTestPicture.
    if (!luma || luma->size() != std::size_t(picture.width) * std::size_t(picture.height))
        throw std::runtime_error("the page's picture does not decode");
    picture.luma.assign(luma->begin(), luma->end());
    return picture;
}

::testing::AssertionResult showsTestPicture(const ViewerPage::Picture& picture, std::uint32_t source) {
    if (picture.width == 0) return ::testing::AssertionFailure() << "the page shows no video";
    // The width is passed twice because the rows are packed: it is the stride as well.
    auto seen = sim::TestPicture::read(picture.luma.data(), picture.width, picture.width, picture.height);
    if (!seen) return ::testing::AssertionFailure() << "no code strip in the page's " << picture.width << "x" << picture.height << " picture";
    // The strip holds only 16 bits of the source, so source 65613 would be seen as 77.
    if (seen->source != (source & 0xffff))
        return ::testing::AssertionFailure() << "the picture is of source " << seen->source << ", not " << source;
    // A few levels of compression and colour-conversion noise; a wrong or shifted picture is far above.
    double difference = sim::TestPicture::lumaDifference(picture.luma.data(), picture.width, picture.width,
                                                          picture.height, seen->source, seen->frame);
    if (difference > 8) return ::testing::AssertionFailure() << "frame " << seen->frame << " differs by " << difference;
    return ::testing::AssertionSuccess() << "frame " << seen->frame << " of source " << seen->source << ", difference "
                                         << difference;
}

// Only the tab goes; the browser keeps running and can open further pages.
void ViewerPage::close() { browser_.close(page_); }

}  // namespace quendrift::testing
