/*
 * Where rtsim-watch's frames come from: a video file in any container and
 * codec FFmpeg's libraries read, a Y4M stream, a V4L2 device, or a raw dump
 * of sensor frames (NV12, I420 or Y800) as a camera writes them. Each frame
 * is handed on as its 8-bit luma plane at the source's own size, with the
 * time it is due on the sensor.
 */
#ifndef RTSIM_WATCH_VIDEO_H
#define RTSIM_WATCH_VIDEO_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtsim {

/* One decoded frame: its luma plane (width x height, row pitch = width). */
struct GreyFrame {
    std::vector<uint8_t> luma;
    int width = 0;
    int height = 0;
    double t = 0;       /* seconds from the start of the source */
    uint64_t index = 0; /* 0-based, in the order the source gives them */
};

enum class RawFormat { None, Nv12, I420, Y800 };

/* "nv12", "i420" or "y800"; false for anything else. */
bool parse_raw_format(const std::string &s, RawFormat &f);

struct SourceOptions {
    RawFormat raw = RawFormat::None; /* None: through FFmpeg's libraries */
    int raw_width = 0;               /* raw only */
    int raw_height = 0;
    double fps = 0; /* raw: default 30; others: overrides the stream's rate */
};

class VideoSource {
  public:
    virtual ~VideoSource() = default;
    /* 1: a frame in f; 0: the end of the source; -1: an error (error()). A
     * frame's buffer is reused by the next call, so the source keeps at most
     * one frame whatever the clip's length. */
    virtual int next(GreyFrame &f) = 0;
    /* Why next() returned -1, or why the source ended early (a damaged or
     * truncated clip), else empty. */
    virtual std::string error() const = 0;
    /* Frames per second the source is timed at, 0 when unknown. */
    virtual double fps() const = 0;
    /* Whether the source is a live device (times come from its clock). */
    virtual bool live() const = 0;
};

/* Opens `path` as `o` says: a raw dump, a device under /dev (V4L2) or any
 * file FFmpeg reads. nullptr with err set when it cannot be opened. */
std::unique_ptr<VideoSource> open_source(const std::string &path, const SourceOptions &o,
                                         std::string &err);

} // namespace rtsim

#endif /* RTSIM_WATCH_VIDEO_H */
