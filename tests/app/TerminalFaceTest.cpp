// The headless agent's face on its terminal: the pairing link, the questions in place of the dashboard's
// prompt, and the answers that reach Host::decide.

#include "app/TerminalFace.hpp"

#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using platform::InterfaceKind;
using sim::ScriptedInterfaces;
using testing::HostHarness;
using testing::RecordingPeer;

struct TerminalFaceTest : ::testing::Test {
    HostHarness h;
    platform::DisplayID main = 0;
    std::string shown;  // everything the face wrote
    std::shared_ptr<TerminalFace> face;

    void SetUp() override {
        main = h.plugInDisplay("Main", 1);
        h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
        h.start();
        face = TerminalFace::make(h.queue, h.host, h.computer.displays, [this](const std::string& text) { shown += text; },
                                  false);
        h.queue.runUntilIdle();
    }
    // What the face wrote since the last call.
    std::string taken() { return std::exchange(shown, std::string()); }
    void type(const std::string& line) {
        face->line(line);
        h.queue.runUntilIdle();
    }
};

TEST_F(TerminalFaceTest, ShowsAPairingLinkOnceTheAgentListensAndANewOneOnRequest) {
    ASSERT_TRUE(h.host->published().ticket->has_value());
    auto first = (*h.host->published().ticket)->uri;
    auto text = taken();
    EXPECT_NE(text.find("  " + first + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("quendrift-test-viewer pair '" + first + "'"), std::string::npos) << text;

    h.queue.advance(120);  // the code lapses
    EXPECT_NE(taken().find("no longer valid"), std::string::npos);
    type("");
    ASSERT_TRUE(h.host->published().ticket->has_value());
    EXPECT_NE((*h.host->published().ticket)->uri, first);
    EXPECT_NE(taken().find((*h.host->published().ticket)->uri), std::string::npos);
}

TEST_F(TerminalFaceTest, APairingIsAllowedOnlyByAYes) {
    for (const std::string answer : {"", "n", "whatever", "y"}) {
        SCOPED_TRACE(answer);
        auto peer = h.presentApproval(Approval::Pair{}, "Tablet");
        h.queue.runUntilIdle();
        EXPECT_NE(taken().find("\"Tablet\" asks to pair with this computer. Allow? [y/N]"), std::string::npos);
        type(answer);
        EXPECT_FALSE(h.host->published().approval->has_value());
        ASSERT_TRUE(peer->finished);
        EXPECT_EQ((*peer->finished)["type"], answer == "y" ? "paired" : "error");
        EXPECT_NE(taken().find(answer == "y" ? "Allowed." : "Refused."), std::string::npos);
    }
}

TEST_F(TerminalFaceTest, AShareIsAllowedWithTheSourceThePersonPicks) {
    h.host->persist({HostHarness::device()});
    auto peer = h.presentApproval(Approval::Share{HostHarness::device()}, "Phone");
    h.queue.runUntilIdle();
    auto question = taken();
    EXPECT_NE(question.find("\"Phone\" asks to see this computer.\n  1) Main"), std::string::npos) << question;

    type("2");
    EXPECT_NE(taken().find("There is no source 2"), std::string::npos);
    EXPECT_TRUE(h.host->published().approval->has_value()) << "the question still waits";

    type("1");
    ASSERT_TRUE(h.host->session());
    EXPECT_EQ(h.host->session()->input->source().displayID(), main);
    EXPECT_NE(taken().find("Sharing Main"), std::string::npos);

    type("stop");
    EXPECT_FALSE(h.host->session());
    EXPECT_NE(taken().find("The share has ended."), std::string::npos);
}

}  // namespace
}  // namespace quendrift
