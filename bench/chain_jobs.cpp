// Times jobs through a running cupsd from submission to completion: each
// document on a queue of the filter and on a queue of a stand-in filter
// that only drains its raster, in turn (an untimed first round, then
// --runs rounds; the order of the two queues alternates from round to
// round). Prints the medians, their spread and what the filter adds.
//
//   zovozezuv_bench_chain --filter-queue Q --drain-queue Q [--runs N]
//                         [--goal LABEL:SHARE] LABEL=PDF ...
//
// The scheduler is the one CUPS_SERVER names. A job that does not end
// completed is a failure: the program exits 1. --goal prints PASS or MISS
// for whether the filter adds at most SHARE (0.15: 15 %) to LABEL's time.
#include <cups/cups.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace {

using zovozezuv::bench::median;
using zovozezuv::bench::wall_seconds;

struct document {
    std::string label, path;
    std::vector<double> filter, drain;
};

struct options {
    std::string filter_queue, drain_queue, goal_label;
    double goal = 0;
    int runs = 7;
    std::vector<document> docs;
};

void nap_ms(long ms) {
    timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

// The job's state, or 0 when the scheduler does not tell.
int job_state(int id) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    char uri[256];
    std::snprintf(uri, sizeof uri, "ipp://localhost/jobs/%d", id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    int state = 0;
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) state = ippGetInteger(a, 0);
    ippDelete(response);
    return state;
}

// Seconds from submitting `path` to `queue` until the job is completed;
// negative when it ends otherwise or takes more than two minutes.
double time_job(const std::string& queue, const std::string& path) {
    const double start = wall_seconds();
    const int id = cupsPrintFile(queue.c_str(), path.c_str(), "zovozezuv chain bench", 0, nullptr);
    if (id <= 0) {
        std::fprintf(stderr, "chain: %s on %s not submitted: %s\n", path.c_str(), queue.c_str(), cupsLastErrorString());
        return -1;
    }
    for (;;) {
        const int state = job_state(id);
        if (state == IPP_JSTATE_COMPLETED) return wall_seconds() - start;
        if (state == IPP_JSTATE_STOPPED || state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED ||
            wall_seconds() - start > 120) {
            std::fprintf(stderr, "chain: job %d (%s on %s) ended in state %d\n", id, path.c_str(), queue.c_str(), state);
            return -1;
        }
        nap_ms(2);
    }
}

bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--filter-queue" && has_value) {
            o.filter_queue = argv[++i];
        } else if (arg == "--drain-queue" && has_value) {
            o.drain_queue = argv[++i];
        } else if (arg == "--runs" && has_value) {
            o.runs = std::max(3, std::atoi(argv[++i]));
        } else if (arg == "--goal" && has_value) {
            const std::string goal = argv[++i];
            const auto colon = goal.rfind(':');
            if (colon == std::string::npos) return false;
            o.goal_label = goal.substr(0, colon);
            o.goal = std::atof(goal.c_str() + colon + 1);
        } else if (const auto eq = arg.find('='); eq != std::string::npos && arg[0] != '-') {
            o.docs.push_back({arg.substr(0, eq), arg.substr(eq + 1), {}, {}});
        } else {
            return false;
        }
    }
    return !o.filter_queue.empty() && !o.drain_queue.empty() && !o.docs.empty();
}

std::string figure(const std::vector<double>& v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f (%.3f-%.3f)", median(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return text;
}

// One round: every document on both queues; false when a job fails.
bool round(options& o, int index, bool timed) {
    for (auto& d : o.docs) {
        const bool filter_first = index % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            const bool on_filter = (k == 0) == filter_first;
            const double t = time_job(on_filter ? o.filter_queue : o.drain_queue, d.path);
            if (t < 0) return false;
            if (timed) (on_filter ? d.filter : d.drain).push_back(t);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s --filter-queue Q --drain-queue Q [--runs N] [--goal LABEL:SHARE] LABEL=PDF ...\n",
                     argv[0]);
        return 2;
    }
    if (!round(o, 0, false)) return 1;
    for (int i = 1; i <= o.runs; ++i) {
        if (!round(o, i, true)) return 1;
    }
    std::printf("%-28s %-24s %-24s %s\n", "document (lp to completed)", "with the filter s", "drain stand-in s",
                "filter adds");
    for (const auto& d : o.docs) {
        const double added = median(d.filter) / median(d.drain) - 1;
        std::printf("%-28s %-24s %-24s %+6.1f %%\n", d.label.c_str(), figure(d.filter).c_str(),
                    figure(d.drain).c_str(), 100 * added);
    }
    for (const auto& d : o.docs) {
        if (d.label != o.goal_label) continue;
        const double added = median(d.filter) / median(d.drain) - 1;
        char goal[96];
        std::snprintf(goal, sizeof goal, "the filter adds <= %.0f %% to the %s job through CUPS", 100 * o.goal,
                      d.label.c_str());
        std::printf("  %-4s  %-56s %+.1f %%\n", added <= o.goal ? "PASS" : "MISS", goal, 100 * added);
    }
    return 0;
}
