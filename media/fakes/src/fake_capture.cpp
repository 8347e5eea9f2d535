/*
 * Simulates a graphics system in memory for tests, with desktops as plain arrays of four-byte
 * pixels. A FakeGraphics lists desktops, opens outputs and makes devices; an output and a device
 * together give a duplication, whose frames carry textures that the device can copy, map or hand
 * to a video processor. The objects share one World by reference, which holds planned failures,
 * call counts, live-object counts and the state of the held frame, so FakeGraphics must outlive
 * whatever it made. Misuse, such as acquiring a frame while one is held, is written to
 * `violations` as text. Time moves only through the ManualClock.
 */
#include "pelko/media/fakes/fake_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "pelko/media/scale.hpp"

namespace pelko::media {

namespace {

// A planned misbehaviour of one step: let `after` calls pass, then spoil the next `times` calls.
// With `times` at 0 or below the plan is never used up and stays until clear(). `nothing` asks for
// an empty result instead of a fault.
struct Plan {
  int after = 0;
  int times = 1;
  std::uint32_t code = 0;
  bool nothing = false;
};

// GiveNothing means success with a null object. Steps that have no object to leave out treat it
// either as a fault, with code 0, or as success; each call site decides.
enum class Verdict { Succeed, Fail, GiveNothing };

// A default Outcome means the call goes ahead; check() returns that when no plan applies.
struct Outcome {
  Verdict verdict = Verdict::Succeed;
  OsFault fault;
};

// An empty or reversed range gives 0. The subtraction is done in 64 bits because the distance
// between two int32 values can exceed int32: from -2000000000 to 2000000000 is 4000000000, which
// still fits the unsigned result.
std::uint32_t rect_side(std::int32_t low, std::int32_t high) {
  return high > low ? static_cast<std::uint32_t>(std::int64_t{high} - low) : 0;
}

// These two rotations swap width and height between the upright desktop and the image as
// delivered.
bool quarter_turned(std::uint32_t rotation) {
  return rotation == kModeRotation90 || rotation == kModeRotation270;
}

// Quarter turns a video processor or the capturer undoes for a mode rotation.
std::uint8_t turns(std::uint32_t rotation) {
  // Any value other than the three turned modes counts as upright, so an unspecified rotation
  // gives 0 turns.
  switch (rotation) {
    case kModeRotation90:
      return 1;
    case kModeRotation180:
      return 2;
    case kModeRotation270:
      return 3;
    default:
      return 0;
  }
}

// Where upright pixel (x, y) lies in an image of w × h as delivered, turned `r` quarter turns.
std::pair<std::uint32_t, std::uint32_t> delivered_position(std::uint32_t x, std::uint32_t y,
                                                           std::uint32_t w, std::uint32_t h,
                                                           std::uint8_t r) {
  // w and h are the sides of the delivered image, so for odd r the upright image is h wide and w
  // high. With w = 2, h = 4 and r = 1, upright (0, 0) lies at (0, 3), the bottom left, and upright
  // (3, 1) at (1, 0), the top right. Passing the upright sides instead would index outside the
  // image.
  switch (r) {
    case 1:
      return {y, h - 1 - x};
    case 2:
      return {w - 1 - x, h - 1 - y};
    case 3:
      return {w - 1 - y, x};
    default:
      return {x, y};
  }
}

// Decides whether copy_resource may copy between two formats: equal ones, or the plain and sRGB
// forms of BGRA, whose bytes have the same layout.
bool same_family(std::uint32_t a, std::uint32_t b) {
  const auto bgra = [](std::uint32_t f) { return f == kFormatBgra || f == kFormatBgraSrgb; };
  return a == b || (bgra(a) && bgra(b));
}

}  // namespace

// State shared by the objects of one FakeGraphics. Settings and logs that a test reads or changes
// stay in `fake`; the bookkeeping behind them is here.
struct FakeGraphics::World {
  World(FakeGraphics& fake, base::ManualClock& clock) : fake(fake), clock(clock) {}

  FakeGraphics& fake;
  base::ManualClock& clock;
  std::map<FakeStep, std::deque<Plan>> plans;
  std::map<FakeStep, int> counts;
  int live_devices = 0;
  int live_duplications = 0;
  int live_textures = 0;
  int mapped_textures = 0;
  int live_video_objects = 0;
  // These flags exist once per World, not per duplication. release_frame compares them to check
  // the order of teardown: surface unmapped, resource destroyed, then frame released.
  bool frame_held = false;
  bool resource_alive = false;
  bool surface_mapped = false;
  // Stamp of the last new image. It goes up by one per image and does not restart with a new
  // duplication, so the first image has 1 and 0 is left for pointer-only frames.
  std::int64_t present_time = 0;

  // Counts the call and decides its fate from the front plan of the step. Later plans wait, and
  // their `after` starts counting only when the front one is used up. With after = 1 and times =
  // 2, call 1 passes, calls 2 and 3 are spoiled and call 4 passes.
  Outcome check(FakeStep step) {
    ++counts[step];
    auto& queue = plans[step];
    if (queue.empty()) return {};
    Plan& plan = queue.front();
    if (plan.after > 0) {
      --plan.after;
      return {};
    }
    // The outcome is built before the pop, since `plan` refers into the queue and is gone
    // afterwards.
    Outcome outcome{plan.nothing ? Verdict::GiveNothing : Verdict::Fail,
                    OsFault{plan.code, fmt::format("{} failed", fake_step_name(step))}};
    if (plan.times > 0 && --plan.times == 0) queue.pop_front();
    return outcome;
  }

  void violation(std::string text) { fake.violations.push_back(std::move(text)); }

  // The mapping as the caller gets to see it, with `mapping_shortfall` bytes missing at the end to
  // imitate a system that maps too little. The cut is limited to the mapping's size, so a large
  // shortfall gives an empty span rather than wrapping around.
  std::span<const std::uint8_t> shortened(const std::vector<std::uint8_t>& mapping) const {
    const std::size_t cut = std::min(mapping.size(), fake.mapping_shortfall);
    return std::span<const std::uint8_t>(mapping).first(mapping.size() - cut);
  }
};

namespace {

using World = FakeGraphics::World;

// Objects made on one device; the device checks that none is left when it goes.
using DeviceObjects = std::shared_ptr<int>;

// Counts itself in its device's counter for as long as it lives. It shares ownership of the
// counter, so an object that outlives its device still has something to decrement. Copying is
// forbidden because a copy would be subtracted without having been added.
class DeviceObject {
 public:
  explicit DeviceObject(DeviceObjects objects) : objects_(std::move(objects)) { ++*objects_; }
  ~DeviceObject() { --*objects_; }
  DeviceObject(const DeviceObject&) = delete;
  DeviceObject& operator=(const DeviceObject&) = delete;

 private:
  DeviceObjects objects_;
};

// A texture whose pixels are packed rows of 4 bytes per pixel, whatever the format says. `mapping`
// is a separate, padded copy that map() makes, so the CPU view and the pixels can differ.
class FakeTexture final : public Texture {
  World& world_;
  DeviceObject object_;
  TextureDesc desc_;

 public:
  FakeTexture(World& world, DeviceObjects objects, const TextureDesc& desc)
      : world_(world),
        object_(std::move(objects)),
        desc_(desc),
        pixels(std::size_t{desc.width} * desc.height * 4) {
    ++world_.live_textures;
  }
  ~FakeTexture() override {
    // Destroying a mapped texture is reported, and the mapped count is corrected so that it
    // doesn't stay raised for the rest of the test.
    if (mapped) {
      world_.violation("a mapped texture was destroyed");
      --world_.mapped_textures;
    }
    --world_.live_textures;
  }
  TextureDesc desc() const override { return desc_; }

  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t> mapping;
  bool mapped = false;
};

// Turns an interface texture back into the fake one. A texture of another implementation is
// recorded as a violation and gives null, which callers have to check.
FakeTexture* fake_texture(World& world, Texture& texture) {
  auto* fake = dynamic_cast<FakeTexture*>(&texture);
  if (!fake) world.violation("a texture of another system was passed");
  return fake;
}

// Copies packed rows into a mapping with `padding` bytes of 0xCD after each row.
std::vector<std::uint8_t> padded(const std::vector<std::uint8_t>& packed, std::uint32_t width,
                                 std::uint32_t height, std::size_t padding, std::size_t& pitch) {
  // With width 3 and padding 4, a row holds 12 bytes and the pitch is 16. The padding follows the
  // last row too, so the mapping has pitch × height bytes. A caller that takes width × 4 for the
  // pitch runs into the 0xCD bytes from the second row on.
  const std::size_t row = std::size_t{width} * 4;
  pitch = row + padding;
  std::vector<std::uint8_t> out(pitch * height, 0xCD);
  // An image of width 0 has no bytes to copy, and its packed data may be a null pointer, which
  // memcpy must not be given. The pitch is already set by then.
  if (row == 0) return out;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(out.data() + y * pitch, packed.data() + y * row, row);
  }
  return out;
}

// Common base of the video objects. Each is counted twice: in World for the live_video_objects
// total, and on its device for the check made when the device is destroyed.
class VideoObject {
 public:
  VideoObject(World& world, DeviceObjects objects) : world_(world), object_(std::move(objects)) {
    ++world_.live_video_objects;
  }
  ~VideoObject() { --world_.live_video_objects; }

 protected:
  World& world_;

 private:
  DeviceObject object_;
};

class FakeEnumerator final : public VideoProcessorEnumerator, VideoObject {
 public:
  FakeEnumerator(World& world, DeviceObjects objects, const VideoContentDesc& content)
      : VideoObject(world, std::move(objects)), content(content) {}
  std::expected<std::uint32_t, OsFault> check_format(std::uint32_t format) override {
    // There is no object to leave out here, so a GiveNothing plan also comes back as an error,
    // with code 0.
    if (auto o = world_.check(FakeStep::CheckFormat); o.verdict != Verdict::Succeed) {
      return std::unexpected(o.fault);
    }
    std::uint32_t flags = 0;
    // Input formats come from the test's set, while BGRA is the one output format. A format in
    // neither group gives flags of 0, which is a successful answer and not an error.
    if (world_.fake.video_input_formats.contains(format)) flags |= kVideoFormatSupportInput;
    if (format == kFormatBgra) flags |= kVideoFormatSupportOutput;
    return flags;
  }
  std::expected<std::uint32_t, OsFault> feature_caps() override {
    if (auto o = world_.check(FakeStep::FeatureCaps); o.verdict != Verdict::Succeed) {
      return std::unexpected(o.fault);
    }
    return world_.fake.video_rotation ? kVideoFeatureCapsRotation : 0u;
  }
  VideoContentDesc content;
};

// Holds the stream settings until blt uses them. `stream` is empty until set_stream is called,
// which is how blt notices a missing call.
class FakeProcessor final : public VideoProcessor, VideoObject {
 public:
  FakeProcessor(World& world, DeviceObjects objects, const VideoContentDesc& content)
      : VideoObject(world, std::move(objects)), content(content) {}
  VideoContentDesc content;
  std::optional<VideoStreamSettings> stream;
};

// Refers to the texture without owning it, so the texture must live at least as long as the view.
// The same holds for the output view.
class FakeInputView final : public VideoInputView, VideoObject {
 public:
  FakeInputView(World& world, DeviceObjects objects, FakeTexture& texture)
      : VideoObject(world, std::move(objects)), texture(texture) {}
  FakeTexture& texture;
};

class FakeOutputView final : public VideoOutputView, VideoObject {
 public:
  FakeOutputView(World& world, DeviceObjects objects, FakeTexture& texture)
      : VideoObject(world, std::move(objects)), texture(texture) {}
  FakeTexture& texture;
};

// Runs the plan for `step` and makes a T only if the call may succeed. Callers must tell three
// results apart: an error, a null pointer inside a successful result, and a real object.
template <typename T, typename... Args>
std::expected<std::unique_ptr<T>, OsFault> make_or_fail(World& world, FakeStep step,
                                                        Args&&... args) {
  const Outcome o = world.check(step);
  if (o.verdict == Verdict::Fail) return std::unexpected(o.fault);
  if (o.verdict == Verdict::GiveNothing) return std::unique_ptr<T>();
  return std::make_unique<T>(world, std::forward<Args>(args)...);
}

class FakeVideoDevice final : public VideoDevice, VideoObject {
 public:
  // The base is initialised before the member, so it gets a copy of the shared counter and the
  // member takes the original by move.
  FakeVideoDevice(World& world, DeviceObjects objects)
      : VideoObject(world, objects), objects_(std::move(objects)) {}

  std::expected<std::unique_ptr<VideoProcessorEnumerator>, OsFault> create_enumerator(
      const VideoContentDesc& content) override {
    auto made = make_or_fail<FakeEnumerator>(world_, FakeStep::CreateEnumerator, objects_, content);
    // Only enumerators that really exist are logged; a planned null or failure leaves the list
    // alone.
    if (made && *made) world_.fake.enumerators_made.push_back(content);
    if (!made) return std::unexpected(made.error());
    return std::unique_ptr<VideoProcessorEnumerator>(std::move(*made));
  }
  std::expected<std::unique_ptr<VideoProcessor>, OsFault> create_processor(
      VideoProcessorEnumerator& enumerator, std::uint32_t rate_conversion_index) override {
    if (rate_conversion_index != 0) world_.violation("rate conversion index other than 0");
    // The reference cast throws std::bad_cast for an enumerator of another implementation, unlike
    // a foreign texture, which is reported as a fault. The processor copies the content
    // description, so it does not depend on the enumerator's lifetime.
    auto& en = dynamic_cast<FakeEnumerator&>(enumerator);
    auto made =
        make_or_fail<FakeProcessor>(world_, FakeStep::CreateProcessor, objects_, en.content);
    if (!made) return std::unexpected(made.error());
    if (*made) ++world_.fake.processors_made;
    return std::unique_ptr<VideoProcessor>(std::move(*made));
  }
  std::expected<std::unique_ptr<VideoInputView>, OsFault> create_input_view(
      Texture& texture, VideoProcessorEnumerator&) override {
    // The texture is checked before the plan, so a call with a foreign texture is neither counted
    // nor uses up a planned failure. create_output_view keeps the same order.
    FakeTexture* fake = fake_texture(world_, texture);
    if (!fake) return std::unexpected(OsFault{kStatusFail, "foreign texture"});
    auto made = make_or_fail<FakeInputView>(world_, FakeStep::CreateInputView, objects_, *fake);
    if (!made) return std::unexpected(made.error());
    return std::unique_ptr<VideoInputView>(std::move(*made));
  }
  std::expected<std::unique_ptr<VideoOutputView>, OsFault> create_output_view(
      Texture& texture, VideoProcessorEnumerator&) override {
    FakeTexture* fake = fake_texture(world_, texture);
    if (!fake) return std::unexpected(OsFault{kStatusFail, "foreign texture"});
    auto made = make_or_fail<FakeOutputView>(world_, FakeStep::CreateOutputView, objects_, *fake);
    if (!made) return std::unexpected(made.error());
    return std::unique_ptr<VideoOutputView>(std::move(*made));
  }

 private:
  DeviceObjects objects_;
};

class FakeVideoContext final : public VideoContext, VideoObject {
 public:
  using VideoObject::VideoObject;

  void set_stream(VideoProcessor& processor, const VideoStreamSettings& settings) override {
    // Replaces the settings held by this processor and also logs them, so that a test can see how
    // often and with what values the stream was set.
    dynamic_cast<FakeProcessor&>(processor).stream = settings;
    world_.fake.streams_set.push_back(settings);
  }

  std::expected<void, OsFault> blt(VideoProcessor& processor, VideoOutputView& output,
                                   VideoInputView& input) override {
    if (auto o = world_.check(FakeStep::Blt); o.verdict != Verdict::Succeed) {
      return std::unexpected(o.fault);
    }
    auto& proc = dynamic_cast<FakeProcessor&>(processor);
    FakeTexture& in = dynamic_cast<FakeInputView&>(input).texture;
    FakeTexture& out = dynamic_cast<FakeOutputView&>(output).texture;
    if (!proc.stream) {
      world_.violation("blt before the stream was set");
      return std::unexpected(OsFault{kStatusInvalidCall, "no stream"});
    }
    const VideoStreamSettings& s = *proc.stream;
    const TextureDesc in_desc = in.desc();
    const TextureDesc out_desc = out.desc();
    // The source and destination rectangles must cover the whole textures; cropping is not
    // modelled. A mismatch is a violation and leaves the output untouched.
    if (in_desc.width != s.source_width || in_desc.height != s.source_height ||
        out_desc.width != s.dest_width || out_desc.height != s.dest_height) {
      world_.violation("blt with rectangles other than the textures' sizes");
      return std::unexpected(OsFault{kStatusInvalidCall, "rectangles"});
    }
    // This is only recorded. The rotation is still carried out, so the picture comes out upright
    // and the violation list alone shows the misuse.
    if (s.rotation != 0 && !world_.fake.video_rotation) {
      world_.violation("rotation on a processor without it");
    }
    // Upright first (the stream's rotation), then scaled with the resampler's arithmetic.
    const bool odd = s.rotation % 2 == 1;
    // An odd number of quarter turns swaps the sides: a 64 × 48 input with rotation 1 becomes 48 ×
    // 64 upright.
    const std::uint32_t uw = odd ? in_desc.height : in_desc.width;
    const std::uint32_t uh = odd ? in_desc.width : in_desc.height;
    std::vector<std::uint8_t> upright(std::size_t{uw} * uh * 4);
    for (std::uint32_t y = 0; y < uh; ++y) {
      for (std::uint32_t x = 0; x < uw; ++x) {
        // Goes through the upright pixels and fetches each from its place in the input, so every
        // upright pixel is written exactly once for rotations 0 to 3.
        const auto [i, j] = delivered_position(x, y, in_desc.width, in_desc.height, s.rotation);
        std::memcpy(&upright[(std::size_t{y} * uw + x) * 4],
                    &in.pixels[(std::size_t{j} * in_desc.width + i) * 4], 4);
      }
    }
    const Scaler scaler = scaler_new(uw, uh, out_desc.width, out_desc.height);
    scaler_run(scaler, upright, std::size_t{uw} * 4, out.pixels, std::size_t{out_desc.width} * 4);
    // Lets a test spoil the finished picture, for instance to see whether its caller notices a
    // processor that draws wrongly.
    if (world_.fake.video_distortion) {
      world_.fake.video_distortion(out.pixels, out_desc.width, out_desc.height);
    }
    return {};
  }
};

// Makes textures and video objects that share its counter. `video_` records whether the device was
// created with video support and decides whether video_device and video_context can succeed.
class FakeDevice final : public GpuDevice {
 public:
  FakeDevice(World& world, bool video)
      : world_(world), video_(video), objects_(std::make_shared<int>(0)) {
    ++world_.live_devices;
  }
  ~FakeDevice() override {
    // Textures, video objects and duplications made on this device must be gone by now. The count
    // is the number of objects still alive, not of calls.
    if (*objects_ != 0) {
      world_.violation(fmt::format("a device was destroyed before {} of its objects", *objects_));
    }
    --world_.live_devices;
  }

  std::expected<std::unique_ptr<Texture>, OsFault> create_texture(
      const TextureDesc& desc) override {
    const Outcome o = world_.check(FakeStep::CreateTexture);
    if (o.verdict == Verdict::Fail) return std::unexpected(o.fault);
    if (o.verdict == Verdict::GiveNothing) return std::unique_ptr<Texture>();
    world_.fake.textures_made.push_back(desc);
    return std::make_unique<FakeTexture>(world_, objects_, desc);
  }

  void copy_resource(Texture& dst, Texture& src) override {
    FakeTexture* to = fake_texture(world_, dst);
    FakeTexture* from = fake_texture(world_, src);
    if (!to || !from) return;
    const TextureDesc a = to->desc();
    const TextureDesc b = from->desc();
    // Nothing is scaled or converted, so sizes must match exactly and formats must be of one
    // family. Otherwise the copy is skipped and the destination keeps its old pixels.
    if (a.width != b.width || a.height != b.height || !same_family(a.format, b.format)) {
      world_.violation(fmt::format("copy from {}x{} format {} into {}x{} format {}", b.width,
                                   b.height, b.format, a.width, a.height, a.format));
      return;
    }
    // The copy still goes ahead after this violation, but into `pixels` only. A reader of the
    // current mapping goes on seeing the contents from the time of the map.
    if (to->mapped) world_.violation("copy into a mapped texture");
    to->pixels = from->pixels;
  }

  std::expected<MappedImage, OsFault> map(Texture& texture) override {
    if (auto o = world_.check(FakeStep::Map); o.verdict != Verdict::Succeed) {
      return std::unexpected(o.fault);
    }
    FakeTexture* t = fake_texture(world_, texture);
    if (!t) return std::unexpected(OsFault{kStatusFail, "foreign texture"});
    const TextureDesc desc = t->desc();
    // Only staging textures with CPU read access can be mapped. Desktop images have neither, so a
    // caller must first copy them into a staging texture.
    if (desc.usage != TextureUsage::Staging || !(desc.cpu_access & kCpuAccessRead)) {
      world_.violation("map of a texture the CPU cannot read");
      return std::unexpected(OsFault{kStatusInvalidCall, "not a staging texture"});
    }
    if (t->mapped) {
      world_.violation("map of a mapped texture");
      return std::unexpected(OsFault{kStatusInvalidCall, "mapped already"});
    }
    std::size_t pitch = 0;
    // The mapping is a snapshot of the pixels with padded rows. The texture keeps the full buffer
    // even when the returned span is shortened.
    t->mapping = padded(t->pixels, desc.width, desc.height, world_.fake.pitch_padding, pitch);
    t->mapped = true;
    ++world_.mapped_textures;
    return MappedImage{world_.shortened(t->mapping), pitch};
  }

  void unmap(Texture& texture) override {
    FakeTexture* t = fake_texture(world_, texture);
    if (!t) return;
    if (!t->mapped) {
      world_.violation("unmap of a texture not mapped");
      return;
    }
    // Whoever still reads the mapping sees garbage, as with a real unmap.
    std::fill(t->mapping.begin(), t->mapping.end(), 0xEE);
    t->mapped = false;
    --world_.mapped_textures;
  }

  std::expected<std::unique_ptr<VideoDevice>, OsFault> video_device() override {
    const Outcome o = world_.check(FakeStep::VideoDevice);
    if (o.verdict == Verdict::Fail) return std::unexpected(o.fault);
    if (o.verdict == Verdict::GiveNothing) return std::unique_ptr<VideoDevice>();
    // The plan is consulted first, so a planned fault or null takes precedence over the missing
    // video support. video_context follows the same order.
    if (!video_) return std::unexpected(OsFault{kStatusNoInterface, "no video device"});
    return std::make_unique<FakeVideoDevice>(world_, objects_);
  }

  std::expected<std::unique_ptr<VideoContext>, OsFault> video_context() override {
    const Outcome o = world_.check(FakeStep::VideoContext);
    if (o.verdict == Verdict::Fail) return std::unexpected(o.fault);
    if (o.verdict == Verdict::GiveNothing) return std::unique_ptr<VideoContext>();
    if (!video_) return std::unexpected(OsFault{kStatusNoInterface, "no video context"});
    return std::make_unique<FakeVideoContext>(world_, objects_);
  }

  const DeviceObjects& objects() const { return objects_; }

 private:
  World& world_;
  bool video_;
  DeviceObjects objects_;
};

// The desktop image of one acquired frame. It owns its texture, so the pointer from texture() is
// valid only while the resource lives.
class FakeResource final : public DesktopResource {
 public:
  FakeResource(World& world, std::unique_ptr<FakeTexture> texture)
      : world_(world), texture_(std::move(texture)) {
    // release_frame reads this flag to report a frame given back while its resource still exists.
    world_.resource_alive = true;
  }
  ~FakeResource() override { world_.resource_alive = false; }
  std::expected<Texture*, OsFault> texture() override {
    const Outcome o = world_.check(FakeStep::DesktopTexture);
    if (o.verdict == Verdict::Fail) return std::unexpected(o.fault);
    if (o.verdict == Verdict::GiveNothing) return nullptr;
    return texture_.get();
  }

 private:
  World& world_;
  std::unique_ptr<FakeTexture> texture_;
};

// Plays the acquire script of FakeGraphics for one desktop. It keeps the desktop's index and looks
// it up at each use, so changes a test makes to the desktop show in the next frame.
class FakeDuplication final : public Duplication {
 public:
  // `object_` is declared before `objects_`, so it copies the counter before the other takes it by
  // move. Swapping the two declarations would leave it a null pointer to count on.
  FakeDuplication(World& world, std::size_t desktop, DeviceObjects objects)
      : world_(world), desktop_(desktop), object_(objects), objects_(std::move(objects)) {
    ++world_.live_duplications;
  }
  ~FakeDuplication() override {
    --world_.live_duplications;
    // Destroying the duplication also gives up a held frame and a mapped surface, so the next
    // duplication can acquire at once.
    world_.frame_held = false;
    world_.surface_mapped = false;
  }

  DuplicationDesc desc() const override {
    const FakeDesktop& d = desktop();
    // The size is that of the upright desktop. For a quarter-turned desktop the acquired textures
    // have the two sides swapped.
    return {d.width(), d.height(), d.rotation, d.in_system_memory};
  }

  std::expected<AcquiredFrame, OsFault> acquire_next_frame(std::uint32_t timeout_ms) override {
    // The time-out is logged before any check, so refused calls appear in the list too.
    world_.fake.acquire_timeouts.push_back(timeout_ms);
    if (world_.frame_held) {
      world_.violation("acquire while a frame is held");
      return std::unexpected(OsFault{kStatusInvalidCall, "frame held"});
    }
    auto& script = world_.fake.acquires;
    // Once the script has run out, `idle` is played again and again. The step is copied, so
    // removing it from the script does not affect it.
    FakeAcquire step = world_.fake.idle;
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    switch (step.kind) {
      case FakeAcquire::Kind::Fail:
        // Only a time-out uses up time, namely the whole wait. Other failures return at once with
        // the clock unchanged, and no failure leaves a frame held.
        if (step.code == kStatusWaitTimeout) {
          // An unlimited wait that never ends would hang; an hour stands for it.
          const auto wait = timeout_ms == 0xFFFFFFFFu ? std::chrono::milliseconds(3600000)
                                                      : std::chrono::milliseconds(timeout_ms);
          world_.clock.advance(wait);
        }
        return std::unexpected(OsFault{step.code, "fake acquire failure"});
      case FakeAcquire::Kind::PointerOnly:
        // Moving the clock lets a caller that loops over pointer-only frames reach its deadline.
        // The frame has stamp 0 but does carry an image, and it must be released like any other.
        world_.clock.advance(world_.fake.pointer_interval);
        world_.frame_held = true;
        return AcquiredFrame{0, image()};
      case FakeAcquire::Kind::NoResource:
        // The frame is held even though its resource is null, so the caller still has to release
        // it.
        world_.frame_held = true;
        return AcquiredFrame{++world_.present_time, nullptr};
      case FakeAcquire::Kind::NewImage:
        break;
    }
    world_.frame_held = true;
    return AcquiredFrame{++world_.present_time, image()};
  }

  std::expected<void, OsFault> release_frame() override {
    // The plan is asked first but its fault is returned last: the order checks run and the frame
    // is given up even when the release is to fail. A GiveNothing plan counts as success here.
    const Outcome o = world_.check(FakeStep::ReleaseFrame);
    if (!world_.frame_held) world_.violation("release of a frame not held");
    if (world_.resource_alive) world_.violation("frame released before its resource");
    if (world_.surface_mapped) world_.violation("frame released while its surface is mapped");
    world_.frame_held = false;
    if (o.verdict == Verdict::Fail) return std::unexpected(o.fault);
    return {};
  }

  std::expected<MappedImage, OsFault> map_desktop_surface() override {
    if (auto o = world_.check(FakeStep::MapDesktopSurface); o.verdict != Verdict::Succeed) {
      return std::unexpected(o.fault);
    }
    const FakeDesktop& d = desktop();
    if (!d.in_system_memory) {
      world_.violation("map_desktop_surface of a desktop in video memory");
      return std::unexpected(OsFault{kStatusInvalidCall, "video memory"});
    }
    // A surface can be mapped once per held frame, after acquire and before release. Either breach
    // gives an error and leaves an existing mapping intact.
    if (!world_.frame_held || world_.surface_mapped) {
      world_.violation("map_desktop_surface without a frame, or twice");
      return std::unexpected(OsFault{kStatusInvalidCall, "no frame"});
    }
    std::size_t pitch = 0;
    // Rows are laid out as delivered, not upright, so a turned desktop reaches the caller still
    // turned, just as in the texture.
    surface_ = padded(d.delivered(), d.delivered_width(), d.delivered_height(),
                      world_.fake.pitch_padding, pitch);
    world_.surface_mapped = true;
    return MappedImage{world_.shortened(surface_), pitch};
  }

  std::expected<void, OsFault> unmap_desktop_surface() override {
    const Outcome o = world_.check(FakeStep::UnmapDesktopSurface);
    if (!world_.surface_mapped) world_.violation("unmap_desktop_surface without a map");
    // Overwriting the buffer makes a caller that reads on after the unmap see 0xEE. This happens
    // even when the unmap is planned to fail.
    std::fill(surface_.begin(), surface_.end(), 0xEE);
    world_.surface_mapped = false;
    if (o.verdict == Verdict::Fail) return std::unexpected(o.fault);
    return {};
  }

 private:
  // at() throws if a test has removed the desktop while it was still being duplicated.
  const FakeDesktop& desktop() const { return world_.fake.desktops.at(desktop_); }

  // Builds a new texture for each frame from the desktop's present pixels. It counts as an object
  // of the device but is not added to textures_made, which lists what callers created.
  std::unique_ptr<DesktopResource> image() {
    const FakeDesktop& d = desktop();
    auto texture = std::make_unique<FakeTexture>(
        world_, objects_,
        TextureDesc{d.delivered_width(), d.delivered_height(), d.format, TextureUsage::Default,
                    kBindShaderResource | kBindRenderTarget, 0});
    texture->pixels = d.delivered();
    return std::make_unique<FakeResource>(world_, std::move(texture));
  }

  World& world_;
  std::size_t desktop_;
  DeviceObject object_;
  DeviceObjects objects_;
  std::vector<std::uint8_t> surface_;
};

// Refers to a desktop by its index in `desktops`, so a test should not reorder that list while
// outputs are open.
class FakeOutput final : public DisplayOutput {
 public:
  FakeOutput(World& world, std::size_t desktop) : world_(world), desktop_(desktop) {}

  std::expected<OutputDesc, OsFault> desc() override {
    if (auto o = world_.check(FakeStep::OutputDesc); o.verdict != Verdict::Succeed) {
      return std::unexpected(o.fault);
    }
    const FakeDesktop& d = world_.fake.desktops.at(desktop_);
    return OutputDesc{d.device_name, d.rect};
  }

  std::expected<std::unique_ptr<Duplication>, OsFault> duplicate(GpuDevice& device,
                                                                 DuplicateForm form) override {
    const FakeStep step =
        form == DuplicateForm::BgraOnly ? FakeStep::DuplicateBgraOnly : FakeStep::Duplicate;
    if (form == DuplicateForm::BgraOnly && !world_.fake.bgra_only_form) {
      // Without support for this form the call is counted by hand and check() is passed over, so
      // plans for the step stay unused.
      ++world_.counts[step];
      return std::unexpected(OsFault{kStatusNoInterface, "no BGRA-only duplication"});
    }
    if (auto o = world_.check(step); o.verdict != Verdict::Succeed) {
      return std::unexpected(o.fault);
    }
    auto* fake_device = dynamic_cast<FakeDevice*>(&device);
    if (!fake_device) {
      world_.violation("duplicate on a device of another system");
      return std::unexpected(OsFault{kStatusInvalidCall, "foreign device"});
    }
    // Reached only when a duplication is really made, so the list shows which form succeeded in
    // the end.
    world_.fake.duplications_made.push_back(form);
    return std::make_unique<FakeDuplication>(world_, desktop_, fake_device->objects());
  }

 private:
  World& world_;
  std::size_t desktop_;
};

}  // namespace

std::string_view fake_step_name(FakeStep step) {
  switch (step) {
    case FakeStep::ListOutputs:
      return "ListOutputs";
    case FakeStep::OpenOutput:
      return "OpenOutput";
    case FakeStep::CreateDeviceWithVideo:
      return "CreateDeviceWithVideo";
    case FakeStep::CreateDevice:
      return "CreateDevice";
    case FakeStep::OutputDesc:
      return "OutputDesc";
    case FakeStep::DuplicateBgraOnly:
      return "DuplicateBgraOnly";
    case FakeStep::Duplicate:
      return "Duplicate";
    case FakeStep::ReleaseFrame:
      return "ReleaseFrame";
    case FakeStep::MapDesktopSurface:
      return "MapDesktopSurface";
    case FakeStep::UnmapDesktopSurface:
      return "UnmapDesktopSurface";
    case FakeStep::DesktopTexture:
      return "DesktopTexture";
    case FakeStep::CreateTexture:
      return "CreateTexture";
    case FakeStep::Map:
      return "Map";
    case FakeStep::VideoDevice:
      return "VideoDevice";
    case FakeStep::VideoContext:
      return "VideoContext";
    case FakeStep::CreateEnumerator:
      return "CreateEnumerator";
    case FakeStep::CheckFormat:
      return "CheckFormat";
    case FakeStep::FeatureCaps:
      return "FeatureCaps";
    case FakeStep::CreateProcessor:
      return "CreateProcessor";
    case FakeStep::CreateInputView:
      return "CreateInputView";
    case FakeStep::CreateOutputView:
      return "CreateOutputView";
    case FakeStep::Blt:
      return "Blt";
  }
  // Reached only for a value outside the enumeration. With no default case, a compiler can warn
  // when a new step lacks a name.
  return "?";
}

std::uint32_t FakeDesktop::width() const { return rect_side(rect.left, rect.right); }
std::uint32_t FakeDesktop::height() const { return rect_side(rect.top, rect.bottom); }

// Gives neighbouring pixels different values so that shifted, swapped or turned pictures can be
// told apart. Values wrap at 256. With seed 1, pixel (3, 2) becomes 22, 27, 17, 1. Call it again
// after changing `rect`, since the buffer is sized from it.
void FakeDesktop::fill_pattern(std::uint8_t seed) {
  upright.resize(std::size_t{width()} * height() * 4);
  for (std::uint32_t y = 0; y < height(); ++y) {
    for (std::uint32_t x = 0; x < width(); ++x) {
      std::uint8_t* p = &upright[(std::size_t{y} * width() + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 7 + seed);
      p[1] = static_cast<std::uint8_t>(y * 13 + seed);
      p[2] = static_cast<std::uint8_t>((x + y) * 3 + 2 * seed);
      p[3] = static_cast<std::uint8_t>(x ^ y);
    }
  }
}

std::uint32_t FakeDesktop::delivered_width() const {
  return quarter_turned(rotation) ? height() : width();
}
std::uint32_t FakeDesktop::delivered_height() const {
  return quarter_turned(rotation) ? width() : height();
}

// Turns the upright pixels into the image a duplication hands out. A 4 × 2 desktop at 90 degrees
// becomes 2 wide and 4 high.
std::vector<std::uint8_t> FakeDesktop::delivered() const {
  const std::uint32_t w = delivered_width();
  const std::uint32_t h = delivered_height();
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  // If `upright` is too small for the present rectangle, the image is all zeros instead of reading
  // past the buffer.
  if (upright.size() < out.size()) return out;
  const std::uint8_t r = turns(rotation);
  for (std::uint32_t y = 0; y < height(); ++y) {
    for (std::uint32_t x = 0; x < width(); ++x) {
      const auto [i, j] = delivered_position(x, y, w, h, r);
      std::memcpy(&out[(std::size_t{j} * w + i) * 4], &upright[(std::size_t{y} * width() + x) * 4],
                  4);
    }
  }
  return out;
}

// World keeps references to this object and to the clock, so the clock must outlive it.
FakeGraphics::FakeGraphics(base::ManualClock& clock)
    : world_(std::make_unique<World>(*this, clock)) {
  desktop().fill_pattern();
}

// Defaulted here because World is a complete type only in this file, and deleting it needs that.
FakeGraphics::~FakeGraphics() = default;

// Adds a plan behind those already waiting for the step. After fail(step, a, 1, 0) and fail(step,
// b, 1, 2), call 1 fails with a, calls 2 and 3 pass and call 4 fails with b.
void FakeGraphics::fail(FakeStep step, std::uint32_t code, int times, int after) {
  world_->plans[step].push_back({after, times, code, false});
}

void FakeGraphics::give_nothing(FakeStep step, int times, int after) {
  world_->plans[step].push_back({after, times, 0, true});
}

// Drops the plans, including endless ones, but keeps the call count.
void FakeGraphics::clear(FakeStep step) { world_->plans[step].clear(); }

// Planned failures are included in the count. A step never called gives 0 without adding an entry.
int FakeGraphics::calls(FakeStep step) const {
  const auto found = world_->counts.find(step);
  return found == world_->counts.end() ? 0 : found->second;
}

int FakeGraphics::live_devices() const { return world_->live_devices; }
int FakeGraphics::live_duplications() const { return world_->live_duplications; }
int FakeGraphics::live_textures() const { return world_->live_textures; }
int FakeGraphics::mapped_textures() const { return world_->mapped_textures; }
int FakeGraphics::live_video_objects() const { return world_->live_video_objects; }
bool FakeGraphics::frame_held() const { return world_->frame_held; }

std::expected<std::vector<OutputEntry>, OsFault> FakeGraphics::list_outputs() {
  if (auto o = world_->check(FakeStep::ListOutputs); o.verdict != Verdict::Succeed) {
    return std::unexpected(o.fault);
  }
  std::vector<OutputEntry> entries;
  std::map<std::uint32_t, std::uint32_t> per_adapter;
  std::vector<std::size_t> order(desktops.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Entries are grouped by adapter, and the stable sort keeps the order of desktops within each.
  // Desktops on adapters 1, 0, 1 are listed as (0, 0), (1, 0), (1, 1).
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return desktops[a].adapter < desktops[b].adapter;
  });
  for (const std::size_t i : order) {
    const FakeDesktop& d = desktops[i];
    OutputEntry entry{d.adapter, per_adapter[d.adapter]++, std::nullopt};
    // An unreadable name leaves the entry in the list without a name, so output numbers do not
    // shift.
    if (d.name_readable) entry.device_name = d.device_name;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<std::unique_ptr<DisplayOutput>, OsFault> FakeGraphics::open_output(
    const OutputEntry& entry) {
  if (auto o = world_->check(FakeStep::OpenOutput); o.verdict != Verdict::Succeed) {
    if (o.verdict == Verdict::GiveNothing) return std::unique_ptr<DisplayOutput>();
    return std::unexpected(o.fault);
  }
  // Counts the adapter's desktops in list order, which must match the numbering in list_outputs.
  // With adapters 1, 0, 1, entry (1, 1) leads to the desktop at index 2.
  std::uint32_t index = 0;
  for (std::size_t i = 0; i < desktops.size(); ++i) {
    if (desktops[i].adapter != entry.adapter) continue;
    if (index++ == entry.output) return std::make_unique<FakeOutput>(*world_, i);
  }
  violations.push_back("open_output of an entry that was never listed");
  return std::unexpected(OsFault{kStatusNotFound, "no such output"});
}

std::expected<std::unique_ptr<GpuDevice>, OsFault> FakeGraphics::create_device(
    std::uint32_t adapter, bool video) {
  const FakeStep step = video ? FakeStep::CreateDeviceWithVideo : FakeStep::CreateDevice;
  const Outcome o = world_->check(step);
  if (o.verdict == Verdict::Fail) return std::unexpected(o.fault);
  if (o.verdict == Verdict::GiveNothing) return std::unique_ptr<GpuDevice>();
  // Refuses only devices that ask for video, so a caller can try again without it. Refused
  // attempts are counted but not added to devices_made.
  if (video && !video_support) return std::unexpected(OsFault{kStatusFail, "no video support"});
  const bool known = std::any_of(desktops.begin(), desktops.end(),
                                 [&](const FakeDesktop& d) { return d.adapter == adapter; });
  // An unknown adapter is recorded as a violation, yet the device is still made.
  if (!known) violations.push_back("create_device on an adapter without outputs");
  devices_made.push_back(video);
  return std::make_unique<FakeDevice>(*world_, video);
}

void FakeCursorSource::show(CursorHandle handle, std::int32_t x, std::int32_t y) {
  info = CursorInfo{handle, true, x, y};
}

std::optional<CursorInfo> FakeCursorSource::cursor_info() {
  ++info_calls;
  // `dpi` is optional. When set, the awareness in force at the moment of the call is logged, so a
  // test can check it was switched on before the cursor was read.
  if (dpi) aware_at_call.push_back(dpi->per_monitor_aware());
  return info;
}

std::expected<CursorShape, OsFault> FakeCursorSource::cursor_shape(CursorHandle handle) {
  // Logged before the lookup, so reads of unknown handles count too and a test can see whether
  // shapes are cached.
  shape_reads.push_back(handle);
  const auto found = shapes.find(handle);
  if (found == shapes.end()) return std::unexpected(OsFault{0x80070578, "Invalid cursor handle."});
  return found->second;
}

// Makes a shape of one colour, stored as B, G, R, A: a 2 × 1 cursor has 8 bytes. The hotspot is
// taken as given, without comparing it to the size.
CursorShape FakeCursorSource::solid(std::uint32_t width, std::uint32_t height, std::uint8_t b,
                                    std::uint8_t g, std::uint8_t r, std::uint8_t a,
                                    std::uint32_t hotspot_x, std::uint32_t hotspot_y) {
  CursorShape shape;
  shape.hotspot_x = hotspot_x;
  shape.hotspot_y = hotspot_y;
  CursorBitmap colour{width, height, {}};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    colour.pixels.insert(colour.pixels.end(), {b, g, r, a});
  }
  shape.colour = std::move(colour);
  return shape;
}

}  // namespace pelko::media
