/*
 * zbarimg's -S settings held against the camera's scanner. zbar itself
 * parses each setting (zbar_parse_config, the parser zbarimg uses, so every
 * spelling zbarimg takes is taken here) and applies it to a scanner made as
 * the service makes its own; the two scanners are then compared setting by
 * setting, so whatever zbar's defaults are, "the same as the camera's" is
 * decided by zbar and not by a table of ours.
 */
#include "zbarimg_opts.h"

#include "rtmp_frame.h"

#include <zbar.h>

#include <memory>

namespace rtsim {

using namespace zbar;

namespace {

/* Every symbology Debian's zbar decodes, in zbar's order. PDF417 is not
 * built in: zbar refuses its settings, and asking for them crashes the
 * library. */
const zbar_symbol_type_t kSymbologies[] = {
    ZBAR_EAN2,   ZBAR_EAN5,   ZBAR_EAN8,    ZBAR_UPCE,    ZBAR_ISBN10,      ZBAR_UPCA,
    ZBAR_EAN13,  ZBAR_ISBN13, ZBAR_I25,     ZBAR_DATABAR, ZBAR_DATABAR_EXP, ZBAR_CODABAR,
    ZBAR_CODE39, ZBAR_CODE93, ZBAR_CODE128, ZBAR_QRCODE,  ZBAR_SQCODE,
};

/* The settings of one symbology besides enable, and why the camera's
 * scanner cannot take a value other than its own. */
struct Config {
    zbar_config_t cfg;
    const char *why;
};
const Config kDecoderConfigs[] = {
    {ZBAR_CFG_ADD_CHECK,
     "the camera's scanner verifies optional check digits as zbar does by default"},
    {ZBAR_CFG_EMIT_CHECK, "the camera's scanner reports check digits as zbar does by default"},
    {ZBAR_CFG_ASCII, "the camera's scanner reads Code 39 and Code 93 without full ASCII"},
    {ZBAR_CFG_BINARY,
     "the camera's scanner converts every text as zbar does by default, never passes raw bytes"},
    {ZBAR_CFG_MIN_LEN, "the camera's scanner keeps zbar's default length limits"},
    {ZBAR_CFG_MAX_LEN, "the camera's scanner keeps zbar's default length limits"},
    {ZBAR_CFG_UNCERTAINTY, "the camera's scanner keeps zbar's default uncertainty"},
};
const Config kScannerConfigs[] = {
    {ZBAR_CFG_POSITION, "the camera's scanner records where each symbol lies"},
    {ZBAR_CFG_TEST_INVERTED, "the camera's scanner never looks for inverted (light on dark) codes"},
    {ZBAR_CFG_X_DENSITY,
     "the camera's scanner reads every column (density 1); another density finds other symbols"},
    {ZBAR_CFG_Y_DENSITY,
     "the camera's scanner reads every row (density 1); another density finds other symbols"},
};

using Scanner = std::unique_ptr<zbar_image_scanner_t, void (*)(zbar_image_scanner_t *)>;

Scanner service_scanner() {
    return Scanner(rtmp_scanner_make(), zbar_image_scanner_destroy);
}

int get(zbar_image_scanner_t *s, zbar_symbol_type_t sym, zbar_config_t cfg, bool &known) {
    int v = 0;
    known = zbar_image_scanner_get_config(s, sym, cfg, &v) == 0;
    return v;
}

/* Why the user's scanner is one the camera does not have, or empty. */
std::string difference(zbar_image_scanner_t *mine, zbar_image_scanner_t *camera) {
    bool k1 = false, k2 = false;
    for (zbar_symbol_type_t sym : kSymbologies)
        for (const Config &c : kDecoderConfigs)
            if (get(mine, sym, c.cfg, k1) != get(camera, sym, c.cfg, k2) && k1 && k2)
                return c.why;
    for (const Config &c : kScannerConfigs)
        if (get(mine, ZBAR_PARTIAL, c.cfg, k1) != get(camera, ZBAR_PARTIAL, c.cfg, k2) && k1 && k2)
            return c.why;
    return std::string();
}

} // namespace

bool SymbolFilter::prints(const std::string &type) const {
    if (all)
        return true;
    for (const std::string &t : types)
        if (t == type)
            return true;
    return false;
}

std::string SymbolFilter::describe() const {
    if (all)
        return "every symbology";
    if (types.empty())
        return "no symbology";
    std::string s;
    for (const std::string &t : types)
        s += (s.empty() ? "" : ", ") + t;
    return s;
}

bool apply_settings(const std::vector<std::string> &settings, SymbolFilter &filter,
                    std::string &why) {
    filter = SymbolFilter();
    if (settings.empty())
        return true;
    Scanner camera = service_scanner(), mine = service_scanner();
    if (!camera || !mine) {
        why = "cannot make a barcode scanner to hold the settings against";
        return false;
    }
    for (const std::string &s : settings) {
        zbar_symbol_type_t sym = ZBAR_NONE;
        zbar_config_t cfg = ZBAR_CFG_ENABLE;
        int val = 0;
        if (s.empty() || zbar_parse_config(s.c_str(), &sym, &cfg, &val) != 0 ||
            zbar_image_scanner_set_config(mine.get(), sym, cfg, val) != 0) {
            why = "-S" + s + ": not a setting zbar knows (see zbarimg(1))";
            return false;
        }
        const std::string diff = difference(mine.get(), camera.get());
        if (!diff.empty()) {
            why = "-S" + s + ": the camera cannot have this setting: " + diff;
            return false;
        }
    }
    bool known = false;
    for (zbar_symbol_type_t sym : kSymbologies) {
        const bool on = get(mine.get(), sym, ZBAR_CFG_ENABLE, known) != 0 || !known;
        if (on)
            filter.types.push_back(zbar_get_symbol_name(sym));
        else
            filter.all = false;
    }
    if (filter.all)
        filter.types.clear();
    return true;
}

} // namespace rtsim
