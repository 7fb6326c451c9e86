/*
 * Labels parsed printer records by comparing their data with what the external pbmtojbg makes of
 * each fixture page. Each page is turned into PBM bytes, coded through a temporary folder and
 * remembered by content, so later lookups skip the command.
 */
#include "tests/support/record_labels.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "tests/support/temp_dir.h"

namespace zovozezuv::test {

std::string reference_jbig(const std::string& pbm, std::uint32_t width, std::uint32_t height) {
    temp_dir dir("zz-labels");
    if (dir.path.empty()) return "pbmtojbg failed";
    const std::string in = (dir.path / "page.pbm").string(), out = (dir.path / "page.jbg").string();
    // The stream is a temporary that closes at the end of this condition, so the file is flushed
    // before the command reads it.
    if (!(std::ofstream(in, std::ios::binary) << pbm)) return "pbmtojbg failed";
    const std::string command = "pbmtojbg -q -x " + std::to_string(width) + " -y " + std::to_string(height) +
                                " -r -s 128 -o 0 -p 8 -m 0 '" + in + "' '" + out + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return "pbmtojbg failed";
    return read_file(out);
}

std::string jbig_of(const raster_page& page) {
    // Pages recur across the rows of a table: each content is coded once.
    static std::mutex mutex;
    static std::map<std::string, std::string> coded;  // PBM file → its JBIG data
    const std::string pbm = pbm_bytes(page);
    // Held while pbmtojbg runs too, so threads asking for the same page don't code it twice;
    // others wait meanwhile.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = coded.find(pbm);
    if (found == coded.end()) found = coded.emplace(pbm, reference_jbig(pbm, page.width, page.height)).first;
    return found->second;
}

std::string describe_records(const parsed_stream& stream, const std::vector<raster_page>& pages,
                             const raster_page* blank) {
    std::vector<std::string> coded;
    for (const auto& p : pages) coded.push_back(jbig_of(p));
    const std::string blank_coded = blank ? jbig_of(*blank) : std::string();
    std::string out;
    for (const auto& r : stream.records) {
        std::string name = "?";
        for (std::size_t i = 0; i < coded.size(); ++i) {
            // The search doesn't stop at a match: if two pages code alike, the later number wins,
            // and a matching blank page overrides both.
            if (r.data == coded[i]) name = "P" + std::to_string(i + 1);
        }
        if (blank && r.data == blank_coded) name = "B";
        // The sign is tested first, since a negative size would turn into a huge unsigned one.
        if (r.datasize < 0 || static_cast<std::size_t>(r.datasize) != r.span) name += "!";
        if (!out.empty()) out += " ";
        out += name + "(" + std::to_string(r.firstpage) + "," + std::to_string(r.lastpage) + "," +
               std::to_string(r.pageno) + ")";
    }
    return out;
}

}  // namespace zovozezuv::test
