#include "printer_app/device_id.h"

#include <pappl/pappl.h>
#include <strings.h>

#include "printer_app/model.h"
#include "services/cups_options.h"

namespace zovozezuv::app {
namespace {

// The device ID's "KEY:value" pairs as PAPPL reads them.
cups_options device_id_pairs(const std::string& device_id) {
    cups_option_t* pairs = nullptr;
    const int count = papplDeviceParseID(device_id.c_str(), &pairs);
    return {count, pairs};
}

// The value of `key`, or of `other` when `key` is missing or empty; empty
// when both are.
const char* first_of(const cups_options& pairs, const char* key, const char* other) {
    const char* value = pairs.find(key);
    if (!value || !*value) value = pairs.find(other);
    return value ? value : "";
}

}  // namespace

bool device_id_matches(const std::string& device_id) {
    const cups_options pairs = device_id_pairs(device_id);
    return !strcasecmp(first_of(pairs, "MFG", "MANUFACTURER"), model_mfg) &&
           !strcasecmp(first_of(pairs, "MDL", "MODEL"), model_mdl);
}

}  // namespace zovozezuv::app
