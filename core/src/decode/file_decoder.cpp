// The one AudioDecoder: FFmpeg's demuxers and decoders behind a frame-exact
// read and seek.
//
// Trimming happens once per file. FFmpeg trims the encoder delay and padding
// of MP3 (LAME tag), Opus and Vorbis itself and shifts the time stamps to
// match, so for those formats frame 0 is simply the first frame FFmpeg hands
// out. For the MP4 family FFmpeg's edit-list handling and its own trimming
// are switched off (ignore_editlist, AV_CODEC_FLAG2_SKIP_MANUAL) and the delay
// and length come from our own reading of the boxes (mp4_gapless.h), because
// FFmpeg never cuts the end of an AAC stream and prefers the edit list where
// the "iTunSMPB" tag must win.

#include "decode/decoder.h"
#include "decode/ffmpeg.h"
#include "decode/interleave.h"
#include "decode/mp3_length.h"
#include "decode/mp4_gapless.h"
#include "decode/unique_fd.h"

#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"

#include "decode/libav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

namespace tavro_core::decode {

namespace {

constexpr std::string_view kLogTarget = "tavro_core::decode";
constexpr int kIoBufferSize = 65536;
// Undecodable packets in a row that are skipped before a read fails.
constexpr int kMaxInvalidInARow = 16;

// Containers Tavro plays, by FFmpeg's demuxer names.
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,ogg,wav,aiff,flac,mp3,aac,caf,matroska,webm";
constexpr std::string_view kMp4Demuxer = "mov,mp4,m4a,3gp,3g2,mj2";

// The codecs Tavro plays: these, and every kind of PCM.
constexpr std::array kCompressedCodecs = {AV_CODEC_ID_AAC, AV_CODEC_ID_ALAC,   AV_CODEC_ID_FLAC,
                                          AV_CODEC_ID_MP3, AV_CODEC_ID_VORBIS, AV_CODEC_ID_OPUS};

bool is_pcm(AVCodecID id) { return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT; }

bool playable(AVCodecID id) {
  return is_pcm(id) || std::find(kCompressedCodecs.begin(), kCompressedCodecs.end(), id) != kCompressedCodecs.end();
}

bool lossless(AVCodecID id) { return is_pcm(id) || id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_ALAC; }

// The decoders FFmpeg may open while it reads stream information.
const std::string& decoder_whitelist() {
  static const std::string names = [] {
    std::string list;
    auto add = [&](AVCodecID id) {
      if (const AVCodec* codec = libav().avcodec_find_decoder(id)) {
        if (!list.empty()) list += ',';
        list += codec->name;
      }
    };
    for (const AVCodecID id : kCompressedCodecs) add(id);
    for (int id = AV_CODEC_ID_FIRST_AUDIO; id < AV_CODEC_ID_ADPCM_IMA_QT; ++id) add(static_cast<AVCodecID>(id));
    return list;
  }();
  return names;
}

// Frames decoded before a seek target and dropped, so that decoders which
// depend on earlier packets (MDCT overlap, the MP3 bit reservoir) have
// settled when the target is reached.
std::uint64_t codec_preroll(AVCodecID id, int stated) {
  std::uint64_t preroll = stated > 0 ? static_cast<std::uint64_t>(stated) : 0;
  switch (id) {
    case AV_CODEC_ID_OPUS: return std::max<std::uint64_t>(preroll, 3840);
    case AV_CODEC_ID_MP3: return std::max<std::uint64_t>(preroll, 2304);
    case AV_CODEC_ID_AAC: return std::max<std::uint64_t>(preroll, 2048);
    case AV_CODEC_ID_VORBIS: return std::max<std::uint64_t>(preroll, 4096);
    default: return preroll;
  }
}

// The probe hint: the extension of the last path component, as written, when
// it is valid UTF-8 ("song.FLAC" gives "FLAC"; ".flac", ".." and "a" none).
std::string probe_hint(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.empty() || !text::is_valid_utf8(ext)) return {};
  return "file." + std::string(ext);
}

DecodeError errno_error(int error) {
  return DecodeError::io(std::error_code(error, std::generic_category()).message());
}

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = *static_cast<const int*>(opaque);
  for (;;) {
    const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<const int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

std::int64_t saturate(__int128 value) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  return value < lo ? lo : value > hi ? hi : static_cast<std::int64_t>(value);
}

// floor(a / b) for b > 0.
__int128 floor_div(__int128 a, __int128 b) { return a / b - ((a % b != 0 && a < 0) ? 1 : 0); }

class FileDecoder final : public AudioDecoder {
 public:
  static std::expected<std::unique_ptr<AudioDecoder>, DecodeError> open(const std::filesystem::path& path);

  const StreamSpec& spec() const override { return spec_; }
  std::expected<std::size_t, DecodeError> read(std::vector<float>& out) override;
  std::expected<std::uint64_t, DecodeError> seek(std::uint64_t frame) override;
  std::uint64_t position() const override { return position_; }

 private:
  FileDecoder() = default;

  std::expected<std::size_t, DecodeError> read_frames(std::vector<float>& out);
  // Leaves the next decoded frame in frame_: true, or false at the end.
  std::expected<bool, DecodeError> next_frame();
  std::optional<DecodeError> count_invalid(int code);
  std::optional<std::int64_t> frame_timestamp() const;
  std::expected<void, DecodeError> find_origin();
  std::expected<void, DecodeError> make_io();
  int open_demuxer();
  void prepare_streams();

  StreamSpec spec_;
  bool skip_pending_ = false;         // frames before skip_to_ are still to be dropped
  std::uint64_t skip_to_ = 0;         // target of the last seek
  std::optional<std::uint64_t> end_;  // MP4 only: where the stream ends

  // Declared in this order so that destruction closes the demuxer before its
  // I/O context, and that before the file.
  UniqueFd file_;
  int fd_ = -1;  // the I/O context's opaque: file_'s descriptor
  IoContextPtr io_;
  FormatContextPtr format_;
  CodecContextPtr codec_;
  PacketPtr packet_;
  FramePtr frame_;

  const AVInputFormat* input_ = nullptr;  // the demuxer the probe chose
  std::string hint_;                      // the probe's file name hint
  bool mp4_ = false;
  int stream_index_ = -1;
  std::int64_t tb_num_ = 1;  // time base of the track's time stamps
  std::int64_t tb_den_ = 1;
  std::uint64_t position_ = 0;
  std::uint64_t delay_ = 0;    // MP4 only: decoded frames before frame 0
  std::uint64_t preroll_ = 0;  // frames decoded and dropped before a seek target
  bool ended_ = false;
  bool flushing_ = false;  // the end of the packets has been sent to the codec
  // The first frame after opening or seeking sets the position from its time
  // stamp; later frames are counted. Counting is exact where time stamps are
  // not: Matroska stamps milliseconds, and Ogg guesses the stamps of the
  // packets that follow a seek.
  bool resync_ = true;
  std::optional<std::int64_t> origin_;  // time stamp, in frames, of the first frame ever decoded
  std::int64_t next_frame_ = 0;         // position of the next decoded frame
  int invalid_in_a_row_ = 0;
  bool pending_ = false;  // frame_ holds the first frame, decoded at opening and not yet read
};

std::expected<std::unique_ptr<AudioDecoder>, DecodeError> FileDecoder::open(const std::filesystem::path& path) {
  std::unique_ptr<FileDecoder> d(new FileDecoder);

  // Only regular files: a FIFO would block and a device file may act on
  // being opened, so look before opening and check again after.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(DecodeError::io("not a regular file"));
  if (st.st_size == 0) return std::unexpected(DecodeError::malformed("empty file"));
  d->file_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!d->file_) return std::unexpected(errno_error(errno));
  d->fd_ = d->file_.get();
  if (::fstat(d->fd_, &st) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(DecodeError::io("not a regular file"));

  if (auto loaded = load_libav(); !loaded) return std::unexpected(loaded.error());
  route_ffmpeg_log();
  if (auto made = d->make_io(); !made) return std::unexpected(made.error());

  // Probe first, so that no demuxer off the list ever reads the file.
  d->hint_ = probe_hint(path);
  int r = libav().av_probe_input_buffer2(d->io_.get(), &d->input_, d->hint_.c_str(), nullptr, 0, 0);
  const int score = r;
  if (r < 0 || !d->input_) {
    log::debug(kLogTarget, "probe failed: {}", av_error_text(r));
    if (r == AVERROR_INVALIDDATA || !d->input_) {
      return std::unexpected(DecodeError::unsupported("no suitable format reader found"));
    }
    return std::unexpected(map_error(r));
  }
  if (libav().av_match_list(d->input_->name, kFormatWhitelist, ',') <= 0) {
    return std::unexpected(DecodeError::unsupported(fmt::format("container {}", d->input_->name)));
  }
  d->mp4_ = d->input_->name == kMp4Demuxer;
  if (r = d->open_demuxer(); r < 0) {
    // A weak guess that then fails to read is no format at all.
    if (score <= AVPROBE_SCORE_RETRY) {
      return std::unexpected(DecodeError::unsupported("no suitable format reader found"));
    }
    return std::unexpected(map_error(r));
  }
  AVFormatContext* format = d->format_.get();
  const bool mp4 = d->mp4_;

  // The default audio track, else the first audio track of a known codec.
  AVStream* stream = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* s = format->streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || s->codecpar->codec_id == AV_CODEC_ID_NONE) continue;
    if (s->disposition & AV_DISPOSITION_DEFAULT) {
      stream = s;
      break;
    }
    if (!stream) stream = s;
  }
  if (!stream) return std::unexpected(DecodeError::no_track());
  d->stream_index_ = stream->index;
  d->prepare_streams();
  const AVCodecParameters* params = stream->codecpar;
  if (!playable(params->codec_id)) {
    return std::unexpected(
        DecodeError::unsupported(fmt::format("codec {}", libav().avcodec_get_name(params->codec_id))));
  }

  if (params->sample_rate <= 0) return std::unexpected(DecodeError::malformed("missing sample rate"));
  int channels = TAVRO_AV_CHANNELS(params);
  if (channels <= 0 || channels > 65535) return std::unexpected(DecodeError::malformed("missing channel layout"));
  auto rate = static_cast<std::uint32_t>(params->sample_rate);
  if (stream->time_base.num > 0 && stream->time_base.den > 0) {
    d->tb_num_ = stream->time_base.num;
    d->tb_den_ = stream->time_base.den;
  } else {
    d->tb_num_ = 1;
    d->tb_den_ = rate;
  }

  const AVCodec* decoder = libav().avcodec_find_decoder(params->codec_id);
  if (!decoder) return std::unexpected(map_error(AVERROR_DECODER_NOT_FOUND));
  d->codec_.reset(libav().avcodec_alloc_context3(decoder));
  if (!d->codec_) return std::unexpected(map_error(AVERROR(ENOMEM)));
  if (r = libav().avcodec_parameters_to_context(d->codec_.get(), params); r < 0) return std::unexpected(map_error(r));
  d->codec_->pkt_timebase = AVRational{static_cast<int>(d->tb_num_), static_cast<int>(d->tb_den_)};
  d->codec_->thread_count = 1;
  if (mp4) d->codec_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  if (r = libav().avcodec_open2(d->codec_.get(), decoder, nullptr); r < 0) return std::unexpected(map_error(r));
  d->packet_.reset(libav().av_packet_alloc());
  d->frame_.reset(libav().av_frame_alloc());
  if (!d->packet_ || !d->frame_) return std::unexpected(map_error(AVERROR(ENOMEM)));

  StreamSpec& spec = d->spec_;
  spec.codec = libav().avcodec_get_name(params->codec_id);
  spec.sample_rate = rate;
  // What the decoder produces can differ from what the container states
  // (HE-AAC doubles the rate, parametric stereo adds a channel), so the
  // first frame is decoded now and describes the stream; it is kept for the
  // first read. Should it fail, reading will meet the failure again.
  if (auto got = d->next_frame(); got && *got) {
    d->pending_ = true;
    const int frame_channels = TAVRO_AV_CHANNELS(d->frame_);
    if (d->frame_->sample_rate > 0) rate = static_cast<std::uint32_t>(d->frame_->sample_rate);
    if (frame_channels > 0 && frame_channels <= 65535) channels = frame_channels;
    spec.sample_rate = rate;
    d->origin_ = d->frame_timestamp().value_or(0);
  } else if (!got) {
    log::debug(kLogTarget, "first frame of {}: {}", path.string(), to_string(got.error()));
  }
  spec.channels = static_cast<std::uint16_t>(channels);
  if (lossless(params->codec_id)) {
    if (params->bits_per_raw_sample > 0) {
      spec.bits_per_sample = static_cast<std::uint32_t>(params->bits_per_raw_sample);
    } else if (params->bits_per_coded_sample > 0) {
      spec.bits_per_sample = static_cast<std::uint32_t>(params->bits_per_coded_sample);
    } else if (d->codec_->bits_per_raw_sample > 0) {
      spec.bits_per_sample = static_cast<std::uint32_t>(d->codec_->bits_per_raw_sample);
    }
  }

  // The stated length counts only when it is not a bit-rate estimate (PCM's
  // bit rate is exact).
  std::optional<std::uint64_t> stated;
  const bool estimated = format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE && !is_pcm(params->codec_id);
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && !estimated) {
    const auto frames = static_cast<std::uint64_t>(
        saturate(floor_div(static_cast<__int128>(stream->duration) * d->tb_num_ * rate + d->tb_den_ / 2, d->tb_den_)));
    stated = frames;
  }
  // The stated length of an Opus stream counts the pre-skip, which FFmpeg trims.
  if (stated && params->codec_id == AV_CODEC_ID_OPUS && params->initial_padding > 0) {
    const auto skip = static_cast<std::uint64_t>(params->initial_padding);
    stated = *stated > skip ? *stated - skip : 0;
  }
  if (params->codec_id == AV_CODEC_ID_MP3) {
    if (const auto exact = mp3_exact_frames_of(d->fd_)) stated = exact;
  }

  d->preroll_ = codec_preroll(params->codec_id, params->seek_preroll);
  spec.frames = stated;
  if (mp4) {
    if (const auto info = mp4_gapless_info_of(d->fd_, rate)) {
      d->delay_ = info->delay;
      if (info->frames) {
        spec.frames = info->frames;
      } else if (stated) {
        spec.frames = *stated > info->delay ? *stated - info->delay : 0;
      }
      d->end_ = spec.frames;
      d->preroll_ = std::max<std::uint64_t>(d->preroll_, 2048);
    }
  }
  log::debug(kLogTarget, "opened {}: {} {} Hz, {} channels, delay {}, preroll {}", path.string(), spec.codec, rate,
             channels, d->delay_, d->preroll_);
  return std::unique_ptr<AudioDecoder>(std::move(d));
}

std::expected<void, DecodeError> FileDecoder::make_io() {
  auto* buffer = static_cast<std::uint8_t*>(libav().av_malloc(kIoBufferSize));
  if (!buffer) return std::unexpected(map_error(AVERROR(ENOMEM)));
  AVIOContext* io = libav().avio_alloc_context(buffer, kIoBufferSize, 0, &fd_, read_packet, nullptr, seek_file);
  if (!io) {
    libav().av_free(buffer);
    return std::unexpected(map_error(AVERROR(ENOMEM)));
  }
  io_.reset(io);
  return {};
}

// Opens the probed demuxer on io_; an AVERROR on failure.
int FileDecoder::open_demuxer() {
  AVFormatContext* format = libav().avformat_alloc_context();
  if (!format) return AVERROR(ENOMEM);
  format->pb = io_.get();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* options = nullptr;
  libav().av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
  libav().av_dict_set(&options, "protocol_whitelist", "file", 0);
  libav().av_dict_set(&options, "codec_whitelist", decoder_whitelist().c_str(), 0);
  if (mp4_) libav().av_dict_set(&options, "ignore_editlist", "1", 0);
  const int r = libav().avformat_open_input(&format, hint_.c_str(), input_, &options);  // frees `format` on failure
  libav().av_dict_free(&options);
  if (r < 0) return r;
  format_.reset(format);
  return 0;
}

// Drops every stream but the chosen one, then lets FFmpeg fill what some
// containers leave to the packets, and the length; a failure there leaves
// the header's values, which open() checks.
void FileDecoder::prepare_streams() {
  AVFormatContext* format = format_.get();
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index_) format->streams[i]->discard = AVDISCARD_ALL;
  }
  if (const int r = libav().avformat_find_stream_info(format, nullptr); r < 0) {
    log::debug(kLogTarget, "stream information incomplete: {}", av_error_text(r));
  }
}

std::optional<DecodeError> FileDecoder::count_invalid(int code) {
  if (++invalid_in_a_row_ <= kMaxInvalidInARow) return std::nullopt;
  invalid_in_a_row_ = 0;
  return map_error(code);
}

std::expected<bool, DecodeError> FileDecoder::next_frame() {
  for (;;) {
    int r = libav().avcodec_receive_frame(codec_.get(), frame_.get());
    if (r == 0) return true;
    if (r == AVERROR_EOF) return false;
    if (r == AVERROR_INVALIDDATA) {
      if (auto e = count_invalid(r)) return std::unexpected(*e);
      continue;
    }
    if (r != AVERROR(EAGAIN)) return std::unexpected(map_error(r));
    if (flushing_) return false;

    r = libav().av_read_frame(format_.get(), packet_.get());
    if (r == AVERROR_EOF || (r < 0 && libav().avio_feof(format_->pb))) {
      // A file cut short ends like a complete one; send the end so the codec
      // hands out what it still holds.
      flushing_ = true;
      r = libav().avcodec_send_packet(codec_.get(), nullptr);
      if (r < 0 && r != AVERROR_EOF) return std::unexpected(map_error(r));
      continue;
    }
    if (r < 0) return std::unexpected(map_error(r));
    if (packet_->stream_index != stream_index_) {
      libav().av_packet_unref(packet_.get());
      continue;
    }
    // Every frame was received before this send, so it cannot answer EAGAIN.
    r = libav().avcodec_send_packet(codec_.get(), packet_.get());
    libav().av_packet_unref(packet_.get());
    if (r == AVERROR_INVALIDDATA) {
      if (auto e = count_invalid(r)) return std::unexpected(*e);
      continue;
    }
    if (r < 0) return std::unexpected(map_error(r));
  }
}

// The frame's time stamp in frames, rounded to the nearest frame.
std::optional<std::int64_t> FileDecoder::frame_timestamp() const {
  const std::int64_t ts = frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp : frame_->pts;
  if (ts == AV_NOPTS_VALUE) return std::nullopt;
  const __int128 scaled = static_cast<__int128>(ts) * tb_num_ * spec_.sample_rate;
  return saturate(floor_div(scaled * 2 + tb_den_, static_cast<__int128>(tb_den_) * 2));
}

std::expected<std::size_t, DecodeError> FileDecoder::read(std::vector<float>& out) {
  auto n = read_frames(out);
  if (!n || *n == 0) out.clear();
  return n;
}

// read() without emptying `out` first: a list that already has the size of
// the frames delivered is reused as it is, not cleared and filled with zeros.
std::expected<std::size_t, DecodeError> FileDecoder::read_frames(std::vector<float>& out) {
  if (ended_) return 0;
  for (;;) {
    auto got = pending_ ? std::expected<bool, DecodeError>(true) : next_frame();
    pending_ = false;
    if (!got) return std::unexpected(got.error());
    if (!*got) return 0;
    AVFrame* frame = frame_.get();
    struct Unref {
      AVFrame* f;
      ~Unref() { libav().av_frame_unref(f); }
    } unref{frame};

    if (TAVRO_AV_CHANNELS(frame) != spec_.channels || frame->sample_rate != static_cast<int>(spec_.sample_rate)) {
      return std::unexpected(DecodeError::params_changed());
    }
    invalid_in_a_row_ = 0;
    const std::int64_t n = frame->nb_samples;
    if (n <= 0) continue;

    const auto ts = frame_timestamp();
    if (!origin_) origin_ = ts.value_or(0);
    if (resync_) {
      if (ts) {
        next_frame_ = *ts - *origin_ - static_cast<std::int64_t>(delay_);
      } else if (skip_pending_) {
        continue;  // after a seek only a time stamp says where the stream stands
      } else {
        next_frame_ = -static_cast<std::int64_t>(delay_);
      }
      resync_ = false;
    }
    const std::int64_t p = next_frame_;
    next_frame_ = p + n;

    if (end_ && p >= static_cast<std::int64_t>(*end_)) {
      ended_ = true;
      position_ = *end_;
      return 0;
    }
    const std::int64_t limit = skip_pending_ ? static_cast<std::int64_t>(skip_to_) : 0;
    if (p + n <= limit) continue;  // inside the encoder delay or before a seek target
    const std::int64_t skip = std::max<std::int64_t>(0, limit - p);
    const std::int64_t last = end_ ? std::min<std::int64_t>(p + n, static_cast<std::int64_t>(*end_)) : p + n;
    if (last - p <= skip) continue;
    skip_pending_ = false;
    position_ = static_cast<std::uint64_t>(last);
    const auto count = static_cast<std::size_t>(last - p - skip);
    out.resize(count * spec_.channels);
    if (!interleave_f32(frame->format, frame->extended_data, spec_.channels, static_cast<std::size_t>(skip), count,
                        out.data())) {
      return std::unexpected(DecodeError::unsupported(
          fmt::format("sample format {}", libav().av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)))));
    }
    return count;
  }
}

// The time stamp of the first frame is where frame 0 lies; a seek before the
// first read has to learn it by decoding that frame.
std::expected<void, DecodeError> FileDecoder::find_origin() {
  auto got = next_frame();
  if (!got) return std::unexpected(got.error());
  origin_ = *got ? frame_timestamp().value_or(0) : 0;
  libav().av_frame_unref(frame_.get());
  return {};
}

std::expected<std::uint64_t, DecodeError> FileDecoder::seek(std::uint64_t frame) {
  ended_ = false;
  if (spec_.frames && frame >= *spec_.frames) {
    ended_ = true;
    skip_pending_ = false;
    position_ = *spec_.frames;
    return *spec_.frames;
  }
  if (pending_) {
    libav().av_frame_unref(frame_.get());
    pending_ = false;
  }
  if (!origin_) {
    if (auto r = find_origin(); !r) return std::unexpected(r.error());
  }
  const std::uint64_t shifted = base::sat_add(frame, delay_);
  const std::uint64_t t = shifted > preroll_ ? shifted - preroll_ : 0;
  const std::uint64_t rate = spec_.sample_rate;
  // A decoded-stream frame as a time stamp of the track, rounded down.
  auto timestamp_of = [&](std::int64_t decoded) {
    const __int128 target = static_cast<__int128>(*origin_) + decoded;
    return saturate(floor_div(target * tb_den_, static_cast<__int128>(rate) * tb_num_));
  };
  if (flushing_) {
    // Once a demuxer has met the end, some keep end-of-stream state through a
    // seek (Ogg then marks the packets that follow as padding or stamps them
    // wrongly), so the file is opened afresh.
    format_.reset();
    io_.reset();
    if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(errno_error(errno));
    if (auto made = make_io(); !made) return std::unexpected(made.error());
    if (const int r = open_demuxer(); r < 0) return std::unexpected(map_error(r));
    if (static_cast<unsigned>(stream_index_) >= format_->nb_streams) return std::unexpected(DecodeError::no_track());
    prepare_streams();
  }
  // FFmpeg's generic binary search fails on some files for some targets
  // (FLAC near its last frame once the index has grown) and leaves the
  // demuxer lost; landing earlier is always right, because reading drops
  // everything before the target. So step back, and finally start over.
  const std::uint64_t backoffs[] = {0, rate, 5 * rate, 30 * rate, t};
  int r = -1;
  for (const std::uint64_t back : backoffs) {
    const std::uint64_t start = t > back ? t - back : 0;
    r = libav().av_seek_frame(format_.get(), stream_index_, timestamp_of(static_cast<std::int64_t>(start)),
                      AVSEEK_FLAG_BACKWARD);
    if (r >= 0) break;
    log::debug(kLogTarget, "seek to frame {} (from {}) failed: {}", start, frame, av_error_text(r));
    if (start == 0) break;
  }
  if (r < 0) return std::unexpected(DecodeError::seek("Unseekable"));
  libav().avcodec_flush_buffers(codec_.get());
  flushing_ = false;
  invalid_in_a_row_ = 0;
  resync_ = true;
  skip_pending_ = true;
  skip_to_ = frame;
  position_ = frame;
  return frame;
}

}  // namespace

std::expected<std::unique_ptr<AudioDecoder>, DecodeError> open_file(const std::filesystem::path& path) {
  return FileDecoder::open(path);
}

}  // namespace tavro_core::decode
