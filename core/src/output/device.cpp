#include "output/device.h"

#include "base/log.h"
#include "output/sdl_layer.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavro_core::output {

namespace {

constexpr std::string_view kLogTarget = "tavro_core::output";

// How often the device thread asks the stream after its health.
constexpr std::chrono::milliseconds kPollInterval{100};

// What the device thread sends back once: the stream it started, or why not.
struct OpenedStream {
  DeviceConfig config;
  RingWriter writer;
};
using OpenReply = std::expected<OpenedStream, OutputError>;

// What the device thread is given.
struct DeviceJob {
  std::shared_ptr<AudioLayer> layer;
  std::optional<std::string> device_id;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t buffer_ms = 0;
  std::shared_ptr<DeviceState> state;
  base::Sender<OpenReply> reply;
  base::Receiver<DeviceStop> stop;
};

struct Plan {
  LayerDevice device;
  std::vector<DeviceConfig> candidates;
};

// The device and the configurations to try on it, in order.
std::expected<Plan, OutputError> plan(AudioLayer& layer, const DeviceJob& job) {
  if (auto ready = layer.init(); !ready) return std::unexpected(OutputError::backend(ready.error()));
  Plan p;
  if (!job.device_id) {
    auto device = layer.default_device();
    if (!device) return std::unexpected(OutputError::no_device());
    p.device = *device;
  } else {
    auto devices = layer.devices();
    if (!devices) return std::unexpected(OutputError::backend(devices.error()));
    const auto found = std::find_if(devices->begin(), devices->end(),
                                    [&](const LayerDevice& d) { return d.id && *d.id == *job.device_id; });
    if (found == devices->end()) return std::unexpected(OutputError::device_not_found(*job.device_id));
    p.device = *found;
  }
  std::vector<ConfigRange> ranges;
  if (auto listed = layer.supported_configs(p.device)) {
    for (const LayerRange& r : *listed) {
      if (r.kind) ranges.push_back({r.min_rate, r.max_rate, r.channels, *r.kind});
    }
  } else {
    log::debug(kLogTarget, "supported configurations unknown: {}", listed.error());
  }
  if (ranges.empty()) {
    p.candidates = fallback_configs(job.rate, job.channels);
    return p;
  }
  const auto chosen = choose_config(ranges, job.rate, job.channels, layer.default_rate(p.device));
  if (!chosen) return std::unexpected(OutputError::no_usable_config());
  p.candidates = {*chosen};
  return p;
}

// Body of "tavro-audio-device": builds and starts the stream, answers once,
// then owns the stream until the sink closes the stop channel. Everything
// that touches the layer happens here, so the opener can stop waiting for a
// layer that hangs.
void device_thread(DeviceJob job) {
  struct ThreadDone {
    AudioLayer& layer;
    ~ThreadDone() { layer.thread_done(); }
  } done{*job.layer};
  auto planned = plan(*job.layer, job);
  if (!planned) {
    (void)job.reply.send(std::unexpected(planned.error()));  // an opener that gave up needs no answer
    return;
  }
  OutputError last = OutputError::no_usable_config();
  for (const DeviceConfig& candidate : planned->candidates) {
    RingWriter writer;
    auto stream = build_stream(*job.layer, planned->device, candidate, job.state, job.buffer_ms, writer);
    if (!stream) {
      log::debug(kLogTarget, "cannot build {} Hz, {} channels: {}", candidate.rate, candidate.channels,
                 error_text(stream.error()));
      last = stream.error();
      continue;
    }
    if (auto started = (*stream)->start(); !started) {
      last = OutputError::backend(started.error());
      continue;  // the stream and its ring go with this iteration
    }
    const DeviceConfig config = (*stream)->config();
    if (job.reply.send(OpenedStream{config, std::move(writer)})) return;  // the opener gave up waiting
    for (;;) {
      base::RecvError why{};
      if (job.stop.recv_for(kPollInterval, &why) || why != base::RecvError::Timeout) break;
      (*stream)->poll();
    }
    return;  // destroys the stream before the thread ends
  }
  (void)job.reply.send(std::unexpected(last));
}

// Device threads whose opener stopped waiting. They end by themselves once
// the layer answers (their reply and stop channels are closed by then), but
// joining them could hang forever, so they are kept here, never joined, for
// the life of the process.
void abandon(base::NamedThread thread) {
  static std::mutex mutex;  // protects abandoned
  static auto* abandoned = new std::vector<base::NamedThread>;
  std::lock_guard lock(mutex);
  abandoned->push_back(std::move(thread));
}

}  // namespace

DeviceSink::DeviceSink(base::Sender<DeviceStop> stop, RingWriter writer, std::shared_ptr<DeviceState> state,
                       base::NamedThread thread, DeviceConfig config)
    : stop_(std::move(stop)),
      writer_(std::move(writer)),
      state_(std::move(state)),
      thread_(std::move(thread)),
      config_(config) {}

DeviceSink::~DeviceSink() {
  // Closing the stop channel wakes the device thread, which destroys the
  // stream; after the join no callback of this sink runs any more.
  stop_.reset();
  if (thread_) thread_->join();
}

std::size_t DeviceSink::write(std::span<const float> samples) {
  if (!writer_) return 0;
  std::size_t k = std::min(samples.size(), writer_.free_space());
  k -= k % config_.channels;
  if (k == 0) return 0;
  writer_.push(samples.first(k));
  return k;
}

std::size_t DeviceSink::free_space() { return writer_ ? writer_.free_space() : 0; }

void DeviceSink::set_paused(bool paused) { state_->paused.store(paused, std::memory_order_relaxed); }

void DeviceSink::drain() {
  const std::uint64_t seq = ++drain_seq_;
  state_->drain_request.store(seq, std::memory_order_release);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  while (state_->drain_done.load(std::memory_order_acquire) < seq) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    if (status() != DeviceStatus::Ok) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::uint64_t DeviceSink::frames_played() const { return state_->frames_played.load(std::memory_order_relaxed); }

std::uint64_t DeviceSink::xrun_count() const { return state_->xruns.load(std::memory_order_relaxed); }

DeviceStatus DeviceSink::status() const {
  switch (state_->status.load(std::memory_order_acquire)) {
    case 2: return DeviceStatus::Rerouted;
    case 1: return DeviceStatus::Lost;
    default: return DeviceStatus::Ok;
  }
}

std::expected<std::unique_ptr<LayerStream>, OutputError> build_stream(AudioLayer& layer, const LayerDevice& device,
                                                                      const DeviceConfig& candidate,
                                                                      std::shared_ptr<DeviceState> state,
                                                                      std::uint32_t buffer_ms, RingWriter& writer) {
  StreamCallbacks callbacks;
  callbacks.make_data = [&writer, state, buffer_ms](const DeviceConfig& actual) {
    auto [w, r] = make_ring(static_cast<std::size_t>(ring_capacity(buffer_ms, actual.rate, actual.channels)));
    writer = std::move(w);
    return std::make_unique<StreamCallback>(make_fill_state(state, std::move(r), actual), actual.kind);
  };
  callbacks.on_error = [state](StreamErrorKind kind) { on_stream_error(*state, kind); };
  auto stream = layer.build_stream(device, candidate, std::move(callbacks));
  if (!stream) return std::unexpected(OutputError::backend(stream.error()));
  return std::move(*stream);
}

std::expected<DeviceSink, OutputError> open_device_on(std::shared_ptr<AudioLayer> layer,
                                                      const std::optional<std::string>& device_id, std::uint32_t rate,
                                                      std::uint16_t channels, std::uint32_t buffer_ms,
                                                      std::chrono::milliseconds timeout) {
  auto state = std::make_shared<DeviceState>();
  auto [reply_tx, reply_rx] = base::channel<OpenReply>(1);
  auto [stop_tx, stop_rx] = base::channel<DeviceStop>(1);
  // std::function wants a copyable body; the job's channel ends are not.
  auto job = std::make_shared<DeviceJob>(DeviceJob{std::move(layer), device_id, rate, channels, buffer_ms, state,
                                                   std::move(reply_tx), std::move(stop_rx)});
  auto thread = base::NamedThread::start("tavro-audio-device", [job] { device_thread(std::move(*job)); });
  if (!thread) return std::unexpected(OutputError::backend("spawn audio thread: " + thread.error()));
  job.reset();

  base::RecvError why{};
  auto reply = reply_rx.recv_for(timeout, &why);
  if (!reply) {
    if (why == base::RecvError::Timeout) {
      log::warn(kLogTarget, "the audio device did not answer within {} ms", timeout.count());
      abandon(std::move(*thread));
      return std::unexpected(OutputError::backend("the audio device did not answer in time"));
    }
    thread->join();
    return std::unexpected(OutputError::backend("audio thread exited during open"));
  }
  if (!*reply) {
    thread->join();
    return std::unexpected(reply->error());
  }
  return DeviceSink(std::move(stop_tx), std::move((*reply)->writer), std::move(state), std::move(*thread),
                    (*reply)->config);
}

std::expected<DeviceSink, OutputError> open_device(const std::optional<std::string>& device_id, std::uint32_t rate,
                                                   std::uint16_t channels, std::uint32_t buffer_ms) {
  return open_device_on(sdl_audio_layer(), device_id, rate, channels, buffer_ms);
}

}  // namespace tavro_core::output
