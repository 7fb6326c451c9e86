#include "tests/support/record_labels.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace zovozezuv::test {
namespace {

// JBIG-KIT's pbmtojbg on the page's PBM with the options of the filter's
// equivalent command: -x and -y at least the page's size, so that it
// codes one layer.
std::string run_pbmtojbg(const raster_page& page, const std::string& pbm) {
    char pattern[] = "/tmp/zz-labels-XXXXXX";
    if (!mkdtemp(pattern)) return "pbmtojbg: no temporary folder";
    const std::filesystem::path dir = pattern;
    const std::string in = (dir / "page.pbm").string(), out = (dir / "page.jbg").string();
    std::ofstream(in, std::ios::binary) << pbm;
    const std::string command = "pbmtojbg -q -x " + std::to_string(page.width) + " -y " +
                                std::to_string(page.height) + " -r -s 128 -o 0 -p 8 -m 0 '" + in + "' '" + out +
                                "' 2>/dev/null";
    std::string coded = "pbmtojbg failed";
    if (std::system(command.c_str()) == 0) coded = read_file(out);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return coded;
}

}  // namespace

std::string jbig_of(const raster_page& page) {
    // Pages recur across the rows of a table: each content is coded once.
    static std::mutex mutex;
    static std::map<std::string, std::string> coded;  // PBM file → its JBIG data
    const std::string pbm = pbm_bytes(page);
    std::lock_guard<std::mutex> lock(mutex);
    auto found = coded.find(pbm);
    if (found == coded.end()) found = coded.emplace(pbm, run_pbmtojbg(page, pbm)).first;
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
            if (r.data == coded[i]) name = "P" + std::to_string(i + 1);
        }
        if (blank && r.data == blank_coded) name = "B";
        if (r.datasize < 0 || static_cast<std::size_t>(r.datasize) != r.span) name += "!";
        if (!out.empty()) out += " ";
        out += name + "(" + std::to_string(r.firstpage) + "," + std::to_string(r.lastpage) + "," +
               std::to_string(r.pageno) + ")";
    }
    return out;
}

}  // namespace zovozezuv::test
