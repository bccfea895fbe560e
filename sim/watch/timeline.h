/*
 * The timeline picture of a watch: one row per distinct text, a mark for
 * each pass that read it, every pass as a tick beneath, the source's time
 * along the bottom. Drawn into a plain RGB buffer and written as PNG with
 * stb, so no plotting package is needed on the camera developer's PC.
 */
#ifndef RTSIM_WATCH_TIMELINE_H
#define RTSIM_WATCH_TIMELINE_H

#include <string>
#include <vector>

namespace rtsim {

struct TimelineRow {
    std::string label;         /* TYPE:TEXT, made safe for the picture */
    std::vector<double> reads; /* times of the passes that read it */
};

/* Writes the PNG; false with err set when it cannot be written. */
bool write_timeline(const std::string &path, const std::vector<TimelineRow> &rows,
                    const std::vector<double> &passes, double end_t, std::string &err);

} // namespace rtsim

#endif /* RTSIM_WATCH_TIMELINE_H */
