/*
 * Maps a job's PWG and IPP choices to PPD-style option words and to the core's plan. Names are
 * matched exactly against the media tables, and a miss comes back as an empty string. Both results
 * read the same job_choices, so their collation and duplex rules have to change together.
 */
#include "printer_app/job_choices.h"

#include "job/plan.h"
#include "printer_app/model.h"

namespace zovozezuv::app {

std::string ppd_page_size(const std::string& pwg_media) {
    for (const media_size& size : media_sizes) {
        if (pwg_media == size.pwg_name) return size.ppd_name;
    }
    return {};
}

std::string ppd_input_slot(const std::string& pwg_source) {
    for (const media_source& slot : media_sources) {
        if (pwg_source == slot.pwg_name) return slot.ppd_name;
    }
    return {};
}

const char* ppd_duplex(sides_choice sides) {
    switch (sides) {
    case sides_choice::long_edge: return "DuplexNoTumble";
    case sides_choice::short_edge: return "DuplexTumble";
    case sides_choice::one_sided: break;
    }
    return "None";
}

std::string ppd_options_text(const job_choices& choices) {
    std::string size = ppd_page_size(choices.media);
    std::string slot = ppd_input_slot(choices.source);
    // An unknown size goes through under its PWG name, while an unknown source falls back to the
    // first slot of the table.
    std::string text = "PageSize=" + (size.empty() ? choices.media : size);
    text += " InputSlot=" + (slot.empty() ? std::string(media_sources[0].ppd_name) : slot);
    text += " Duplex=";
    text += ppd_duplex(choices.sides);
    if (choices.copies > 1) text += choices.collated ? " Collate=True" : " Collate=False";
    return text;
}

job_plan job_plan_for(const job_choices& choices) {
    job_plan plan;
    plan.job_id = choices.job_id;
    plan.copies = choices.copies;
    plan.collate = choices.copies > 1 && choices.collated;
    // Both edges give 1; which edge it is shows only in the option words.
    plan.duplex = choices.sides == sides_choice::one_sided ? 0 : 1;
    return plan;
}

bool collated_from_ipp(const char* multiple_document_handling) {
    // Null is tested first, so handling_collates gets only real strings.
    return !multiple_document_handling || handling_collates(multiple_document_handling);
}

}  // namespace zovozezuv::app
