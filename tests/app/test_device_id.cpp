// Which IEEE 1284 device IDs name this printer, so that PAPPL adds a
// printer with the zovozezuv driver for it and for no other.
#include <gtest/gtest.h>

#include "printer_app/device_id.h"
#include "printer_app/model.h"

namespace zovozezuv::app {
namespace {

struct id_case {
    const char* id;
    bool matches;
};

TEST(DeviceId, OfThePrinterOnly) {
    const id_case cases[] = {
        {model_device_id, true},
        {"MFG:Zovozezuv;MDL:Mono Laser", true},  // no closing semicolon
        // The long keys, keys and values in another case.
        {"CLS:PRINTER;MANUFACTURER:ZOVOZEZUV;MODEL:mono laser;", true},
        {"mfg:zovozezuv;Mdl:MONO LASER;", true},
        {"Manufacturer:Zovozezuv;mdl:Mono Laser;", true},
        {"MFG:Zovozezuv;model:Mono Laser;", true},
        // An empty short key gives way to the long one.
        {"MFG:;MANUFACTURER:Zovozezuv;MDL:Mono Laser;", true},
        // Blanks after a semicolon or a colon, as some printers send them.
        {"MFG:Zovozezuv; MDL:Mono Laser; CMD:QZ7341;", true},
        {"MFG: Zovozezuv;MDL: Mono Laser;", true},
        {"MFG:Zovozezuv;MDL:Mono Laser Pro;", false},
        {"MFG:Zovozezuv;MDL:Mono Lase;", false},
        {"MFG:Other;MDL:Mono Laser;", false},
        {"MDL:Mono Laser;", false},
        {"MFG:Zovozezuv;", false},
        {"MFG:Zovozezuv;MDL:;", false},
        {"", false},
        {"no pairs at all", false},
        // A key matches whole: "XMFG" is not "MFG", "MODELS" not "MODEL".
        {"XMFG:Zovozezuv;MDL:Mono Laser;", false},
        {"MFG:Zovozezuv;MODELS:Mono Laser;", false},
    };
    for (const id_case& c : cases) EXPECT_EQ(device_id_matches(c.id), c.matches) << '"' << c.id << '"';
}

}  // namespace
}  // namespace zovozezuv::app
