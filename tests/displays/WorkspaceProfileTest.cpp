/*
 * Checks the way of a saved profile from JSON text to a Profile and back. Text passes two gates:
 * decode turns away what cannot be read, and valid turns away a readable profile whose values
 * break the rules, while load lets through only what passes both. Small builders put the JSON
 * together so that a case can spoil a single part of it. The later tests store a profile and read
 * it back, and turn screen points into whole-number origins.
 */
#include "displays/WorkspaceProfile.hpp"

#include "platform/sim/MemoryDefaults.hpp"

#include <gtest/gtest.h>

namespace quendrift::displays {
namespace {

// Must stay upper case: the round-trip test compares the written JSON with this string directly.
const char* idA = "0F6C2A52-9B11-4A6C-8E0B-5C7D5E9F1A01";
const char* idB = "0f6c2a52-9b11-4a6c-8e0b-5c7d5e9f1a02";  // lower case reads too

// The primary screen of a layout; bounds are two pairs, the origin and then the size.
std::string screen() {
    return R"({"uuid":"A1B2C3D4-0000-1111-2222-333344445555","bounds":[[0,0],[1920,1080]],"pixelWidth":3840,)"
           R"("pixelHeight":2160,"refreshRate":59.94,"rotation":0})";
}

// Nothing is checked here, so cases can write numbers such as -1 or 65536 and modes that do not
// exist.
std::string slot(int number, const char* id, const char* mode) {
    return R"({"number":)" + std::to_string(number) + R"(,"logicalID":")" + id + R"(","mode":")" + mode + R"("})";
}

// An empty layout leaves the member out, while "null" writes it with a null value; version 1 has
// to accept both.
std::string profile(int version, const std::string& slots, const std::string& layout = "") {
    std::string text = R"({"version":)" + std::to_string(version) + R"(,"slots":[)" + slots + "]";
    if (!layout.empty()) text += R"(,"layout":)" + layout;
    return text + "}";
}

// Takes the inside of the origins object, whose names are slot numbers in decimal.
std::string layout(const std::string& origins) { return R"({"primary":)" + screen() + R"(,"origins":{)" + origins + "}}"; }

TEST(WorkspaceProfileTest, DecodingAndValidity) {
    // unreadable means decode returns nothing; invalid means decode succeeds and Profile::valid
    // refuses the result.
    enum Outcome { unreadable, invalid, valid };
    struct Case {
        const char* name;
        std::string text;
        Outcome outcome;
    };
    // The sound pair of slots, 1 and 2, that the version and layout cases build on.
    std::string two = slot(1, idA, "standard") + "," + slot(2, idB, "hiDPI");
    // Version 1 must have no layout, and version 2 needs one with an origin for exactly its slots.
    // Slot numbers run from 1 to 65535, numbers and logical ids may not repeat, and two wide slots
    // are refused. A value out of range can fail at either gate: slot 65536 decodes and is then
    // invalid, but an x of 2147483648, one past Int32, is already unreadable.
    const Case cases[] = {
        {"version 1 without layout", profile(1, two), valid},
        {"version 1 with layout null", profile(1, two, "null"), valid},
        {"version 2 with layout null", profile(2, two, "null"), invalid},
        {"version 2 with both origins", profile(2, two, layout(R"("1":{"x":1920,"y":0},"2":{"x":-1920,"y":-1080})")), valid},
        {"version 2 missing an origin", profile(2, two, layout(R"("1":{"x":1920,"y":0})")), invalid},
        {"version 2 with a foreign origin",
         profile(2, two, layout(R"("1":{"x":1920,"y":0},"2":{"x":0,"y":1080},"3":{"x":0,"y":2160})")), invalid},
        {"version 1 with a layout", profile(1, two, layout(R"("1":{"x":1920,"y":0},"2":{"x":0,"y":1080})")), invalid},
        {"version 3", profile(3, two), invalid},
        {"slots 1 and 65535", profile(1, slot(1, idA, "standard") + "," + slot(65535, idB, "portrait")), valid},
        {"slot 0", profile(1, slot(0, idA, "standard")), invalid},
        {"slot 65536", profile(1, slot(65536, idA, "standard")), invalid},
        {"negative slot", profile(1, slot(-1, idA, "standard")), invalid},
        {"repeated number", profile(1, slot(1, idA, "standard") + "," + slot(1, idB, "standard")), invalid},
        {"repeated logical id", profile(1, slot(1, idA, "standard") + "," + slot(2, idA, "standard")), invalid},
        {"one wide slot", profile(1, slot(1, idA, "wide3440x1440") + "," + slot(2, idB, "standard")), valid},
        {"two wide slots", profile(1, slot(1, idA, "wide3440x1440") + "," + slot(2, idB, "wide2560x1080")), invalid},
        {"empty slots", profile(1, ""), invalid},
        {"extra members are ignored",
         R"({"version":1,"extra":[1,2],"slots":[{"number":1,"logicalID":")" + std::string(idA) +
             R"(","mode":"standard","colour":"red"}]})",
         valid},
        {"unknown mode", profile(1, slot(1, idA, "Standard")), unreadable},
        {"bad UUID", profile(1, slot(1, "not-a-uuid", "standard")), unreadable},
        {"x of 1.5", profile(2, slot(1, idA, "standard"), layout(R"("1":{"x":1.5,"y":0})")), unreadable},
        {"x beyond Int32", profile(2, slot(1, idA, "standard"), layout(R"("1":{"x":2147483648,"y":0})")), unreadable},
        {"origin name not decimal", profile(2, slot(1, idA, "standard"), layout(R"("one":{"x":0,"y":0})")), unreadable},
        {"number as a string", R"({"version":1,"slots":[{"number":"1","logicalID":")" + std::string(idA) +
                                   R"(","mode":"standard"}]})",
         unreadable},
        {"missing mode", R"({"version":1,"slots":[{"number":1,"logicalID":")" + std::string(idA) + R"("}]})", unreadable},
        {"missing version", R"({"slots":[]})", unreadable},
        {"bounds not two pairs",
         profile(2, slot(1, idA, "standard"),
                 R"({"primary":{"uuid":"U","bounds":[0,0,1920,1080],"pixelWidth":1,"pixelHeight":1,"refreshRate":60,)"
                 R"("rotation":0},"origins":{"1":{"x":0,"y":0}}})"),
         unreadable},
        {"not JSON", "version 1", unreadable},
        {"an array", "[]", unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = Profile::decode(c.text);
        // An assertion, so a mismatch ends the whole test and the remaining cases do not run.
        ASSERT_EQ(decoded.has_value(), c.outcome != unreadable);
        if (decoded) {
            EXPECT_EQ(Profile::valid(*decoded), c.outcome == valid);
        }
        sim::MemoryDefaults defaults;
        defaults.setString(Profile::defaultsKey, c.text);
        // load does not tell its caller which gate failed: unreadable and invalid text both give
        // nothing.
        EXPECT_EQ(Profile::load(defaults).has_value(), c.outcome == valid);
        EXPECT_EQ(defaults.string(Profile::defaultsKey), c.text);  // never removed or rewritten
    }
}

TEST(WorkspaceProfileTest, StoresAndReadsBackAnEqualProfile) {
    Profile saved;
    saved.version = 2;
    // Slot 3 stands before slot 1 on purpose; the index checks below show that the order is
    // written as given, not sorted.
    saved.slots = {{3, *Uuid::parse(idA), VirtualDisplayWorkspaceTypes::Mode::wide5120x1440},
                   {1, *Uuid::parse(idB), VirtualDisplayWorkspaceTypes::Mode::standard30}};
    // 120.0 / 1.001 is about 119.88 and has no short decimal form, so the comparison after loading
    // holds only if the refresh rate goes through text without losing precision.
    saved.layout = SavedLayout{LayoutScreen{"A1B2C3D4-0000-1111-2222-333344445555", Rect{{0, 0}, {1512, 982}}, 3024,
                                            1964, 120.0 / 1.001, 90},
                               {{3, {1512, -200}}, {1, {-1920, 0}}}};
    sim::MemoryDefaults defaults;
    saved.store(defaults);
    EXPECT_EQ(Profile::load(defaults), saved);
    Json json = saved.json();
    EXPECT_EQ(json["slots"][0]["logicalID"], idA);
    EXPECT_EQ(json["slots"][1]["logicalID"], "0F6C2A52-9B11-4A6C-8E0B-5C7D5E9F1A02");  // written upper case
    // JSON object names are strings, so slot 3 becomes "3".
    EXPECT_EQ(json["layout"]["origins"]["3"], (Json{{"x", 1512}, {"y", -200}}));
    EXPECT_EQ(json["layout"]["primary"]["bounds"], Json::parse("[[0,0],[1512,982]]"));

    // Without a layout the member is left out on writing, although reading also accepts null in
    // version 1.
    Profile plain{1, {{1, *Uuid::parse(idA), VirtualDisplayWorkspaceTypes::Mode::hiDPI}}, std::nullopt};
    EXPECT_FALSE(plain.json().contains("layout"));
    // Goes through text without the defaults, so decode is compared with json directly.
    EXPECT_EQ(Profile::decode(compactJson(plain.json())), plain);

    defaults.setInteger(Profile::defaultsKey, 3);  // another kind of value reads as absent
    EXPECT_FALSE(Profile::load(defaults));
}

// An origin is made only when both coordinates are whole and fit Int32; otherwise there is none,
// with no rounding or clamping.
TEST(WorkspaceProfileTest, OriginsOnlyFromWholePoints) {
    struct Case {
        Point point;
        std::optional<LayoutOrigin> origin;
    };
    // Both ends of Int32 are accepted, -2147483648 and 2147483647, and 2147483648 is refused. A
    // double holds these values exactly, so the limits are tested without rounding. NaN gives no
    // origin either.
    const Case cases[] = {
        {{100.0, -1080.0}, LayoutOrigin{100, -1080}},
        {{100.5, 0.0}, std::nullopt},
        {{-2147483648.0, 2147483647.0}, LayoutOrigin{INT32_MIN, INT32_MAX}},
        {{2147483648.0, 0}, std::nullopt},
        {{0, std::nan("")}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LayoutOrigin::from(c.point), c.origin) << c.point.x << "," << c.point.y;
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((LayoutOrigin{7, -3}.point()), (Point{7, -3}));
}

}  // namespace
}  // namespace quendrift::displays
