/*
 * zbarimg's -S settings, held against the camera's scanner.
 *
 * The service configures its scanner once, every symbology on with zbar's
 * defaults for everything else, and a picture handed to rtsim goes through
 * that scanner unchanged. So a zbarimg script's settings can only be taken
 * for what they mean on that scanner: one that leaves it as it is (enable,
 * *.enable, qrcode.enable ...) is accepted; one that turns symbologies off
 * narrows what rtsim prints, while the service still decodes every
 * symbology; any other (a density, binary, test-inverted, a length limit
 * ...) would make a scanner the camera does not have, and is refused.
 */
#ifndef RTSIM_ZBARIMG_OPTS_H
#define RTSIM_ZBARIMG_OPTS_H

#include <string>
#include <vector>

namespace rtsim {

/* The symbol types (as zbar names them, "QR-Code", "EAN-13" ...) that a
 * run prints: all of them unless settings narrowed them. */
struct SymbolFilter {
    bool all = true;
    std::vector<std::string> types; /* when !all, in zbar's order */

    bool prints(const std::string &type) const;
    /* For -v: which types are printed, or that every one is. */
    std::string describe() const;
};

/* Applies zbarimg -S settings, in order, to a scanner configured as the
 * service's and compares the outcome with the service's own. Returns true
 * with `filter` set when every setting is one the camera's scanner can take;
 * false with `why` (one line naming the setting and the reason) for a
 * setting zbar does not know or one the camera's scanner cannot have. */
bool apply_settings(const std::vector<std::string> &settings, SymbolFilter &filter,
                    std::string &why);

} // namespace rtsim

#endif /* RTSIM_ZBARIMG_OPTS_H */
