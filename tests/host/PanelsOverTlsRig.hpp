#pragma once

// Panels of one viewer over real TLS 1.3 on 127.0.0.1: the Host on the simulated computer with two
// displays, one registered phone, and the steps every panel test takes (the first panel allowed with a
// display picked, the agent's virtual displays wired to the coordinator).

#include "support/TlsAgent.hpp"

#include "displays/VirtualDisplayWorkspace.hpp"
#include "platform/sim/MemoryDefaults.hpp"

#include <gtest/gtest.h>

namespace quendrift::testing {

inline const std::string phoneToken(64, 'c');

// The reply a registered LAN viewer gets for a refusal.
inline Json refusal(const std::string& message, const std::string& code) {
    return Json{{"type", "error"}, {"message", message}, {"code", code}, {"remoteVersion", 1}};
}

class PanelsOverTlsRig : public ::testing::Test, protected TlsAgent {
protected:
    void SetUp() override {
        main = h.plugInDisplay("Main", 1, 640, 360);
        side = h.plugInDisplay("Side", 2, 640, 360);
        h.computer.captureKit->setManualPictures(true);
        h.files().write(RegisteredDevice::encodeList({RegisteredDevice("PHONE-1", "Phone", Host::digest(phoneToken))}),
                        h.files().file(RegisteredDevice::fileName));
        listen();
    }

    Json connectMessage(Json extra = Json::object()) {
        Json message = {{"type", "connect"}, {"version", 1}, {"id", "PHONE-1"}, {"token", phoneToken}};
        message.update(extra);
        return message;
    }

    // The user allows the pending request with the display picked in the dashboard; the viewer's next
    // message must be "ready".
    Json allow(TestViewer& viewer, platform::DisplayID display) {
        h.queue.runUntilIdle();
        h.host->sources().select("display-" + std::to_string(display));
        h.host->decide({.allow = true});
        auto ready = viewer.nextMessage();
        EXPECT_TRUE(ready);
        if (!ready) return {};
        EXPECT_EQ(ready->at("type"), "ready") << ready->dump();
        return *ready;
    }

    // The first panel on the main display; its workspace secret.
    std::string sharePrimary() {
        auto& viewer = connect();
        EXPECT_TRUE(viewer.connected());
        viewer.send(connectMessage());
        EXPECT_EQ(viewer.nextMessage(), (Json{{"type", "pending"}}));
        auto ready = allow(viewer, main);
        primary = &viewer;
        return ready.value("workspace", "");
    }

    // The viewer's next control message while virtual time moves on (a minute at most).
    std::optional<Json> awaitMessage(TestViewer& viewer) {
        for (int i = 0; i < 1200; ++i) {
            h.queue.advance(0.05);
            while (auto packet = viewer.nextPacket(0.002))
                if (packet->type == 1) return packet->json();
        }
        return std::nullopt;
    }

    platform::DisplayID main = 0, side = 0;
    TestViewer* primary = nullptr;
};

// The agent's virtual displays on the simulated computer, wired to the coordinator as the app wires them.
inline std::shared_ptr<VirtualDisplayWorkspace> wireWorkspace(HostHarness& h) {
    VirtualDisplayWorkspace::Options options;
    options.creationLockPath = h.dir / "workspace.lock";
    auto workspace = VirtualDisplayWorkspace::make(h.queue, h.computer.displays, std::make_shared<sim::MemoryDefaults>(),
                                                   std::move(options));
    std::weak_ptr<Host> weak = h.host;
    // The capture framework lists a new display once it shows.
    workspace->onDisplayAvailable = [weak, &h](const VirtualDisplayWorkspace::Display& display,
                                               const std::optional<std::string>& identity) {
        sim::SimPlatform::listDisplay(*h.computer.displays, *h.computer.content, display.displayID);
        if (auto host = weak.lock()) host->workspaceDisplayDidAppear(display.displayID, identity);
    };
    workspace->onDisplayInvalidated = [weak](const VirtualDisplayWorkspace::Display& display) {
        if (auto host = weak.lock()) host->workspaceDisplayWillDisappear(display.displayID);
    };
    h.host->setWideWorkspace(workspace);
    return workspace;
}

}  // namespace quendrift::testing
