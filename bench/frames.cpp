/*
 * Builds the benchmark planes in a fixed order and decodes each one once, so a frame carries both
 * the codes drawn and the symbols found. The reply measurement picks its frame by index 2, so the
 * order matters.
 */
#include "frames.h"

namespace benchframes {

namespace {

constexpr uint32_t kMixedSeed = 11;
constexpr uint32_t kTextureSeed = 12;
const char kQrText[] = "https://example.com/item/000123";

Frame finish(std::string name, std::string label, size_t codes, fixtures::Plane plane) {
    Frame f;
    f.name = std::move(name);
    f.label = std::move(label);
    f.codes = codes;
    f.plane = std::move(plane);
    f.decoded = fixtures::decode(f.plane).size();
    return f;
}

} // namespace

std::vector<Frame> make_frames() {
    std::vector<Frame> out;
    out.push_back(finish("blank", "blank (white)", 0, fixtures::blank_plane()));

    fixtures::Plane qr = fixtures::blank_plane();
    int side = fixtures::qr_extent(kQrText);
    fixtures::draw_qr(qr, (RTMP_YUV_WIDTH - side) / 2, (RTMP_YUV_HEIGHT - side) / 2, kQrText);
    out.push_back(finish("qr", "one QR code", 1, std::move(qr)));

    fixtures::Plane mixed = fixtures::noise_plane(kMixedSeed);
    // Drawn in its own statement because argument evaluation order is unspecified: inside the
    // finish call, the plane could be moved away before it was drawn on.
    size_t drawn = fixtures::draw_mixed(mixed).size();
    out.push_back(finish("mixed8", "8 mixed codes, noisy background", drawn, std::move(mixed)));

    out.push_back(finish("texture", "textured, no code", 0, fixtures::noise_plane(kTextureSeed)));
    return out;
}

} // namespace benchframes
