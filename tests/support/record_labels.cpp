#include "tests/support/record_labels.h"

#include "convert/jbig_codec.h"

namespace zovozezuv::test {

std::string jbig_of(const raster_page& page) {
    std::vector<unsigned char> out;
    std::string error;
    bitmap_view view{page.rows.data(), page.width, page.height};
    if (!jbig_encode(view, out, error)) return "encode failed: " + error;
    return std::string(out.begin(), out.end());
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
        if (static_cast<std::size_t>(r.datasize) != r.data.size()) name += "!";
        if (!out.empty()) out += " ";
        out += name + "(" + std::to_string(r.firstpage) + "," + std::to_string(r.lastpage) + "," +
               std::to_string(r.pageno) + ")";
    }
    return out;
}

}  // namespace zovozezuv::test
