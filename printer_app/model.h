// The printer as the PPD cups/zovozezuv.ppd describes it, in the terms
// of both worlds: PWG names for IPP, the PPD's choice names for the
// printer stream's options.
#pragma once

namespace zovozezuv::app {

inline constexpr const char* driver_name = "zovozezuv";
inline constexpr const char* make_and_model = "Zovozezuv Mono Laser";
inline constexpr const char* model_device_id = "MFG:Zovozezuv;MDL:Mono Laser;CMD:QZ7341;CLS:PRINTER;";
inline constexpr const char* model_mfg = "Zovozezuv";
inline constexpr const char* model_mdl = "Mono Laser";
// The printer's own stream, as the PPD's cupsFilter2 line names it: a
// job in this format goes to the device unchanged.
inline constexpr const char* stream_format = "application/vnd.zovozezuv";
inline constexpr int resolution = 600;
inline constexpr int pages_per_minute = 20;
// The margins clients lay pages out in, in hundredths of a millimetre:
// 1/6 inch on every side, a laser printer's usual; the printer also takes
// the whole sheet (borderless).
inline constexpr int side_margin = 423;
inline constexpr const char* toner_description = "Black Toner";
// IPP's printer-supply level for "unknown" (RFC 3805 prtMarkerSuppliesLevel).
inline constexpr int supply_level_unknown = -2;

struct media_size {
    const char* pwg_name;
    const char* ppd_name;
};

// The PPD's six sizes, A4 first (its default).
inline constexpr media_size media_sizes[] = {
    {"iso_a4_210x297mm", "A4"},       {"na_letter_8.5x11in", "Letter"},
    {"na_legal_8.5x14in", "Legal"},   {"iso_a5_148x210mm", "A5"},
    {"jis_b5_182x257mm", "B5"},       {"na_executive_7.25x10.5in", "Executive"},
};

struct media_source {
    const char* pwg_name;
    const char* ppd_name;
};

// The PPD's InputSlot choices, Auto first (its default).
inline constexpr media_source media_sources[] = {
    {"auto", "Auto"}, {"tray-1", "Tray1"}, {"manual", "Manual"}};

}  // namespace zovozezuv::app
