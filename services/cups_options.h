// Owns an array of CUPS options with its count, as cupsParseOptions and
// papplDeviceParseID fill one: freed with cupsFreeOptions when the holder
// goes. Move-only.
#pragma once

#include <cups/cups.h>

#include <utility>

namespace zovozezuv {

class cups_options {
public:
    cups_options() = default;
    // Takes the `count` options at `options`.
    cups_options(int count, cups_option_t* options) : count_(count), options_(options) {}
    ~cups_options() { reset(); }
    cups_options(const cups_options&) = delete;
    cups_options& operator=(const cups_options&) = delete;
    cups_options(cups_options&& o) noexcept
        : count_(std::exchange(o.count_, 0)), options_(std::exchange(o.options_, nullptr)) {}
    cups_options& operator=(cups_options&& o) noexcept {
        if (this != &o) {
            reset();
            count_ = std::exchange(o.count_, 0);
            options_ = std::exchange(o.options_, nullptr);
        }
        return *this;
    }

    int count() const { return count_; }
    cups_option_t* get() const { return options_; }
    // The value of option `name`, names compared without case; null when
    // there is none.
    const char* find(const char* name) const { return cupsGetOption(name, count_, options_); }
    void reset() {
        cupsFreeOptions(count_, options_);
        count_ = 0;
        options_ = nullptr;
    }

private:
    int count_ = 0;
    cups_option_t* options_ = nullptr;
};

// The options of a command line's option text ("PageSize=A4 Duplex=None").
inline cups_options parse_cups_options(const char* text) {
    cups_option_t* options = nullptr;
    const int count = cupsParseOptions(text, 0, &options);
    return {count, options};
}

}  // namespace zovozezuv
