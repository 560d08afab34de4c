/*
 * Checks the plain records behind an approval: which accessors answer for each kind of approval,
 * when a preapproval counts as a live virtual display, and how a Uuid is read and printed. The
 * records are built directly from their fields, and the tests share no state. An accessor that
 * does not fit the kind gives null or an empty optional, so callers must test the result before
 * using it.
 */
#include "core/Approval.hpp"
#include "core/PairingTicket.hpp"
#include "core/RemoteReadiness.hpp"
#include "core/SharedPanel.hpp"
#include "core/WorkspacePreapproval.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using Mode = VirtualDisplayWorkspaceTypes::Mode;

TEST(Approval, ComputedPropertiesFollowTheKind) {
    RegisteredDevice device("A", "진의 iPad", "D");
    Approval::VirtualDisplay wide{Mode::wide3440x1440, std::nullopt, std::nullopt};
    struct Case {
        const char* name;
        Approval::Kind kind;
        bool pairing;
        std::optional<WorkspacePanel> panel;
        bool hasWide;
        bool hasDevice;
    } cases[] = {
        {"pair", Approval::Pair{}, true, std::nullopt, false, false},
        {"share", Approval::Share{device}, false, std::nullopt, false, true},
        {"additional", Approval::AdditionalDisplay{device, WorkspacePanel::second, "W"}, false, WorkspacePanel::second,
         false, true},
        {"wide", Approval::WideDisplay{device, WorkspacePanel::third, "W", wide}, false, WorkspacePanel::third, true, true},
    };
    for (auto& c : cases) {
        Approval approval{nullptr, "이름", c.kind};
        EXPECT_EQ(approval.isPairing(), c.pairing) << c.name;
        EXPECT_EQ(approval.additionalPanel(), c.panel) << c.name;
        EXPECT_EQ(approval.wideDisplay() != nullptr, c.hasWide) << c.name;
        EXPECT_EQ(approval.sharingDevice() != nullptr, c.hasDevice) << c.name;
        // Pairing has no sharing device, so reading the name without this guard would dereference
        // null.
        if (c.hasDevice) {
            EXPECT_EQ(approval.sharingDevice()->name(), "진의 iPad");
        }
    }

    Approval approval{nullptr, "이름", Approval::WideDisplay{device, WorkspacePanel::second, "W", wide}};
    EXPECT_FALSE(approval.wideDisplay()->mirrorsPhysical);
    // The accessor points into the approval itself, not at a copy, so the write shows in the next
    // call.
    approval.wideDisplay()->mirrorsPhysical = true;  // the user's choice in the prompt
    EXPECT_TRUE(approval.wideDisplay()->mirrorsPhysical);
    EXPECT_EQ(approval.wideDisplay()->mode, Mode::wide3440x1440);
}

TEST(WorkspacePreapproval, LiveVirtualDisplayIsTheOneWithAnEpoch) {
    WorkspacePreapproval preapproval{Uuid::random(), "A", WorkspacePanel::second, "모니터", 5, {}, std::nullopt};
    EXPECT_FALSE(preapproval.isLiveVirtualDisplay());
    // A default-built Uuid is enough, because only the presence of an epoch counts, not its value.
    preapproval.nativeEpoch = Uuid();
    EXPECT_TRUE(preapproval.isLiveVirtualDisplay());

    RemoteReadiness readiness{"첫 화면은 승인을 기다립니다.", {preapproval}, std::nullopt};
    EXPECT_EQ(readiness.additionalPanels.front().panel, WorkspacePanel::second);
    SharedPanel row{WorkspacePanel::second, "display:5", "모니터"};
    EXPECT_FALSE(row.publishing || row.appAudioApproved || row.systemAudioApproved || row.usesRememberedAudio);
    PairingTicket ticket{std::string(32, 'a'), "quendrift://192.168.1.2:45873/pair", 1120};
    EXPECT_EQ(ticket.expires, 1120);
}

TEST(Uuid, ParsesEitherCaseAndPrintsUpperCase) {
    auto uuid = Uuid::parse("1d8b3e2a-5c7f-4a9b-8e21-6b4c9d0e3f57");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->uuidString(), "1D8B3E2A-5C7F-4A9B-8E21-6B4C9D0E3F57");
    EXPECT_EQ(Uuid::parse(uuid->uuidString()), uuid);
    // The refused forms include missing hyphens, a digit too few, a letter that is not
    // hexadecimal, braces, and a text of the right length whose last hyphen is one place early.
    for (const char* bad : {"", "1d8b3e2a5c7f4a9b8e216b4c9d0e3f57", "1d8b3e2a-5c7f-4a9b-8e21-6b4c9d0e3f5",
                            "1d8b3e2a-5c7f-4a9b-8e21-6b4c9d0e3f5g", "{1d8b3e2a-5c7f-4a9b-8e21-6b4c9d0e3f5}",
                            "1d8b3e2a-5c7f-4a9b-8e2-16b4c9d0e3f57"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    Uuid random = Uuid::random();
    EXPECT_NE(random, Uuid::random());
    // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen
    // come before it.
    EXPECT_EQ(random.uuidString()[14], '4');  // version 4
}

}  // namespace
}  // namespace quendrift
