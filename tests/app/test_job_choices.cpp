// The job record's options text and the core's plan for the choices of
// an IPP job: the words the CUPS filter gets from CUPS for the same
// choices, so that both make the same plan.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "printer_app/job_choices.h"
#include "printer_app/job_session.h"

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
        const job_plan plan = job_plan_for(choices);
        EXPECT_EQ(plan.collate, c.plan_collate) << c.media;
        EXPECT_EQ(plan.duplex, c.plan_duplex) << c.media;
    }
}

int append_to(void* ctx, const void* data, std::size_t n) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), n);
    return 0;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The IPP job's number and copies reach the stream, the job path run in
// memory: the job record ends with the job's number (and copies=1, the
// copies being made here), and the stream holds one page record for
// every copy of the one-page document, collated or not.
TEST(JobChoices, JobNumberAndCopiesReachTheStream) {
    char dir[] = "/tmp/zz-choices-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    for (const bool collated : {false, true}) {
        for (const int copies : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << copies << " copies, collated " << collated);
            job_choices choices;
            choices.job_id = 12;
            choices.media = "iso_a4_210x297mm";
            choices.source = "auto";
            choices.copies = copies;
            choices.collated = collated;
            std::string stream;
            session_io io;
            io.write = append_to;
            io.write_ctx = &stream;
            job_session session(choices, false, dir, io);
            const status begun = session.begin_page(1, 64, 8, 8);
            ASSERT_TRUE(begun) << begun.text;
            const unsigned char line[8] = {0xff, 0, 0x0f, 0, 0, 0xf0, 0, 0x01};
            for (unsigned y = 0; y < 8; y += 2) session.put_line(y, line);
            const status ended = session.end_page();
            ASSERT_TRUE(ended) << ended.text;
            ASSERT_EQ(session.finish(), session_end::printed) << session.failure().text;
            const std::string params = " copies=1 jobId=12";
            const std::size_t size = stream.size() < 20 ? 0 : static_cast<unsigned char>(stream[16]);
            ASSERT_GE(stream.size(), 20 + size);
            EXPECT_EQ(stream.substr(20 + size - params.size(), params.size()), params);
            EXPECT_EQ(count_of(stream, std::string("qz7341_printer\0\0", 16)), copies);
        }
    }
    EXPECT_EQ(::rmdir(dir), 0);
}

TEST(JobChoices, CollatedUnlessUncollatedCopiesAreAsked) {
    EXPECT_TRUE(collated_from_ipp(nullptr));
    EXPECT_TRUE(collated_from_ipp("separate-documents-collated-copies"));
    EXPECT_FALSE(collated_from_ipp("separate-documents-uncollated-copies"));
}

}  // namespace
}  // namespace zovozezuv::app
