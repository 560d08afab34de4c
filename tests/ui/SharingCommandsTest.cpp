// The cards' actions as the coordinator carries them out: worked out again from the coordinator's state
// on its queue, so that a press made on an older snapshot never acts on something else.

#include "support/HostHarness.hpp"
#include "ui/DashboardService.hpp"
#include "ui/SharingCards.hpp"
#include "ui/SharingCommands.hpp"

#include <gtest/gtest.h>

namespace quendrift::ui {
namespace {

using platform::InterfaceKind;
using sim::ScriptedInterfaces;
using testing::HostHarness;
using testing::RecordingPeer;

// Runs the commands against the harness's coordinator. A test makes a press through commands() and
// then reads published() or a new snapshot, so it sees what the coordinator did and not what the
// card hoped for.
struct Commands : ::testing::Test {
    HostHarness h;
    platform::DisplayID main = 0;

    void SetUp() override {
        main = h.plugInDisplay("Main", 1);
        // Put in place before the start, so the coordinator has a LAN address for the setup line
        // and for the pairing offer.
        h.computer.interfaces->set({ScriptedInterfaces::entry("eth0", InterfaceKind::lan, "192.168.1.5", "255.255.255.0")});
        h.start();
    }
    // Worked out anew at each call, so a value kept from an earlier call stands for what an older
    // window would still show.
    DashboardSnapshot now() { return DashboardService::snapshotOf(*h.host, nullptr); }
    // A new object for each press: nothing carries over between presses except the coordinator's
    // own state.
    SharingCommands commands() { return SharingCommands(*h.host); }
    Host::Published& published() { return h.probe().published(); }
};

TEST_F(Commands, ADecisionAnswersOnlyTheRequestItWasMadeFor) {
    auto first = h.presentApproval(Approval::Pair{}, "태블릿");
    // The key is copied out now, before the second request takes the place of the first.
    auto seen = now().approval->key;
    // The request is withdrawn and another device asks: the old press must not register it.
    auto second = h.presentApproval(Approval::Pair{}, "낯선 기기");
    ASSERT_NE(now().approval->key, seen);
    // The new card has an approve button with the same id, so the key alone keeps this press from
    // registering the second device.
    commands().decide(seen, "approve");
    EXPECT_TRUE(published().approval->has_value());
    EXPECT_TRUE(published().devices->empty());

    commands().decide(now().approval->key, "approve");
    EXPECT_FALSE(published().approval->has_value());
    ASSERT_EQ(published().devices->size(), 1u);
    EXPECT_EQ(published().devices->front().name(), "낯선 기기");
    EXPECT_TRUE(published().devices->front().automaticallySharesPrimary()) << "registered with automatic connection";
    ASSERT_TRUE(second->finished);
    EXPECT_EQ((*second->finished)["type"], "paired");
}

// The commands look the button up on the card as it stands now. An id the card lacks and a button
// that is disabled both leave the request waiting, with no answer sent to the viewer; deny then
// still works on the same key.
TEST_F(Commands, ADisabledOrMissingButtonDoesNothing) {
    auto peer = h.presentApproval(Approval::Share{HostHarness::device()});
    auto key = now().approval->key;
    ASSERT_FALSE(now().sourceID);
    commands().decide(key, "approve");  // nothing picked: the button is disabled
    commands().decide(key, "registerOnly");  // a pairing's button, not this request's
    commands().decide(key, "shareAppSound");  // no sound group shows
    EXPECT_TRUE(published().approval->has_value());
    EXPECT_FALSE(peer->finished);

    commands().decide(key, "deny");
    EXPECT_FALSE(published().approval->has_value());
    ASSERT_TRUE(peer->finished);
    EXPECT_EQ((*peer->finished)["code"], "denied");
}

TEST_F(Commands, ThePickerTakesOnlyAListedSourceWhileItIsEnabled) {
    auto listed = h.displaySource(main).id();
    commands().selectSource("display-that-was-never-listed");
    EXPECT_FALSE(published().sourceID->has_value());
    commands().selectSource(listed);
    EXPECT_EQ(*published().sourceID, listed);
    commands().selectSource(std::nullopt);
    EXPECT_FALSE(published().sourceID->has_value()) << "the placeholder clears the pick";

    // The pick is empty at this point and the source is a listed one, so a pick that stays empty
    // can come only from the disabled picker.
    h.addSession(std::make_shared<RecordingPeer>(), h.displaySource(main));
    published().sharingName = std::string("Phone");
    commands().selectSource(listed);
    EXPECT_FALSE(published().sourceID->has_value()) << "the picker is disabled while a viewer is served";
}

// Follows the offer through its life: none at first, then the ticket's own link, then none after
// clearing.
TEST_F(Commands, TheSnapshotCarriesTheOfferTheChoicesAndTheRequestKey) {
    auto snapshot = now();
    EXPECT_FALSE(snapshot.pairingLink);
    EXPECT_EQ(snapshot.setup.address, "192.168.1.5");
    EXPECT_EQ(snapshot.setup.port, 45873);
    ASSERT_EQ(snapshot.sourceChoices.size(), 1u);
    EXPECT_EQ(snapshot.sourceChoices[0].id, h.displaySource(main).id());
    EXPECT_EQ(snapshot.sourceChoices[0].label, "Main · 1920 × 1080");

    commands().createTicket();
    snapshot = now();
    ASSERT_TRUE(snapshot.pairingLink);
    EXPECT_EQ(*snapshot.pairingLink, (*published().ticket)->uri);
    commands().clearTicket();
    EXPECT_FALSE(now().pairingLink);

    // Both requests come from the same device, so the key cannot rest on the device alone: an
    // answer meant for the further panel would otherwise fit the first-panel request.
    h.presentApproval(Approval::AdditionalDisplay{HostHarness::device(), WorkspacePanel::second, "W"});
    auto additional = now().approval->key;
    h.presentApproval(Approval::Share{HostHarness::device()});
    EXPECT_NE(now().approval->key, additional) << "the key tells the kinds of one viewer's requests apart";
    commands().createTicket();
    EXPECT_FALSE(published().ticket->has_value()) << "no offer while a request waits";
}

TEST_F(Commands, DeviceActionsFindTheirDeviceAgain) {
    auto device = HostHarness::device("D1");
    // Given beforehand, so that an action wrongly applied to this device would show as the flag
    // being lost.
    device.allowsAutomaticPrimary = true;
    published().devices = {device};
    commands().setPreapproval("D-unknown", false);
    EXPECT_TRUE(published().devices->front().automaticallySharesPrimary());
    // Asks to set the approval, which needs a pick; the call with false below withdraws it and
    // works without one.
    commands().setPreapproval("D1", true);  // nothing picked: the button is disabled
    EXPECT_FALSE(published().devices->front().approvedSource);
    commands().setPreapproval("D1", false);
    EXPECT_FALSE(published().devices->front().automaticallySharesPrimary());
    commands().revokeWorkspacePreapproval("not-a-preapproval");  // nothing to find: nothing happens
}

}  // namespace
}  // namespace quendrift::ui
