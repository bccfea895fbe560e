// qr_frame TEXTFILE OUT.pgm: a 1920x1080 frame holding one QR code with the
// exact bytes of TEXTFILE, drawn by the fixture library's real encoder, for
// the start-up files' tests to hand to `rtsim scan`.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fixtures.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qr_frame TEXTFILE OUT.pgm\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "qr_frame: cannot read %s\n", argv[1]);
        return 1;
    }
    fixtures::Plane plane = fixtures::blank_plane();
    if (!fixtures::draw_qr(plane, 40, 40, text)) {
        std::fprintf(stderr, "qr_frame: %zu bytes do not fit a QR code on the frame\n",
                     text.size());
        return 1;
    }
    if (!fixtures::save_pgm(plane, argv[2])) {
        std::fprintf(stderr, "qr_frame: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
