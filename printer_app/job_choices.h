// What a job asks for, read from its IPP attributes, and how the printer
// stream says it: the PPD-style option words the CUPS filter would get
// for the same choices, and the copies, collation and duplex the core
// follows.
#pragma once

#include <string>

#include "job/plan.h"

namespace zovozezuv::app {

enum class sides_choice { one_sided, long_edge, short_edge };

// The choices of one job as PAPPL hands them to the driver.
struct job_choices {
    int job_id = 0;
    std::string media;   // PWG media size name, e.g. "iso_a4_210x297mm"
    std::string source;  // PWG media source: "auto", "tray-1", "manual"
    sides_choice sides = sides_choice::one_sided;
    int copies = 1;
    bool collated = true;  // multiple-document-handling asks for collated copies
    // page-ranges: the document's pages first_page to last_page print.
    unsigned first_page = 1;
    unsigned last_page = ~0u;
};

// Whether page `page` (from 1) of the document is among the pages that
// print.
inline bool page_selected(const job_choices& choices, unsigned page) {
    return page >= choices.first_page && page <= choices.last_page;
}

// The PPD's name for a PWG media size or source; empty when the PPD has
// none for it.
std::string ppd_page_size(const std::string& pwg_media);
std::string ppd_input_slot(const std::string& pwg_source);
const char* ppd_duplex(sides_choice sides);

// The option words for the job record, in the form the CUPS filter
// receives them: "PageSize=A4 InputSlot=Tray1 Duplex=DuplexNoTumble",
// and " Collate=True" or " Collate=False" when there is more than one copy.
// The filter, given these words and the copy count, makes the same plan
// as job_plan_for.
std::string ppd_options_text(const job_choices& choices);

// Collated only with more than one copy: a single copy prints the same
// either way, and the job record then names no collation.
job_plan job_plan_for(const job_choices& choices);

// "separate-documents-uncollated-copies" is the only value that does not
// collate; an absent attribute takes the printer's default (collated).
bool collated_from_ipp(const char* multiple_document_handling);

}  // namespace zovozezuv::app
