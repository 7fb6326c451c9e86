/*
 * Feeds one bitmap through libjbig and collects the coded bytes in the caller's vector. The
 * encoder object is set up with a sink, its single run pushes data through a C callback, and a
 * failed append is only flagged there and reported once the run is over.
 */
#include "tests/support/libjbig_oracle.h"

#include "services/buffer.h"

extern "C" {
#include <jbig.h>
}

namespace zovozezuv {
namespace {

struct coded_output {
    std::vector<unsigned char>* out;
    bool out_of_memory = false;
};

// libjbig calls this from C.
void append_bytes(unsigned char* start, std::size_t len, void* opaque) {
    auto* sink = static_cast<coded_output*>(opaque);
    // The callback has no return value to stop libjbig with, so after one failed append the later
    // pieces are dropped rather than joined on behind a gap.
    if (sink->out_of_memory) return;
    if (!try_append(*sink->out, start, len)) sink->out_of_memory = true;
}

// Owns one libjbig encoder state.
class jbig_encoder {
public:
    jbig_encoder(const bitmap_view& image, coded_output& sink) {
        plane_ = const_cast<unsigned char*>(image.rows);
        jbg_enc_init(&state_, image.width, image.height, 1, &plane_, append_bytes, &sink);
        jbg_enc_layers(&state_, 0);
        jbg_enc_options(&state_, 0, JBG_TPBON | JBG_SDRST, jbig_stripe_rows, 0, 0);
    }
    ~jbig_encoder() { jbg_enc_free(&state_); }
    // The state holds memory that jbg_enc_free releases, so a copy would free it twice.
    jbig_encoder(const jbig_encoder&) = delete;
    jbig_encoder& operator=(const jbig_encoder&) = delete;

    void run() { jbg_enc_out(&state_); }

private:
    jbg_enc_state state_{};
    unsigned char* plane_ = nullptr;
};

}  // namespace

bool libjbig_encode(const bitmap_view& image, std::vector<unsigned char>& out, std::string& error) {
    out.clear();
    if (image.width == 0 || image.height == 0 || image.rows == nullptr) {
        error = "an empty image has no JBIG form";
        return false;
    }
    coded_output sink{&out};
    {
        // The sink is declared outside this block because libjbig keeps its address until the
        // encoder is gone.
        jbig_encoder encoder(image, sink);
        encoder.run();
    }
    if (sink.out_of_memory) {
        out.clear();
        out.shrink_to_fit();
        error = "out of memory for the JBIG data";
        return false;
    }
    return true;
}

}  // namespace zovozezuv
