/*
 * Drives a SessionResume through restarts, locks, permission losses, stops and connections, and
 * asks after each step which refusal a resuming request gets. The object carries its blocks from
 * one call to the next, so the order of the events in a test is part of what is checked. The later
 * tests derive panel layout keys, compare them with HMAC values worked out outside the program,
 * and then vary one input at a time to show which of them change the key or prevent it.
 */
#include "core/PanelLayoutKey.hpp"
#include "core/SessionResume.hpp"

#include <gtest/gtest.h>

namespace quendrift {
namespace {

using Block = SessionResume::Block;

TEST(SessionResume, BlocksResumingRequestsUntilTheFirstPanelConnects) {
    SessionResume resume;
    resume.restarted({"A", "B"});
    auto block = resume.blockedBy("A", true);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->code(), "ended");
    EXPECT_EQ(block->message(), "컴퓨터 Agent가 다시 시작됐습니다. 뷰어에서 새로 연결하세요.");
    EXPECT_FALSE(resume.blockedBy("A", false));  // a fresh request is not affected
    resume.connected("A");
    EXPECT_FALSE(resume.blockedBy("A", true));
    // Blocks are held per id: A's connection lifts A's alone. An id never mentioned before and a
    // repeated connection must leave B's block in place too.
    EXPECT_EQ(resume.blockedBy("B", true), Block::restarted());
    resume.connected("unknown");
    resume.connected("A");
    EXPECT_EQ(resume.blockedBy("B", true), Block::restarted());
}

TEST(SessionResume, PermissionFillsOnlyAnEmptyPlace) {
    SessionResume resume;
    // A's place is taken by the lock first, so the revocation of both ids can land only on B.
    resume.locked({"A"});
    resume.permissionRevoked({"A", "B"}, "화면 기록 권한이 꺼져 있습니다.");
    EXPECT_EQ(resume.blockedBy("A", true), Block::locked());
    EXPECT_EQ(resume.blockedBy("B", true), Block::permission("화면 기록 권한이 꺼져 있습니다."));
    resume.locked({"B"});  // a lock after a permission loss replaces it
    EXPECT_EQ(resume.blockedBy("B", true), Block::locked());
    resume.explicitlyStopped("B");
    EXPECT_EQ(resume.blockedBy("B", true), Block::ended());
    // An empty list neither adds a block nor clears one: B keeps what the explicit stop left.
    resume.restarted({});
    resume.locked({});
    EXPECT_EQ(resume.blockedBy("B", true), Block::ended());
    EXPECT_FALSE(resume.blockedBy("a", true));  // ids are exact texts
}

TEST(SessionResume, EachBlockHasItsCodeAndMessage) {
    struct Case {
        Block block;
        const char* code;
        const char* message;
    } cases[] = {
        {Block::locked(), "locked", "컴퓨터가 잠겨 이전 연결을 종료했습니다. 다시 연결하세요."},
        {Block::ended(), "ended", "컴퓨터에서 화면 공유를 종료했습니다. 다시 연결하려면 새 연결을 시작하세요."},
        {Block::restarted(), "ended", "컴퓨터 Agent가 다시 시작됐습니다. 뷰어에서 새로 연결하세요."},
        {Block::permission("손쉬운 사용 권한이 필요합니다."), "permission",
         "손쉬운 사용 권한이 필요합니다. 뷰어에서 새로 연결하세요."},
    };
    // Ended and restarted share the code "ended", so only the message tells them apart. The
    // permission message is the given reason followed by a fixed sentence.
    for (const auto& c : cases) {
        EXPECT_EQ(c.block.code(), c.code);
        EXPECT_EQ(c.block.message(), c.message);
    }
}

// Computed independently with:
//   printf 'Xscolzvxu/aogkt-qhdnyi/b0\0<device>\0<epoch>\0<display>' | openssl dgst -sha256 -hmac <digest>
const std::string digest = "3b7f0a6c1d2e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c";
const std::string device = "6F1C2B1E-8A40-4D1B-9E6C-0C7E2F6A9B11";
const Uuid epoch = *Uuid::parse("1d8b3e2a-5c7f-4a9b-8e21-6b4c9d0e3f57");  // written upper-case in the message
const std::string display = "8E0D5C4B-3A29-4817-B6F5-E4D3C2B1A098";

TEST(PanelLayoutKey, MatchesAnIndependentlyComputedHmac) {
    EXPECT_EQ(PanelLayoutKey::make(epoch, epoch, display, display, device, digest),
              "4dcacde2d4312788c48ac376d7877db96637e02370e57546040f765fcd8693e1");
    // An empty device id puts two 0x00 bytes in a row.
    EXPECT_EQ(PanelLayoutKey::make(epoch, epoch, display, display, "", digest),
              "e7bac096d3c249311466c9ec9f9f3faff14a524e0f60dffd8179fe29bf979920");
}

TEST(PanelLayoutKey, OnlyForTheLiveEpochAndDisplay) {
    Uuid other = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    // Differs from the display id in letter case alone (8e0d against 8E0D), so getting no key for
    // it shows that the ids are compared as exact text.
    std::string lower = display;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(PanelLayoutKey::make(std::nullopt, epoch, display, display, device, digest));
    EXPECT_FALSE(PanelLayoutKey::make(other, epoch, display, display, device, digest));
    EXPECT_FALSE(PanelLayoutKey::make(epoch, epoch, lower, display, device, digest));

    auto key = PanelLayoutKey::make(epoch, epoch, display, display, device, digest);
    EXPECT_EQ(PanelLayoutKey::make(epoch, epoch, display, display, device, digest), key);  // after reconnecting
    EXPECT_NE(PanelLayoutKey::make(epoch, epoch, display, display, "another device", digest), key);
    // The new epoch is passed in both places, so the two agree and a key is made; it differs
    // because the epoch is part of the signed message.
    EXPECT_NE(PanelLayoutKey::make(other, other, display, display, device, digest), key);  // a new epoch
}

}  // namespace
}  // namespace quendrift
