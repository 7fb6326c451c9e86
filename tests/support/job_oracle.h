// The record sequence a job must give, from the printing rules: collated
// copies arrive in the raster and go out once each; uncollated copies are
// made by the filter, page by page in simplex and sheet by sheet in
// duplex; a duplex job ending on a front page gets a blank back page; only
// the last record of the job says last page (except the blank back page
// of a collated job with copies, which ends the first copy only).
#pragma once

#include <string>

namespace zovozezuv::test {

inline std::string expected_records(int pages, int copies, bool collate, bool duplex) {
    const int each = copies > 1 ? copies : 1;
    std::string out;
    int pageno = 0;
    auto add = [&](const std::string& name, int first, int last) {
        if (!out.empty()) out += " ";
        out += name + "(" + std::to_string(first) + "," + std::to_string(last) + "," + std::to_string(++pageno) + ")";
    };
    auto page = [](int i) { return "P" + std::to_string(i); };
    if (collate) {
        for (int i = 1; i <= pages; ++i) add(page(i), i == 1, i == pages && !(duplex && pages % 2 == 1));
        if (duplex && pages % 2 == 1) add("B", 0, copies > 1 ? 0 : 1);
    } else if (!duplex) {
        for (int i = 1; i <= pages; ++i)
            for (int c = 1; c <= each; ++c) add(page(i), i == 1, i == pages && c == each);
    } else {
        for (int front = 1; front <= pages; front += 2) {
            const std::string back = front + 1 <= pages ? page(front + 1) : "B";
            const bool last_sheet = front + 2 > pages;
            for (int c = 1; c <= each; ++c) {
                add(page(front), front == 1, 0);
                add(back, 0, last_sheet && c == each);
            }
        }
    }
    return out;
}

}  // namespace zovozezuv::test
