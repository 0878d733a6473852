/*
 * Holds the glue between FFmpeg's C interface and the decoder: deleters that release its objects,
 * the translation of its error codes into DecodeError, and a callback that passes its log lines to
 * the program's own log. Every FFmpeg call goes through the table libav() returns.
 */
#include "decode/ffmpeg.h"

#include "base/log.h"

#include "decode/libav.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

namespace tavro_core::decode {

// These functions take the address of a pointer and null it; here that is only the deleter's own
// copy.
void FormatContextDeleter::operator()(AVFormatContext* context) const { libav().avformat_close_input(&context); }
void CodecContextDeleter::operator()(AVCodecContext* context) const { libav().avcodec_free_context(&context); }
void FrameDeleter::operator()(AVFrame* frame) const { libav().av_frame_free(&frame); }
void PacketDeleter::operator()(AVPacket* packet) const { libav().av_packet_free(&packet); }

void IoContextDeleter::operator()(AVIOContext* context) const {
  // FFmpeg may have replaced the buffer we gave it, so free the current one.
  libav().av_freep(&context->buffer);
  // Comes last because the buffer is reached through the context, and this call does not free it.
  // The context must not be null.
  libav().avio_context_free(&context);
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (libav().av_strerror(code, text, sizeof text) < 0) return fmt::format("error {}", code);
  return text;
}

// FFmpeg's own codes are large negative tags and are matched by name; what remains is split by
// size. AVERROR(ENOENT), -2 on POSIX systems, falls through to the errno range and becomes an Io
// error.
DecodeError map_error(int code) {
  switch (code) {
    case AVERROR_INVALIDDATA: return DecodeError::malformed(av_error_text(code));
    case AVERROR_INPUT_CHANGED: return DecodeError::params_changed();
    case AVERROR_STREAM_NOT_FOUND: return DecodeError::no_track();
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_PATCHWELCOME:
    case AVERROR_OPTION_NOT_FOUND:
    case AVERROR_PROTOCOL_NOT_FOUND:
    case AVERROR_BSF_NOT_FOUND: return DecodeError::unsupported(av_error_text(code));
    case AVERROR_BUFFER_TOO_SMALL:
      return DecodeError::malformed(fmt::format("limit exceeded: {}", av_error_text(code)));
    // The end of the file counts as a failure here, so a caller for whom it is normal must test
    // for it first.
    case AVERROR_EOF: return DecodeError::io("unexpected end of file");
    // ENOMEM, EINVAL and ENOSYS are errno values too; without their own cases the range test below
    // would make them Io errors.
    case AVERROR(ENOMEM): return DecodeError::malformed(fmt::format("limit exceeded: {}", av_error_text(code)));
    // FFmpeg answers EINVAL for refusals such as a container off the whitelist
    // and ENOSYS for features it lacks.
    case AVERROR(EINVAL):
    case AVERROR(ENOSYS): return DecodeError::unsupported(av_error_text(code));
    default: break;
  }
  // Small negative numbers are errno values from the file underneath.
  if (code < 0 && -code < 4096) return DecodeError::io(std::error_code(-code, std::generic_category()).message());
  return DecodeError::malformed(av_error_text(code));
}

namespace {

// FFmpeg's levels grow with detail, so this drops its debug and trace output. All the rest is
// logged at Debug, whatever its level, and formatted only if that is enabled.
void log_callback(void* object, int level, const char* format, va_list args) {
  if (level > AV_LOG_VERBOSE) return;
  constexpr std::string_view kTarget = "tavro_core::decode::ffmpeg";
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  char line[1024];
  // The prefix flag is per call: every record is formatted whole.
  int print_prefix = 1;
  // Formatting consumes a va_list, so it works on a copy and the caller's stays usable.
  va_list copy;
  va_copy(copy, args);
  libav().av_log_format_line2(object, level, format, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // The text is an argument, not the format, so braces in it stay literal.
  if (!text.empty()) log::debug(kTarget, "{}", text);
}

}  // namespace

// The callback is global to the process; call_once sets it a single time even when several threads
// arrive together.
void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { libav().av_log_set_callback(log_callback); });
}

}  // namespace tavro_core::decode
