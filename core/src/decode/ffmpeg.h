#pragma once
// Owners of FFmpeg's contexts and the one mapping of its errors. The libav
// headers stay in the .cpp files of this folder.

#include "decode/error.h"

#include <memory>
#include <string>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVIOContext;

// FFmpeg 5.1 counts channels in ch_layout; older releases had a plain field.
// Every channel count read from FFmpeg goes through this one macro.
#define TAVRO_AV_CHANNELS(params) ((params)->ch_layout.nb_channels)

namespace tavro_core::decode {

struct FormatContextDeleter {
  void operator()(AVFormatContext* context) const;
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const;
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const;
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const;
};
// Frees a custom I/O context together with its buffer.
struct IoContextDeleter {
  void operator()(AVIOContext* context) const;
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;

// FFmpeg's text for an AVERROR code.
std::string av_error_text(int code);

// An AVERROR code as the area's error (AVERROR_EOF is not expected here: the
// callers treat the end of the stream themselves).
DecodeError map_error(int code);

// Routes av_log into the log facade at debug level (target
// "tavro_core::decode::ffmpeg"), so FFmpeg never writes to standard error.
// Safe to call from any thread, any number of times.
void route_ffmpeg_log();

}  // namespace tavro_core::decode
