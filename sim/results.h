/*
 * What rtsim learns of one picture's scan, and the two places it is read
 * from besides the result records: the service's log lines (the type zbar
 * named for each symbol, and whether the text was cut to fit the record),
 * and the line a -j worker writes for its parent.
 */
#ifndef RTSIM_RESULTS_H
#define RTSIM_RESULTS_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace rtsim {

/* One symbol as rtsim reports it: the type the service logged for it, the
 * text of its result record, and whether the service cut the text to fit
 * the record (it logged more than it sent). */
struct Symbol {
    std::string type;
    std::string text;
    bool truncated = false;
    /* What zbar says of the symbol beyond its text, for --xml (the service
     * relays the text alone; see xml_out.h): known when rtsim found the
     * symbol in the frame it handed to the service. */
    bool attrs_known = false;
    int quality = 0;
    std::string orientation; /* zbar's name: UP, RIGHT, DOWN, LEFT, UNKNOWN */
    std::string modifiers;   /* as zbarimg lists them, "GS1 AIM", or empty */
    std::string configs;     /* as zbarimg lists them, "EMIT_CHECK", or empty */
};

struct ImageResult {
    std::string image;
    std::string error; /* not empty: the picture could not be read or scanned */
    std::vector<Symbol> symbols;
    double ms = 0;       /* from the request to the completion notice */
    std::string fitting; /* how the picture was fitted into the frame */
};

/* j on one line, as rtsim prints JSON: every byte that is not valid UTF-8
 * replaced by U+FFFD rather than thrown over. */
std::string json_line(const nlohmann::ordered_json &j);

/* Bytes as lower-case hex and back, for texts that must reach another
 * process byte for byte inside JSON; hex_decode is false for anything that
 * is not an even number of hex digits. */
std::string hex_encode(const std::string &s);
bool hex_decode(const std::string &h, std::string &s);

/* Whether a log line is the one the service writes as it takes a scan
 * request from its mailbox, before it reads which requests the pass serves:
 * a pass whose line was written after a request was acknowledged serves
 * that request, on the frame as it was when the request was sent. */
bool is_pass_start(const std::string &line);

/* Finds the last complete pass of syms.size() symbols in lines[from..] (the
 * scan line, then per symbol "decoded TYPE symbol "TEXT"" and
 * "rtm_data.msg:TEXT") and fills in the symbols' types and whether each was
 * cut. Returns the index after that pass, or 0 when there is none yet. */
size_t match_pass(const std::vector<std::string> &lines, size_t from, std::vector<Symbol> &syms);

/* A -j worker's line for its parent: the result of its index-th picture in
 * full, every text as hex so that each byte survives. */
std::string worker_line(const ImageResult &r, size_t index);

/* Parses a worker's line for a worker of `count` pictures into index and r
 * (r.image left alone); false for anything else. */
bool parse_worker_line(const std::string &line, size_t count, size_t &index, ImageResult &r);

} // namespace rtsim

#endif /* RTSIM_RESULTS_H */
