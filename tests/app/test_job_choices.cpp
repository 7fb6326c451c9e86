// The job record's options text and the core's plan for the choices of
// an IPP job: the words the CUPS filter gets from CUPS for the same
// choices, so that both make the same plan.
#include <gtest/gtest.h>

#include "printer_app/job_choices.h"

namespace zovozezuv::app {
namespace {

struct choice_case {
    const char* media;
    const char* source;
    sides_choice sides;
    int copies;
    bool collated;
    const char* text;
    bool plan_collate;
    int plan_duplex;
};

TEST(JobChoices, OptionsTextAndPlan) {
    const choice_case cases[] = {
        {"iso_a4_210x297mm", "auto", sides_choice::one_sided, 1, true, "PageSize=A4 InputSlot=Auto Duplex=None", false, 0},
        {"na_letter_8.5x11in", "tray-1", sides_choice::long_edge, 1, false,
         "PageSize=Letter InputSlot=Tray1 Duplex=DuplexNoTumble", false, 1},
        {"jis_b5_182x257mm", "manual", sides_choice::short_edge, 2, true,
         "PageSize=B5 InputSlot=Manual Duplex=DuplexTumble Collate=True", true, 1},
        {"na_executive_7.25x10.5in", "auto", sides_choice::one_sided, 3, false,
         "PageSize=Executive InputSlot=Auto Duplex=None Collate=False", false, 0},
        {"na_legal_8.5x14in", "auto", sides_choice::one_sided, 999, true,
         "PageSize=Legal InputSlot=Auto Duplex=None Collate=True", true, 0},
        {"iso_a5_148x210mm", "auto", sides_choice::one_sided, 1, false, "PageSize=A5 InputSlot=Auto Duplex=None", false, 0},
        // A size or source the PPD does not name keeps its PWG name; the
        // source falls back to the PPD's default slot.
        {"iso_a3_297x420mm", "roll-1", sides_choice::one_sided, 1, true,
         "PageSize=iso_a3_297x420mm InputSlot=Auto Duplex=None", false, 0},
    };
    for (const choice_case& c : cases) {
        job_choices choices;
        choices.job_id = 12;
        choices.media = c.media;
        choices.source = c.source;
        choices.sides = c.sides;
        choices.copies = c.copies;
        choices.collated = c.collated;
        EXPECT_EQ(ppd_options_text(choices), c.text) << c.media;
        const stream_plan plan = stream_plan_for(choices);
        EXPECT_EQ(plan.job_id, 12);
        EXPECT_EQ(plan.copies, c.copies) << c.media;
        EXPECT_EQ(plan.collate, c.plan_collate) << c.media;
        EXPECT_EQ(plan.duplex, c.plan_duplex) << c.media;
    }
}

TEST(JobChoices, CollatedUnlessUncollatedCopiesAreAsked) {
    EXPECT_TRUE(collated_from_ipp(nullptr));
    EXPECT_TRUE(collated_from_ipp("separate-documents-collated-copies"));
    EXPECT_FALSE(collated_from_ipp("separate-documents-uncollated-copies"));
}

TEST(JobChoices, DeviceIdOfThePrinterOnly) {
    EXPECT_TRUE(device_id_matches("MFG:Zovozezuv;MDL:Mono Laser;CMD:QZ7341;CLS:PRINTER;"));
    EXPECT_TRUE(device_id_matches("CLS:PRINTER;MANUFACTURER:ZOVOZEZUV;MODEL:mono laser;"));
    EXPECT_TRUE(device_id_matches("MFG:Zovozezuv;MDL:Mono Laser"));  // no closing semicolon
    EXPECT_FALSE(device_id_matches("MFG:Zovozezuv;MDL:Mono Laser Pro;"));
    EXPECT_FALSE(device_id_matches("MFG:Other;MDL:Mono Laser;"));
    EXPECT_FALSE(device_id_matches("MDL:Mono Laser;"));
    EXPECT_FALSE(device_id_matches(""));
    // A key must match whole: "XMFG" is not "MFG".
    EXPECT_FALSE(device_id_matches("XMFG:Zovozezuv;MDL:Mono Laser;"));
}

}  // namespace
}  // namespace zovozezuv::app
