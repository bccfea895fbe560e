/*
 * zbarimg's --xml output for rtsim scan, and what it needs besides the
 * service's texts.
 *
 * zbarimg writes, per picture, a <source> with one <index> holding a
 * <symbol> per symbol: its type, zbar's quality and orientation, the
 * configs and modifiers that applied, and the text, in CDATA or, when the
 * text is not plain text, as base64. The service relays the text alone, so
 * rtsim finds each symbol the service relayed where zbarimg would have seen
 * it, in the picture itself made grey as zbarimg makes it (Grey::AsZbarimg),
 * decoded once more by zbar configured as the
 * service's scanner, and takes the rest from there (zbar's quality counts
 * the scan lines that read a symbol, and the frame around a small picture
 * has other lines than the picture); a symbol zbar does not find there it
 * looks for in the frame the service scanned. The symbols, their order and
 * their texts are always the service's.
 */
#ifndef RTSIM_XML_OUT_H
#define RTSIM_XML_OUT_H

#include "results.h"
#include "rtsim.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace rtsim {

/* The document's first and last lines, as zbarimg writes them. */
std::string xml_head();
std::string xml_foot();

/* One picture's element: <source href='IMAGE'>, then when it has symbols
 * <index num='0'> and a <symbol> line each, then </source>; every line ends
 * with a newline. The path is written as an XML attribute value (zbarimg
 * writes it unescaped, which breaks the document for a name holding ' or
 * &; the same name here gives &apos; and &amp;). */
std::string xml_source(const ImageResult &r);

/* One <symbol> element, without the newline. The text is CDATA when zbarimg
 * would write it so, else base64 with its length in bytes, the way zbarimg
 * does it but with every byte encoded right (zbar 0.23.92 sign-extends the
 * bytes from 0x80 up and writes other characters for them). */
std::string xml_symbol(const Symbol &s);

/* Whether zbarimg writes this text as base64: it starts with a byte-order
 * mark or "<?xml", or holds a control byte other than tab, newline and
 * carriage return, a byte 0x7f..0x9f (UTF-8 continuation bytes included),
 * or "]]>". */
bool xml_needs_base64(const std::string &text);

/* base64 as zbar lays it out: 76 characters a line, each line ending in a
 * newline, the last one too. */
std::string base64_lines(const std::string &bytes);

/* Decodes a grey picture of w x h (w * h bytes at grey) with zbar configured as the service's
 * scanner and fills in the attributes of each symbol that has none yet
 * (attrs_known) from the first symbol zbar found there, not yet taken, of
 * the same type and relayed text. */
void find_attributes(const uint8_t *grey, int w, int h, std::vector<Symbol> &symbols);

/* The same over the picture file at path, made grey as zbarimg makes it,
 * decoded and scanned in a child process as the picture itself is (see
 * Decoder in decode_child.h): killed at the time-out or when stop() holds, so a
 * file gets no more time or memory here than there. Symbols it cannot tell
 * about keep no attributes. */
void find_picture_attributes(const std::string &path, uint64_t max_pixels,
                             std::chrono::milliseconds timeout, const std::function<bool()> &stop,
                             std::vector<Symbol> &symbols);

} // namespace rtsim

#endif /* RTSIM_XML_OUT_H */
