// The X11 desktop layers against a private Xvfb server: displays, the window list and its owners, the
// screen-recording permission, and the capture streams with their frame records. Streams run on real
// threads, so the tests wait with ManualQueue::runUntil.

#include "platform/SerialQueue.hpp"
#include "platform/ffmpeg/Nv12Converter.hpp"
#include "platform/sim/ManualQueue.hpp"
#include "platform/sim/SimPermissions.hpp"
#include "platform/linux/x11/DamageWatch.hpp"
#include "platform/linux/x11/X11CaptureKit.hpp"
#include "platform/linux/x11/X11Desktop.hpp"
#include "platform/linux/x11/X11DisplaySystem.hpp"
#include "platform/linux/x11/X11Permissions.hpp"
#include "platform/linux/x11/X11WindowOwners.hpp"
#include "support/Xvfb.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <mutex>

namespace quendrift::platform::x11 {
namespace {

using Kit = CaptureKit;
using testing::TestWindow;

constexpr int screenWidth = 1280, screenHeight = 720;

class X11LayersTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server = testing::XvfbServer::start(screenWidth, screenHeight, why);
        if (!server) GTEST_SKIP() << why;
        connection = XcbConnection::open(server->display());
        kit = std::make_unique<X11CaptureKit>(queue, connection, [] { return std::make_unique<Nv12Converter>(); });
    }

    Kit::ShareableContent listing() {
        std::optional<Kit::ShareableContent> content;
        std::exception_ptr error;
        kit->getShareableContent([&](Kit::ShareableContent c) { content = std::move(c); },
                                 [&](std::exception_ptr e) { error = e; });
        EXPECT_TRUE(queue.runUntil([&] { return content || error; }, 10));
        if (!content) throw std::runtime_error("no listing");
        return *content;
    }

    // The samples of one running stream, collected on a serial queue of their own.
    struct Stream {
        std::shared_ptr<SerialQueue> queue = std::make_shared<ThreadSerialQueue>("test.samples");
        std::mutex mutex;
        std::vector<Kit::Sample> samples;
        std::optional<CaptureKitError> stopped;
        std::shared_ptr<Kit::Stream> stream;

        // The stream's thread ends first, then the samples still queued are handled.
        ~Stream() {
            stream.reset();
            queue.reset();
        }

        std::size_t pictures() {
            std::lock_guard lock(mutex);
            return std::size_t(std::count_if(samples.begin(), samples.end(), [](auto& s) { return s.image != nullptr; }));
        }
        Kit::Sample lastPicture() {
            std::lock_guard lock(mutex);
            for (auto it = samples.rbegin(); it != samples.rend(); ++it)
                if (it->image) return *it;
            return {};
        }
    };

    std::unique_ptr<Stream> start(const Kit::ContentFilter& filter, int width, int height) {
        auto s = std::make_unique<Stream>();
        Kit::StreamConfiguration configuration;
        configuration.width = width;
        configuration.height = height;
        configuration.minimumFrameIntervalTimescale = 30;
        configuration.showsCursor = false;
        Stream* raw = s.get();
        s->stream = kit->makeStream(filter, configuration, [raw](const CaptureKitError& e) { raw->stopped = e; });
        s->stream->addStreamOutput(Kit::OutputType::screen, s->queue, [raw, this](const Kit::Sample& sample) {
            {
                std::lock_guard lock(raw->mutex);
                raw->samples.push_back(sample);
            }
            queue.post([] {});  // wakes a runUntil that waits for samples
        });
        bool started = false;
        std::exception_ptr error;
        s->stream->startCapture([&](std::exception_ptr e) {
            error = e;
            started = true;
        });
        EXPECT_TRUE(queue.runUntil([&] { return started; }, 10));
        EXPECT_FALSE(error);
        return s;
    }

    void stop(Stream& s) {
        bool done = false;
        s.stream->stopCapture([&](std::exception_ptr) { done = true; });
        queue.runUntil([&] { return done; }, 10);
    }

    // A picture that satisfies `check`, waiting for new ones up to a few seconds.
    template <class F>
    bool eventually(Stream& s, F check) {
        return queue.runUntil(
            [&] {
                auto sample = s.lastPicture();
                return sample.image && check(sample);
            },
            10);
    }

    sim::ManualQueue queue;
    std::unique_ptr<testing::XvfbServer> server;
    std::shared_ptr<XcbConnection> connection;
    std::unique_ptr<X11CaptureKit> kit;
};

double luma(const PixelBuffer& p, int x, int y, int w, int h) {
    return testing::meanLuma(p.luma(), p.lumaStride(), x, y, w, h);
}

// Video-range luma of the test window's halves and of the black root.
constexpr double white = 235, grey = 126, black = 16;
constexpr double tolerance = 6;

TEST_F(X11LayersTest, TheScreenIsOneMainDisplayAtTheOrigin) {
    X11DisplaySystem displays(queue, connection);
    auto ids = displays.onlineDisplays();
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 1u);
    auto display = displays.display(ids->front());
    ASSERT_TRUE(display);
    EXPECT_EQ(displays.mainDisplay(), display->id);
    EXPECT_TRUE(display->main);
    EXPECT_TRUE(display->active);
    EXPECT_EQ(display->bounds, (Rect{{0, 0}, {screenWidth, screenHeight}}));
    EXPECT_EQ(display->pixelWidth, screenWidth);
    EXPECT_EQ(display->pixelHeight, screenHeight);
    EXPECT_EQ(display->rotation, 0);
    ASSERT_TRUE(display->uuid);
    EXPECT_EQ(display->uuid->size(), 36u);
    EXPECT_EQ(displays.displayWithUUID(*display->uuid), display->id);
    EXPECT_EQ(displays.displayWithUUID("00000000-0000-0000-0000-000000000000"), nullDisplay);
    ASSERT_TRUE(display->currentMode);
    EXPECT_EQ(display->currentMode->width, screenWidth);
    auto modes = displays.modes(display->id);
    EXPECT_TRUE(std::any_of(modes.begin(), modes.end(), [&](auto& m) { return m == *display->currentMode; }));
    EXPECT_FALSE(displays.display(display->id + 1000));
    EXPECT_TRUE(displays.modes(display->id + 1000).empty());
    // The pointer, where another client put it.
    xcb_warp_pointer(connection->get(), XCB_NONE, connection->root(), 0, 0, 0, 0, 37, 41);
    xcb_flush(connection->get());
    EXPECT_EQ(displays.cursorLocation(), (Point{37, 41}));
    // Xvfb has no output for virtual displays: that is said, not pretended.
    EXPECT_FALSE(displays.supportsVirtualDisplays());
    EXPECT_EQ(displays.createVirtualDisplay({"Pelmora V1", 1, 1, 1, 1920, 1080, {509, 286}}), nullptr);

    // The capture listing names the same display, in the same place.
    auto content = listing();
    ASSERT_EQ(content.displays.size(), 1u);
    EXPECT_EQ(content.displays[0].displayID, display->id);
    EXPECT_EQ(content.displays[0].frame, display->bounds);
    EXPECT_EQ(content.displays[0].width, screenWidth);
    EXPECT_EQ(content.displays[0].pointPixelScale, 1);
}

TEST_F(X11LayersTest, ADisplayThatChangesModeIsReportedAndReadAfresh) {
    X11DisplaySystem displays(queue, connection);
    int changes = 0;
    auto subscription = displays.observeChanges([&] { ++changes; });
    const DisplayID id = displays.mainDisplay();
    ASSERT_NE(id, nullDisplay);

    // Another client (as a settings tool would) gives the output an 800 × 600 mode and shows it.
    ConnectionOwned tool(xcb_connect(server->display().c_str(), nullptr));
    xcb_connection_t* c = tool.get();
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    Reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    ASSERT_TRUE(resources);
    xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(resources.get())[0];
    xcb_randr_output_t output = id;
    xcb_randr_mode_info_t info{};
    info.width = 800;
    info.height = 600;
    info.dot_clock = 800 * 600 * 50;  // 50 Hz
    info.htotal = 800;
    info.vtotal = 600;
    info.name_len = 7;
    Reply<xcb_randr_create_mode_reply_t> mode(
        xcb_randr_create_mode_reply(c, xcb_randr_create_mode(c, root, info, 7, "800x600"), nullptr));
    ASSERT_TRUE(mode);
    Reply<xcb_generic_error_t>(xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, mode->mode)));
    Reply<xcb_randr_set_crtc_config_reply_t> set(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, resources->config_timestamp, 0, 0, mode->mode,
                                  XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
        nullptr));
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, XCB_RANDR_SET_CONFIG_SUCCESS);
    tool.reset();

    ASSERT_TRUE(queue.runUntil([&] { return changes > 0; }, 10));
    auto display = displays.display(id);
    ASSERT_TRUE(display);
    EXPECT_EQ(display->bounds, (Rect{{0, 0}, {800, 600}}));
    ASSERT_TRUE(display->currentMode);
    EXPECT_EQ(display->currentMode->id, std::int32_t(mode->mode));
    EXPECT_NEAR(display->currentMode->refreshRate, 50, 0.01);
    auto modes = displays.modes(id);
    EXPECT_TRUE(std::any_of(modes.begin(), modes.end(), [&](auto& m) { return m.width == 800 && m.height == 600; }));

    // Without the subscription, nothing is called.
    subscription.reset();
    const int seen = changes;
    queue.runUntilIdle();
    EXPECT_EQ(changes, seen);
}

// The coordinator asks for displays several times a frame: the layout read last answers until the
// server says it changed.
TEST_F(X11LayersTest, DisplayQueriesGoToTheServerOnlyAfterTheLayoutChanged) {
    X11DisplaySystem displays(queue, connection);
    int changes = 0;
    auto subscription = displays.observeChanges([&] { ++changes; });
    const DisplayID id = displays.mainDisplay();
    ASSERT_NE(id, nullDisplay);
    // Requests our connection sent while `queries` ran, by the sequence numbers of two no-ops around it.
    auto requestsDuring = [&](auto queries) {
        xcb_connection_t* c = connection->get();
        const unsigned before = xcb_no_operation(c).sequence;
        queries();
        return xcb_no_operation(c).sequence - before - 1;
    };
    auto askEverything = [&] {
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(displays.display(id));
            EXPECT_TRUE(displays.onlineDisplays());
            EXPECT_EQ(displays.mainDisplay(), id);
            EXPECT_FALSE(displays.modes(id).empty());
        }
    };
    EXPECT_EQ(requestsDuring(askEverything), 0u);

    // Another client sets a property on the output: the layout is read again, once.
    ConnectionOwned tool(xcb_connect(server->display().c_str(), nullptr));
    xcb_connection_t* c = tool.get();
    Reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 10, "BENCH_NOTE"), nullptr));
    ASSERT_TRUE(atom);
    const std::uint8_t note = 1;
    ASSERT_FALSE(Reply<xcb_generic_error_t>(xcb_request_check(
        c, xcb_randr_change_output_property_checked(c, id, atom->atom, XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE, 1, &note))));
    tool.reset();
    ASSERT_TRUE(queue.runUntil([&] { return changes > 0; }, 10));
    EXPECT_GT(requestsDuring([&] { EXPECT_TRUE(displays.display(id)); }), 0u);
    EXPECT_EQ(requestsDuring(askEverything), 0u);
}

TEST(X11Desktop, UuidsAndEdidNumbers) {
    // The same monitor on the same connector keeps its UUID; another connector or serial changes it.
    auto a = X11Desktop::uuidFor("HDMI-1", 0x4C2D, 0x0F55, 7);
    EXPECT_EQ(a, X11Desktop::uuidFor("HDMI-1", 0x4C2D, 0x0F55, 7));
    EXPECT_NE(a, X11Desktop::uuidFor("HDMI-2", 0x4C2D, 0x0F55, 7));
    EXPECT_NE(a, X11Desktop::uuidFor("HDMI-1", 0x4C2D, 0x0F55, 8));
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '5');
    EXPECT_EQ(a, [&] {
        std::string upper = a;
        for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }());

    std::vector<std::uint8_t> edid(128, 0);
    const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    edid[8] = 0x4C, edid[9] = 0x2D, edid[10] = 0x55, edid[11] = 0x0F;
    edid[12] = 0x78, edid[13] = 0x56, edid[14] = 0x34, edid[15] = 0x12;
    auto numbers = X11Desktop::edidNumbers(edid.data(), edid.size());
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->vendor, 0x4C2Du);
    EXPECT_EQ(numbers->model, 0x0F55u);
    EXPECT_EQ(numbers->serial, 0x12345678u);
    EXPECT_FALSE(X11Desktop::edidNumbers(edid.data(), 127));  // short
    edid[0] = 1;
    EXPECT_FALSE(X11Desktop::edidNumbers(edid.data(), edid.size()));  // no header
}

TEST_F(X11LayersTest, ListsTheWindowsOfTheDesktopWithTheirOwners) {
    const std::int32_t owner = server->pid();
    TestWindow window(server->display(), 100, 80, 400, 300, "패턴 창", owner);
    TestWindow unowned(server->display(), 600, 80, 200, 100, "no owner", 0);

    auto content = listing();
    auto found = std::find_if(content.windows.begin(), content.windows.end(),
                              [&](auto& w) { return w.windowID == window.id(); });
    ASSERT_NE(found, content.windows.end());
    EXPECT_EQ(found->title, "패턴 창");
    EXPECT_EQ(found->frame, (Rect{{100, 80}, {400, 300}}));
    EXPECT_TRUE(found->onScreen);
    EXPECT_EQ(found->windowLayer, 0);
    ASSERT_TRUE(found->owningApplication);
    EXPECT_EQ(found->owningApplication->processID, owner);
    EXPECT_EQ(found->owningApplication->applicationName, "Pattern Maker");
    EXPECT_EQ(found->owningApplication->bundleIdentifier, "patterns");
    EXPECT_TRUE(std::any_of(content.applications.begin(), content.applications.end(),
                            [&](auto& a) { return a.processID == owner; }));
    // The newest window is on top, and the list runs from the top down.
    EXPECT_EQ(content.windows.front().windowID, unowned.id());
    auto other = std::find_if(content.windows.begin(), content.windows.end(),
                              [&](auto& w) { return w.windowID == unowned.id(); });
    ASSERT_NE(other, content.windows.end());
    // A process id of 0 names no process: the X-Resource extension names the client that made the
    // window, this test.
    ASSERT_TRUE(other->owningApplication);
    EXPECT_EQ(other->owningApplication->processID, std::int32_t(getpid()));

    X11WindowOwners owners(connection);
    auto entries = owners.entries(window.id());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].windowNumber, std::int64_t(window.id()));
    EXPECT_EQ((*entries)[0].ownerProcessID, owner);
    EXPECT_EQ(owners.entries(unowned.id())->at(0).ownerProcessID, std::int64_t(getpid()));

    window.destroy();
    EXPECT_TRUE(owners.entries(window.id())->empty());
    content = listing();
    EXPECT_TRUE(std::none_of(content.windows.begin(), content.windows.end(),
                             [&](auto& w) { return w.windowID == window.id(); }));
}

TEST_F(X11LayersTest, ScreenRecordingIsAllowedWhileTheServerLetsUsReadTheScreen) {
    auto accessibility = std::make_shared<sim::SimPermissions>(true, false);
    X11Permissions permissions(connection, accessibility);
    EXPECT_TRUE(permissions.screenRecordingAllowed());
    EXPECT_FALSE(permissions.accessibilityTrusted());  // answered by the simulated computer
    server.reset();  // the server goes away
    EXPECT_FALSE(permissions.screenRecordingAllowed());
}

TEST_F(X11LayersTest, ADisplayStreamShowsTheWindowInItsPlace) {
    TestWindow window(server->display(), 200, 100, 400, 300, "pattern", server->pid());
    auto content = listing();
    ASSERT_FALSE(content.displays.empty());
    auto display = content.displays[0];
    // Half size: each window pixel is half a picture pixel.
    auto s = start(Kit::ContentFilter::displayExcludingWindows(display), screenWidth / 2, screenHeight / 2);
    ASSERT_TRUE(queue.runUntil([&] { return s->pictures() >= 1; }, 10));
    auto sample = s->lastPicture();
    ASSERT_TRUE(sample.info);
    EXPECT_EQ(sample.info->status, std::int64_t(Kit::FrameStatus::complete));
    EXPECT_EQ(sample.info->screenRect, display.frame);
    EXPECT_EQ(sample.info->contentRect, (Rect{{0, 0}, {screenWidth / 2, screenHeight / 2}}));
    EXPECT_EQ(sample.info->scaleFactor, 1);
    ASSERT_TRUE(sample.info->displayTime);
    const auto& p = *sample.image;
    ASSERT_EQ(p.width(), screenWidth / 2);
    // Window at (100, 50)-(300, 200) in the picture: white left half, grey right half, black around.
    EXPECT_NEAR(luma(p, 105, 55, 90, 140), white, tolerance);
    EXPECT_NEAR(luma(p, 205, 55, 90, 140), grey, tolerance);
    EXPECT_NEAR(luma(p, 0, 0, 90, 40), black, tolerance);
    EXPECT_NEAR(luma(p, 310, 0, 300, 300), black, tolerance);

    // An unchanged screen sends idle samples without pictures; a change sends a picture again.
    const std::size_t before = s->pictures();
    ASSERT_TRUE(queue.runUntil([&] {
        std::lock_guard lock(s->mutex);
        return std::any_of(s->samples.begin(), s->samples.end(),
                           [](auto& x) { return !x.image && x.info->status == std::int64_t(Kit::FrameStatus::idle); });
    }, 10));
    EXPECT_LE(s->pictures(), before + 1);
    window.moveTo(0, 0);
    EXPECT_TRUE(eventually(*s, [&](const Kit::Sample& x) { return luma(*x.image, 5, 5, 90, 140) > white - tolerance; }));
    stop(*s);
    EXPECT_FALSE(s->stopped);
}

// Whether the watch reports a change once every event of what the window's client did so far has
// reached the watch's connection: the window's requests are handled (sync), and a round trip on the
// watch's own connection brings the events the server queued for it before its reply.
void roundTrip(XcbConnection& own) {
    reply<xcb_get_input_focus_reply_t>(own.get(), xcb_get_input_focus(own.get()), xcb_get_input_focus_reply);
}
bool changeReported(TestWindow& window, XcbConnection& own, DamageWatch& watch) {
    window.sync();
    roundTrip(own);
    return watch.pending();
}
// Takes the change, and waits until the server has started the watch's new period, so that what
// another client draws next is not counted in the old one.
bool take(XcbConnection& own, DamageWatch& watch) {
    const bool changed = watch.takeChanged();
    roundTrip(own);
    return changed;
}

// The change events the capture waits on: the first take reports a change, an unchanged screen none,
// drawing in the watched area one; drawing only outside it none; a change taken and given back is
// reported again.
TEST_F(X11LayersTest, DamageEventsTellAChangedAreaFromAStillOne) {
    auto own = XcbConnection::open(server->display());
    auto watch = DamageWatch::make(*own, own->root(), false);
    ASSERT_TRUE(watch) << "Xvfb offers the DAMAGE extension";
    // Xvfb draws the pointer into the screen and puts it back whenever it goes idle, which damages the
    // screen around the pointer (in the middle) at moments of its own: the watch looks at the left part.
    watch->watchArea(Rect{{0, 0}, {560, screenHeight}});
    EXPECT_TRUE(take(*own, *watch));
    EXPECT_FALSE(take(*own, *watch));

    TestWindow window(server->display(), 100, 100, 200, 200, "pattern", server->pid());
    EXPECT_TRUE(changeReported(window, *own, *watch));
    EXPECT_TRUE(take(*own, *watch));
    EXPECT_FALSE(changeReported(window, *own, *watch));

    // The window moves within the part that is not watched.
    window.moveTo(900, 300);
    EXPECT_TRUE(changeReported(window, *own, *watch));  // where it was, on the left, shows the root again
    take(*own, *watch);
    window.moveTo(1000, 400);
    EXPECT_FALSE(changeReported(window, *own, *watch));
    window.moveTo(200, 400);
    EXPECT_TRUE(changeReported(window, *own, *watch));
    EXPECT_TRUE(take(*own, *watch));
    watch->again();
    EXPECT_TRUE(take(*own, *watch));

    // Watched everywhere (the server then tells only that the damage is no longer empty): each change
    // after a take is reported again, wherever it is.
    watch->watchArea(std::nullopt);
    take(*own, *watch);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        window.moveTo(900 + 20 * i, 300);
        EXPECT_TRUE(changeReported(window, *own, *watch));
        EXPECT_TRUE(take(*own, *watch));
    }
}

TEST_F(X11LayersTest, AWindowStreamFollowsTheWindowAndEndsWhenItCloses) {
    auto window = std::make_unique<TestWindow>(server->display(), 100, 60, 400, 300, "pattern", server->pid());
    TestWindow cover(server->display(), 50, 50, 200, 200, "cover", server->pid());  // lies over its left part
    auto content = listing();
    auto listed = std::find_if(content.windows.begin(), content.windows.end(),
                               [&](auto& w) { return w.windowID == window->id(); });
    ASSERT_NE(listed, content.windows.end());
    auto s = start(Kit::ContentFilter::desktopIndependentWindow(*listed), 400, 300);
    ASSERT_TRUE(queue.runUntil([&] { return s->pictures() >= 1; }, 10));
    auto sample = s->lastPicture();
    EXPECT_EQ(sample.info->screenRect, (Rect{{100, 60}, {400, 300}}));
    EXPECT_EQ(sample.info->contentRect, (Rect{{0, 0}, {400, 300}}));
    // The whole window, also where another window covers it on screen.
    EXPECT_NEAR(luma(*sample.image, 10, 10, 180, 280), white, tolerance);
    EXPECT_NEAR(luma(*sample.image, 210, 10, 180, 280), grey, tolerance);

    // A move changes where the window is, not the picture.
    window->moveTo(300, 200);
    EXPECT_TRUE(eventually(*s, [](const Kit::Sample& x) { return x.info->screenRect == Rect{{300, 200}, {400, 300}}; }));
    // A resize keeps the window's shape inside the picture: 200 × 300 fills the left half (the white
    // half of the window's tile).
    window->resize(200, 300);
    EXPECT_TRUE(eventually(*s, [](const Kit::Sample& x) {
        return x.info->screenRect == Rect{{300, 200}, {200, 300}} && x.info->contentRect == Rect{{0, 0}, {200, 300}};
    }));
    auto resized = s->lastPicture();
    EXPECT_NEAR(luma(*resized.image, 10, 10, 180, 280), white, tolerance);
    EXPECT_NEAR(luma(*resized.image, 210, 10, 180, 280), black, tolerance);  // outside the content

    // Closing the window ends the stream: the source is gone.
    window.reset();
    ASSERT_TRUE(queue.runUntil([&] { return s->stopped.has_value(); }, 10));
    EXPECT_EQ(s->stopped->code, CaptureKitError::sourceUnavailable);
}

TEST_F(X11LayersTest, StartsAndScreenshotsOfSourcesThatAreGoneFail) {
    auto content = listing();
    Kit::Window ghost;
    ghost.windowID = 0x7FFFFF;  // no such window
    ghost.frame = Rect{{0, 0}, {200, 200}};
    Kit::Display gone = content.displays.at(0);
    gone.displayID += 1000;

    struct Case {
        const char* name;
        Kit::ContentFilter filter;
    };
    for (auto& [name, filter] : std::vector<Case>{{"window", Kit::ContentFilter::desktopIndependentWindow(ghost)},
                                                  {"display", Kit::ContentFilter::displayExcludingWindows(gone)}}) {
        SCOPED_TRACE(name);
        Kit::StreamConfiguration configuration;
        configuration.width = 200;
        configuration.height = 200;
        auto stream = kit->makeStream(filter, configuration, nullptr);
        std::optional<std::exception_ptr> started;
        stream->startCapture([&](std::exception_ptr e) { started = e; });
        ASSERT_TRUE(queue.runUntil([&] { return started.has_value(); }, 10));
        ASSERT_TRUE(*started);
        try {
            std::rethrow_exception(*started);
        } catch (const CaptureKitError& e) {
            EXPECT_EQ(e.code, CaptureKitError::sourceUnavailable);
        }

        std::optional<std::exception_ptr> shot;
        kit->captureScreenshot(filter, configuration, [&](std::optional<Kit::Sample> s, std::exception_ptr e) {
            EXPECT_FALSE(s);
            shot = e;
        });
        ASSERT_TRUE(queue.runUntil([&] { return shot.has_value(); }, 10));
        EXPECT_TRUE(*shot);
    }

    // A screenshot of the display that exists is one picture of the configured size.
    std::optional<Kit::Sample> picture;
    Kit::StreamConfiguration configuration;
    configuration.width = 320;
    configuration.height = 180;
    kit->captureScreenshot(Kit::ContentFilter::displayExcludingWindows(content.displays[0]), configuration,
                           [&](std::optional<Kit::Sample> s, std::exception_ptr) { picture = s; });
    ASSERT_TRUE(queue.runUntil([&] { return picture.has_value(); }, 10));
    ASSERT_TRUE(picture->image);
    EXPECT_EQ(picture->image->width(), 320);
    EXPECT_EQ(picture->image->height(), 180);
    EXPECT_THROW(kit->makeStream(Kit::ContentFilter::displayExcludingWindows(content.displays[0]), {}, nullptr),
                 CaptureKitError);
}

}  // namespace
}  // namespace quendrift::platform::x11
