// Failures as the tests look at them: the text kept for an assertion's
// message, or said on standard error where the filter would say it.
#pragma once

#include <string>

#include "services/error.h"
#include "services/log.h"

namespace zovozezuv::test {

// Whether `s` went well; its failure's text into `text`.
inline bool kept_text(const status& s, std::string& text) {
    text = s.text;
    return s.ok();
}

// Says `s` as the CUPS filter does, on standard error, and hands it on.
inline status said(status s) {
    log_target().say(s);
    return s;
}

}  // namespace zovozezuv::test
