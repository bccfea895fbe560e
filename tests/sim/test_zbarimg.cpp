// What makes rtsim scan a drop-in for zbarimg, piece by piece: the -S
// settings held against the camera's scanner, the --xml elements, and the
// run-length compressed BMPs that stb does not read.
#include <gtest/gtest.h>

#include "bmp_rle.h"
#include "rle_bmp_file.h"
#include "xml_out.h"
#include "zbarimg_opts.h"

#include <cstring>

namespace {

using rle_bmp_test::put32;
using rle_bmp_test::rle_bmp;

// Every spelling zbarimg takes is zbar's own parser's; what the camera's
// scanner already is passes, what turns symbologies off narrows the print,
// anything else is refused with the setting and the reason.
TEST(ZbarimgSettings, AcceptNarrowOrRefuseAsTheCameraScannerCan) {
    // Settings are applied in order: {"disable", "enable"} ends with every symbology on again,
    // while {"disable", "qrcode.enable"} leaves only QR-Code on. `why` is looked for anywhere in
    // the message, so a refused row may give just a fragment of it.
    struct Case {
        const char *name;
        std::vector<std::string> settings;
        bool ok;
        std::string printed; // SymbolFilter::describe(), when ok
        std::string why;     // in the refusal, when not
    } cases[] = {
        {"none", {}, true, "every symbology", ""},
        {"enable", {"enable"}, true, "every symbology", ""},
        {"star enable", {"*.enable"}, true, "every symbology", ""},
        {"enable=1", {"enable=1"}, true, "every symbology", ""},
        {"one already on", {"qrcode.enable"}, true, "every symbology", ""},
        {"abbreviated", {"qr.en"}, true, "every symbology", ""},
        {"only QR", {"disable", "qrcode.enable"}, true, "QR-Code", ""},
        {"all off", {"enable=0"}, true, "no symbology", ""},
        {"off then on again", {"disable", "enable"}, true, "every symbology", ""},
        {"one off", {"ean13.disable"}, false, "", ""}, // decided below
        {"density", {"x-density=2"}, false, "", "-Sx-density=2: the camera cannot have"},
        {"y density",
         {"y-density=3"},
         false,
         "",
         "-Sy-density=3: the camera cannot have this setting: the camera's scanner reads every "
         "row"},
        {"density 1", {"x-density=1"}, true, "every symbology", ""},
        {"binary",
         {"binary"},
         false,
         "",
         "-Sbinary: the camera cannot have this setting: the camera's scanner converts"},
        {"inverted", {"test-inverted"}, false, "", "the camera's scanner never looks for inverted"},
        {"inverted off", {"test-inverted=0"}, true, "every symbology", ""},
        {"length",
         {"code39.min-length=4"},
         false,
         "",
         "-Scode39.min-length=4: the camera cannot have this setting: the camera's scanner keeps "
         "zbar's default length limits"},
        {"full ascii",
         {"-Scode39.ascii: the camera cannot have this setting: the camera's scanner reads Code "
          "39"},
         false,
         "",
         "-Scode39.ascii: the camera cannot have this setting: the camera's scanner reads Code 39"},
        {"not zbar's", {"frobnicate"}, false, "", "-Sfrobnicate: not a setting zbar knows"},
        {"bad symbology", {"nosuch.enable"}, false, "", "not a setting zbar knows"},
        {"empty", {""}, false, "", "not a setting zbar knows"},
    };
    for (const Case &c : cases) {
        rtsim::SymbolFilter f;
        std::string why;
        const bool ok = rtsim::apply_settings(c.settings, f, why);
        // This row leaves the loop before its `ok` is compared, so the false in the table has no
        // effect; prints() is asked name by name instead.
        if (std::string(c.name) == "one off") {
            // Everything but EAN-13.
            ASSERT_TRUE(ok) << why;
            EXPECT_FALSE(f.all);
            EXPECT_FALSE(f.prints("EAN-13"));
            EXPECT_TRUE(f.prints("QR-Code"));
            EXPECT_TRUE(f.prints("UPC-A"));
            continue;
        }
        ASSERT_EQ(ok, c.ok) << c.name << ": " << why;
        if (ok) {
            EXPECT_EQ(f.describe(), c.printed) << c.name;
            EXPECT_EQ(f.all, c.printed == "every symbology") << c.name;
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        }
    }
    rtsim::SymbolFilter qr;
    std::string why;
    ASSERT_TRUE(rtsim::apply_settings({"disable", "qrcode.enable"}, qr, why));
    EXPECT_TRUE(qr.prints("QR-Code"));
    EXPECT_FALSE(qr.prints("CODE-128"));
}

rtsim::Symbol symbol(const std::string &type, const std::string &text, int quality,
                     const std::string &configs = "") {
    rtsim::Symbol s;
    s.type = type;
    s.text = text;
    s.attrs_known = true;
    s.quality = quality;
    s.orientation = "UP";
    s.configs = configs;
    return s;
}

// Leaves everything but type and text at the defaults of rtsim::Symbol; the XML then has to say
// quality 0 and orientation UNKNOWN.
rtsim::Symbol unknown_symbol(const std::string &type, const std::string &text) {
    rtsim::Symbol s;
    s.type = type;
    s.text = text;
    return s;
}

// The elements as zbarimg 0.23.92 writes them (its output for the same
// symbols), except base64, which is right here for every byte.
TEST(ZbarimgXml, ElementsAsZbarimgWritesThem) {
    struct Case {
        const char *name;
        rtsim::Symbol sym;
        // In the base64 rows the length attribute counts the raw bytes, not the encoded text:
        // "caf", e7 9f 87, a space, 01 and "x" are 9 bytes, written as 12 characters between two
        // newlines.
        std::string xml;
    } cases[] = {
        {"plain", symbol("QR-Code", "Hello\nWorld", 1),
         "<symbol type='QR-Code' quality='1' orientation='UP'><data><![CDATA[Hello\nWorld]]>"
         "</data></symbol>"},
        {"configs", symbol("EAN-13", "4006381333931", 199, "EMIT_CHECK"),
         "<symbol type='EAN-13' quality='199' orientation='UP' configs='EMIT_CHECK'><data>"
         "<![CDATA[4006381333931]]></data></symbol>"},
        {"tab and CR stay text", symbol("QR-Code", "a\tb\rc", 1),
         "<symbol type='QR-Code' quality='1' orientation='UP'><data><![CDATA[a\tb\rc]]>"
         "</data></symbol>"},
        {"UTF-8 without C1 bytes stays text", symbol("QR-Code", "caf\xc3\xa9", 1),
         "<symbol type='QR-Code' quality='1' orientation='UP'><data><![CDATA[caf\xc3\xa9]]>"
         "</data></symbol>"},
        // zbarimg writes Y2Fm//+HIAF4 for these bytes: its bytes from 0x80 up
        // are sign-extended.
        {"control byte and non-ASCII", symbol("QR-Code", "caf\xe7\x9f\x87 \x01x", 1),
         "<symbol type='QR-Code' quality='1' orientation='UP'><data format='base64' "
         "length='9'><![CDATA[\nY2Fm55+HIAF4\n]]></data></symbol>"},
        {"CDATA end", symbol("QR-Code", "a]]>b", 1),
         "<symbol type='QR-Code' quality='1' orientation='UP'><data format='base64' "
         "length='5'><![CDATA[\nYV1dPmI=\n]]></data></symbol>"},
        {"unknown attributes", unknown_symbol("CODE-39", "X"),
         "<symbol type='CODE-39' quality='0' orientation='UNKNOWN'><data><![CDATA[X]]>"
         "</data></symbol>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rtsim::xml_symbol(c.sym), c.xml) << c.name;

    // What forces base64: a UTF-16 byte-order mark in either order, an XML declaration at the
    // start, DEL, and a byte from 0x80 to 0x9f, here the second one of U+0085 in UTF-8.
    for (const char *t : {"\xfe\xffok", "<?xml x", "\xff\xfe", "a\x7f", "\xc2\x85"})
        EXPECT_TRUE(rtsim::xml_needs_base64(t)) << t;
    // Near misses that stay text: an empty string, a CDATA end one character short, UTF-8 whose
    // bytes are all 0xa0 or above, and the UTF-8 byte-order mark.
    for (const char *t : {"", "plain", "]]", "]>", "\xc3\xa9\xe4\xb8\xad", "\xef\xbb\xbfok"})
        EXPECT_FALSE(rtsim::xml_needs_base64(t)) << t;

    // 19 groups a line; a multiple of 57 bytes ends with an empty line, as
    // zbar lays it out.
    std::string bytes;
    // The first byte is zero, so the encoder has to go by the string's length and not stop at a
    // terminator.
    for (int i = 0; i < 57; ++i)
        bytes += char(i);
    EXPECT_EQ(rtsim::base64_lines(bytes),
              "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\n\n");
    // The 58th byte opens a second line: a single leftover byte (0x39) gives two characters and
    // two padding signs, and no empty line follows.
    EXPECT_EQ(rtsim::base64_lines(bytes + "9"),
              "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\n"
              "OQ==\n");

    // Without symbols the source element has no index inside. The href stands in single quotes, so
    // an apostrophe in the name has to be escaped or it would end the attribute.
    rtsim::ImageResult r;
    r.image = "it's a&b.png";
    EXPECT_EQ(rtsim::xml_source(r), "<source href='it&apos;s a&amp;b.png'>\n</source>\n");
    r.image = "q.png";
    r.symbols = {symbol("QR-Code", "A", 1), symbol("CODE-128", "B", 100)};
    EXPECT_EQ(rtsim::xml_source(r),
              "<source href='q.png'>\n<index num='0'>\n"
              "<symbol type='QR-Code' quality='1' orientation='UP'><data><![CDATA[A]]></data>"
              "</symbol>\n"
              "<symbol type='CODE-128' quality='100' orientation='UP'><data><![CDATA[B]]></data>"
              "</symbol>\n</index>\n</source>\n");
}

// ---- run-length compressed BMP ------------------------------------------

std::string rows(const rtsim::IndexedPicture &p) {
    // One hex digit per pixel, top row first, with a slash between rows, so that a failed
    // comparison shows the picture. Only the low four bits are printed: an index of 16 would read
    // as 0, and the table's pixels stay below that.
    std::string s;
    for (int y = 0; y < p.h; ++y) {
        for (int x = 0; x < p.w; ++x)
            s += "0123456789abcdef"[p.index[size_t(y * p.w + x)] & 15];
        s += y + 1 < p.h ? "/" : "";
    }
    return s;
}

// Each command of both encodings, bottom-up rows, and hostile data that runs,
// copies or skips past the picture or ends early: held to the picture and
// the file, never past them.
TEST(BmpRle, DecodesEveryCommandAndHoldsHostileDataToThePicture) {
    struct Case {
        const char *name;
        // A positive h stores the bottom row first, so the first run lands in the last row of
        // `pixels`; a negative h stores the top row first.
        int w, h, bits;
        // Pairs of count and value, or a 0 and a command: 0 ends the row, 1 ends the picture, 2
        // skips right and up by the next two bytes, 3 or more copies that many pixels, padded to
        // an even number of bytes. On a 3x2 picture {0, 2, 1, 1, 1, 9, 0, 1} moves from the bottom
        // left one right and one up and sets a single 9: "090/000".
        std::vector<uint8_t> data;
        bool ok;
        // Pixels that no command writes are expected as 0. Data past a row's end is dropped but
        // still consumed: at width 2, {0, 4, 1, 2, 3, 4, 0, 1} keeps 1 and 2, and the end mark is
        // found behind the 4.
        std::string pixels; // top row first, when ok
    } cases[] = {
        {"RLE8 runs and rows", 4, 2, 8, {4, 1, 0, 0, 2, 2, 2, 3, 0, 1}, true, "2233/1111"},
        {"RLE8 literal, padded", 3, 1, 8, {0, 3, 5, 6, 7, 0, 0, 1}, true, "567"},
        {"RLE8 skip", 3, 2, 8, {0, 2, 1, 1, 1, 9, 0, 1}, true, "090/000"},
        {"RLE4 run takes turns", 5, 1, 4, {5, 0x12, 0, 1}, true, "12121"},
        {"RLE4 literal", 3, 1, 4, {0, 3, 0xab, 0xc0, 0, 1}, true, "abc"},
        {"top-down rows", 2, -2, 8, {2, 1, 0, 0, 2, 2, 0, 1}, true, "11/22"},
        {"run past the row end dropped", 2, 1, 8, {255, 3, 0, 1}, true, "33"},
        {"literal past the row end dropped", 2, 1, 8, {0, 4, 1, 2, 3, 4, 0, 1}, true, "12"},
        {"skip past the picture ends it", 2, 2, 8, {0, 2, 255, 255, 9, 9}, true, "00/00"},
        {"rows past the picture", 1, 1, 8, {1, 1, 0, 0, 1, 2, 0, 0, 0, 1}, true, "1"},
        {"no end mark after the last row", 1, 1, 8, {1, 4, 0, 0}, true, "4"},
        {"data ends mid-picture", 2, 2, 8, {2, 1, 0, 0}, false, ""},
        {"literal cut short", 4, 1, 8, {0, 4, 1, 2}, false, ""},
        {"skip cut short", 4, 1, 8, {0, 2, 1}, false, ""},
    };
    for (const Case &c : cases) {
        const auto file = rle_bmp(c.w, c.h, c.bits, c.data);
        ASSERT_TRUE(rtsim::bmp_is_rle(file)) << c.name;
        rtsim::IndexedPicture p;
        std::string why;
        ASSERT_EQ(rtsim::bmp_rle_decode(file, p, why), c.ok) << c.name << ": " << why;
        if (c.ok)
            EXPECT_EQ(rows(p), c.pixels) << c.name;
        else
            EXPECT_EQ(why.compare(0, 10, "truncated:"), 0) << c.name << ": " << why;
    }
    // The palette's colours, as R, G, B.
    rtsim::IndexedPicture p;
    std::string why;
    ASSERT_TRUE(rtsim::bmp_rle_decode(rle_bmp(1, 1, 4, {1, 0x0f, 0, 1}), p, why));
    // Three bytes per palette entry: 3 * 15 is the red of entry 15, and 3 * 1 + 1 is the green of
    // entry 1.
    EXPECT_EQ(p.rgb[3 * 15], 255);
    EXPECT_EQ(p.rgb[3 * 1 + 1], 17);
}

// Headers that do not hold together are refused before any pixel is read.
TEST(BmpRle, RefusesInconsistentHeaders) {
    // A 2x2 picture with 8 bits per pixel whose data is just the end mark. Each row changes one
    // field in a new copy, so that a refusal can be put down to that field.
    auto good = [] { return rle_bmp(2, 2, 8, {0, 1}); };
    struct Case {
        const char *name;
        // Byte offset in the file: 10 holds the start of the pixel data, 14 the info header's
        // size, 18 the width, 22 the height, 28 the bits per pixel and 30 the compression.
        size_t at;
        // uint32_t(-5) is 0xfffffffb; it has to be read back as signed for the message to say
        // -5x2.
        uint32_t value;
        std::string why;
    } cases[] = {
        {"RLE8 with 4 bits", 28, 4, "RLE compression with 4 bits per pixel"},
        {"RLE4 with 8 bits", 30, 2, "RLE compression with 8 bits per pixel"},
        {"data past the file", 10, 1u << 30, "pixel data at"},
        {"data inside the header", 10, 20, "pixel data at"},
        {"info header past the file", 14, 1u << 20, "info header of"},
        {"zero width", 18, 0, "picture of 0x2 pixels"},
        {"negative width", 18, uint32_t(-5), "picture of -5x2"},
        {"zero height", 22, 0, "picture of 2x0"},
    };
    for (const Case &c : cases) {
        auto file = good();
        // Bits per pixel is a 16-bit field directly before the compression at 30. A four-byte
        // write at 28 would also zero the low half of the compression, and the row would no longer
        // test an RLE file.
        if (c.at == 28)
            file[28] = uint8_t(c.value);
        else
            put32(file, c.at, c.value);
        uint64_t w = 0, h = 0;
        std::string why;
        EXPECT_FALSE(rtsim::bmp_rle_size(file, w, h, why)) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        rtsim::IndexedPicture p;
        EXPECT_FALSE(rtsim::bmp_rle_decode(file, p, why)) << c.name;
    }
    auto cut = good();
    // The file header takes 14 bytes and the info header 40, so a file of 40 bytes ends inside the
    // info header. Only the refusal is checked here, not its reason.
    cut.resize(40);
    uint64_t w = 0, h = 0;
    std::string why;
    EXPECT_FALSE(rtsim::bmp_rle_size(cut, w, h, why));
    rtsim::IndexedPicture p;
    EXPECT_FALSE(rtsim::bmp_rle_decode(cut, p, why));
}

} // namespace
