#pragma once
// FFmpeg's libraries, opened on the first decode instead of at the program's
// start: with what they pull in they are over half of the libraries the
// program would load (about 70 ms before main), and most runs decode nothing
// at first or at all. Only the files of this folder include it.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include "decode/error.h"

#include <expected>

// Every FFmpeg function called, by the library that exports it.
#define TAVRO_LIBAVUTIL_FUNCTIONS(X)                                                                              \
  X(av_dict_free) X(av_dict_set) X(av_frame_alloc) X(av_frame_free) X(av_frame_unref) X(av_free) X(av_freep)     \
  X(av_get_sample_fmt_name) X(av_log_format_line2) X(av_log_set_callback) X(av_malloc) X(av_match_list)          \
  X(av_strerror)
#define TAVRO_LIBAVCODEC_FUNCTIONS(X)                                                                             \
  X(av_packet_alloc) X(av_packet_free) X(av_packet_unref) X(avcodec_alloc_context3) X(avcodec_find_decoder)      \
  X(avcodec_flush_buffers) X(avcodec_free_context) X(avcodec_get_name) X(avcodec_open2)                          \
  X(avcodec_parameters_to_context) X(avcodec_receive_frame) X(avcodec_send_packet)
#define TAVRO_LIBAVFORMAT_FUNCTIONS(X)                                                                            \
  X(av_probe_input_buffer2) X(av_read_frame) X(av_seek_frame) X(avformat_alloc_context) X(avformat_close_input) \
  X(avformat_find_stream_info) X(avformat_open_input) X(avio_alloc_context) X(avio_context_free) X(avio_feof)

namespace tavro_core::decode {

struct Libav {
#define TAVRO_LIBAV_MEMBER(name) decltype(&::name) name = nullptr;
  TAVRO_LIBAVUTIL_FUNCTIONS(TAVRO_LIBAV_MEMBER)
  TAVRO_LIBAVCODEC_FUNCTIONS(TAVRO_LIBAV_MEMBER)
  TAVRO_LIBAVFORMAT_FUNCTIONS(TAVRO_LIBAV_MEMBER)
#undef TAVRO_LIBAV_MEMBER
};

// The libraries, loaded by the first call from any thread; the sonames are
// those the program was built against. A failure names the library and is
// answered again to every later call.
std::expected<const Libav *, DecodeError> load_libav();

// The loaded libraries, for code that runs only on objects they made (so
// load_libav has answered them).
const Libav &libav();

} // namespace tavro_core::decode
