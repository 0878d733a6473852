#include "output/sdl_layer.h"

#include "base/shared_library.h"

#include <SDL.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace tavro_core::output {

namespace {

// SDL is opened by the first sound output instead of at the program's start:
// it maps X11, xcb, Wayland and PulseAudio with it, which the server and the
// commands that play nothing never need. A window that linked SDL already
// gets the same library back, so both share one SDL.
constexpr const char* kSoname = "libSDL2-2.0.so.0";

// Every SDL function called, without its "SDL_" prefix.
#define TAVRO_SDL_FUNCTIONS(X)                                                                                    \
  X(WasInit) X(SetHint) X(InitSubSystem) X(GetError) X(GetNumAudioDevices) X(GetAudioDeviceName)                \
  X(GetDefaultAudioInfo) X(GetAudioDeviceSpec) X(OpenAudioDevice) X(CloseAudioDevice) X(PauseAudioDevice)       \
  X(GetAudioDeviceStatus) X(TLSCleanup)

struct Libsdl {
#define TAVRO_SDL_MEMBER(name) decltype(&::SDL_##name) name = nullptr;
  TAVRO_SDL_FUNCTIONS(TAVRO_SDL_MEMBER)
#undef TAVRO_SDL_MEMBER
};

struct Loaded {
  Libsdl functions;
  std::optional<std::string> error;
};

Loaded load() {
  Loaded loaded;
  Libsdl& f = loaded.functions;
#define TAVRO_SDL_FILL(name) f.name = reinterpret_cast<decltype(f.name)>(find("SDL_" #name));
  loaded.error = base::SharedLibrary::load(kSoname, [&](auto&& find) { TAVRO_SDL_FUNCTIONS(TAVRO_SDL_FILL) });
#undef TAVRO_SDL_FILL
  return loaded;
}

// Loaded by the first call from any thread; a failure is answered again to
// every later call.
const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

// The loaded library, for code that runs only after init() succeeded.
const Libsdl& sdl() {
  const Loaded& l = loaded();
  if (l.error) std::abort();
  return l.functions;
}

std::optional<SampleKind> kind_of(SDL_AudioFormat format) {
  switch (format) {
    case AUDIO_S16SYS: return SampleKind::I16;
    case AUDIO_S32SYS: return SampleKind::I32;
    case AUDIO_F32SYS: return SampleKind::F32;
    default: return std::nullopt;
  }
}

SDL_AudioFormat format_of(SampleKind kind) {
  switch (kind) {
    case SampleKind::I16: return AUDIO_S16SYS;
    // SDL has no 24-bit format; 32-bit integers carry the same values.
    case SampleKind::I24:
    case SampleKind::I32: return AUDIO_S32SYS;
    case SampleKind::F32: return AUDIO_F32SYS;
  }
  return AUDIO_F32SYS;
}

// One SDL audio device opened for playing.
class SdlStream final : public LayerStream {
 public:
  ~SdlStream() override {
    // Waits for SDL's audio thread, so no callback runs afterwards.
    if (id_ != 0) sdl().CloseAudioDevice(id_);
  }

  DeviceConfig config() const override { return config_; }

  std::expected<void, std::string> start() override {
    sdl().PauseAudioDevice(id_, 0);
    return {};
  }

  // SDL leaves a removed or failed device stopped.
  void poll() override {
    if (!lost_ && sdl().GetAudioDeviceStatus(id_) == SDL_AUDIO_STOPPED) {
      lost_ = true;
      on_error_(StreamErrorKind::DeviceNotAvailable);
    }
  }

  static void SDLCALL callback(void* user, Uint8* buffer, int bytes) {
    auto* self = static_cast<SdlStream*>(user);
    self->data_->fill(buffer, static_cast<std::size_t>(bytes) / self->sample_bytes_);
  }

  SDL_AudioDeviceID id_ = 0;
  DeviceConfig config_;
  std::size_t sample_bytes_ = 4;
  std::unique_ptr<StreamCallback> data_;  // set before the device is unpaused
  std::function<void(StreamErrorKind)> on_error_;
  bool lost_ = false;  // device thread only
};

class SdlLayer final : public AudioLayer {
 public:
  std::expected<void, std::string> init() override {
    std::lock_guard lock(mutex_);
    if (const Loaded& l = loaded(); l.error) return std::unexpected(*l.error);
    if (sdl().WasInit(SDL_INIT_AUDIO) != 0) return {};
    // SDL would turn SIGINT and SIGTERM into quit events nobody reads here,
    // and a kill could no longer stop the program.
    sdl().SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (sdl().InitSubSystem(SDL_INIT_AUDIO) != 0) return std::unexpected(std::string(sdl().GetError()));
    return {};
  }

  std::optional<LayerDevice> default_device() override {
    // A negative count means SDL cannot list devices; its default may still work.
    if (sdl().GetNumAudioDevices(0) == 0) return std::nullopt;
    return LayerDevice{};
  }

  std::expected<std::vector<LayerDevice>, std::string> devices() override {
    const int count = sdl().GetNumAudioDevices(0);
    if (count < 0) return std::unexpected(std::string("the audio driver cannot list its devices"));
    std::vector<LayerDevice> out;
    for (int i = 0; i < count; ++i) {
      const char* name = sdl().GetAudioDeviceName(i, 0);
      out.push_back({name ? std::optional<std::string>(name) : std::nullopt, i});
    }
    return out;
  }

  std::expected<std::vector<LayerRange>, std::string> supported_configs(const LayerDevice& device) override {
    auto spec = device_spec(device);
    if (!spec) return std::unexpected(spec.error());
    return std::vector<LayerRange>{{static_cast<std::uint32_t>(spec->freq), static_cast<std::uint32_t>(spec->freq),
                                    spec->channels, kind_of(spec->format)}};
  }

  std::optional<std::uint32_t> default_rate(const LayerDevice& device) override {
    auto spec = device_spec(device);
    if (!spec) return std::nullopt;
    return static_cast<std::uint32_t>(spec->freq);
  }

  // SDL keeps its error text per thread and frees it only for threads of its own.
  // Also runs after an init() that could not load SDL.
  void thread_done() override {
    if (!loaded().error) sdl().TLSCleanup();
  }

  std::expected<std::unique_ptr<LayerStream>, std::string> build_stream(const LayerDevice& device,
                                                                        const DeviceConfig& wanted,
                                                                        StreamCallbacks callbacks) override {
    if (wanted.channels == 0 || wanted.channels > 255) return std::unexpected(std::string("unsupported channel count"));
    auto stream = std::make_unique<SdlStream>();
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(wanted.rate);
    want.format = format_of(wanted.kind);
    want.channels = static_cast<Uint8>(wanted.channels);
    want.samples = 0;  // SDL's default buffer size for the rate
    want.callback = SdlStream::callback;
    want.userdata = stream.get();
    const char* name = device.id ? device.id->c_str() : nullptr;
    SDL_AudioSpec got{};
    const int any_change = SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
    SDL_AudioDeviceID id = sdl().OpenAudioDevice(name, 0, &want, &got, any_change | SDL_AUDIO_ALLOW_FORMAT_CHANGE);
    if (id == 0) return std::unexpected(std::string(sdl().GetError()));
    std::optional<SampleKind> kind = kind_of(got.format);
    if (!kind) {
      // The device's own format is one we do not drive: let SDL convert ours.
      sdl().CloseAudioDevice(id);
      id = sdl().OpenAudioDevice(name, 0, &want, &got, any_change);
      if (id == 0) return std::unexpected(std::string(sdl().GetError()));
      kind = wanted.kind;
    }
    stream->id_ = id;
    stream->config_ = DeviceConfig{static_cast<std::uint32_t>(got.freq), got.channels, *kind};
    stream->sample_bytes_ = SDL_AUDIO_BITSIZE(got.format) / 8;
    // The device stays paused until start(), and SDL calls nothing while it is.
    stream->data_ = callbacks.make_data(stream->config_);
    stream->on_error_ = std::move(callbacks.on_error);
    return stream;
  }

 private:
  static std::expected<SDL_AudioSpec, std::string> device_spec(const LayerDevice& device) {
    SDL_AudioSpec spec{};
    const int r =
        device.index < 0 ? sdl().GetDefaultAudioInfo(nullptr, &spec, 0) : sdl().GetAudioDeviceSpec(device.index, 0, &spec);
    if (r != 0) return std::unexpected(std::string(sdl().GetError()));
    if (spec.freq <= 0 || spec.channels == 0)
      return std::unexpected(std::string("the device does not tell its format"));
    return spec;
  }

  std::mutex mutex_;  // protects starting SDL's audio subsystem
};

}  // namespace

std::shared_ptr<AudioLayer> sdl_audio_layer() {
  static const auto layer = std::make_shared<SdlLayer>();
  return layer;
}

}  // namespace tavro_core::output
