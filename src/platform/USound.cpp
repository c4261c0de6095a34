#include "platform/USound.h"

#include <dlfcn.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include "platform/URez.h"

namespace USound {
namespace {

// The sound library is loaded when sound is first wanted, not linked: a headless server (a
// service on a host without a sound server) must start without it, and the package only
// recommends it. The headers give the types; these are the four calls used.
struct SPulse {
    decltype(&pa_simple_new) simpleNew = nullptr;
    decltype(&pa_simple_free) simpleFree = nullptr;
    decltype(&pa_simple_get_latency) getLatency = nullptr;
    decltype(&pa_simple_write) write = nullptr;
};

// The library's calls, or nullptr when it is not installed (looked for once).
const SPulse* Pulse() {
    static const SPulse* loaded = []() -> const SPulse* {
        void* library = ::dlopen("libpulse-simple.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        static SPulse calls;
        calls.simpleNew =
            reinterpret_cast<decltype(&pa_simple_new)>(::dlsym(library, "pa_simple_new"));
        calls.simpleFree =
            reinterpret_cast<decltype(&pa_simple_free)>(::dlsym(library, "pa_simple_free"));
        calls.getLatency = reinterpret_cast<decltype(&pa_simple_get_latency)>(
            ::dlsym(library, "pa_simple_get_latency"));
        calls.write =
            reinterpret_cast<decltype(&pa_simple_write)>(::dlsym(library, "pa_simple_write"));
        if (!calls.simpleNew || !calls.simpleFree || !calls.getLatency || !calls.write) {
            ::dlclose(library);
            return nullptr;
        }
        return &calls;  // the library stays loaded for the life of the process
    }();
    return loaded;
}

// The rate and layout our sounds are made with; a sound of another format reopens the stream.
constexpr uint32_t kDefaultRate = 22050;
constexpr uint8_t kDefaultChannels = 1;
// Room in the server's buffer: enough that writing a whole sound never waits.
constexpr uint32_t kBufferMilliseconds = 400;
// Playback starts once this much is buffered (less than the shortest sound).
constexpr uint32_t kStartMilliseconds = 10;

pa_simple* gStream = nullptr;
pa_sample_spec gSpec{};

void CloseStream() {
    if (gStream) Pulse()->simpleFree(gStream);
    gStream = nullptr;
}

bool OpenStream(uint32_t rate, uint8_t channels) {
    CloseStream();
    gSpec.format = PA_SAMPLE_S16LE;
    gSpec.rate = rate;
    gSpec.channels = channels;
    const uint32_t bytesPerMs = rate * channels * 2 / 1000;
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = bytesPerMs * kBufferMilliseconds;
    attr.prebuf = bytesPerMs * kStartMilliseconds;
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    const SPulse* pulse = Pulse();
    if (!pulse) return false;
    int error = 0;
    gStream = pulse->simpleNew(nullptr, "Corvane Server", PA_STREAM_PLAYBACK, nullptr, "Sounds",
                               &gSpec, nullptr, &attr, &error);
    return gStream != nullptr;
}

}  // namespace

bool Start() {
    if (!gStream) OpenStream(kDefaultRate, kDefaultChannels);
    return Available();
}

bool Available() { return gStream != nullptr; }

void PlaySound(int16_t id) {
    if (!gStream) return;
    auto sound = URez::GetSound(id);
    if (!sound) return;
    if (sound->rate != gSpec.rate || sound->channels != gSpec.channels) {
        if (!OpenStream(sound->rate, static_cast<uint8_t>(sound->channels))) return;
    }
    int error = 0;
    // A write that does not fit in what is left of the buffer would wait for the sound server
    // to play the sounds before it: this one is dropped instead (a burst of connections gives
    // a few sounds, never a stalled server).
    const uint64_t bytesPerSecond = uint64_t{gSpec.rate} * gSpec.channels * 2;
    const uint64_t soundUs = bytesPerSecond ? sound->pcm.size() * 1000000 / bytesPerSecond : 0;
    pa_usec_t queuedUs = Pulse()->getLatency(gStream, &error);
    if (queuedUs == static_cast<pa_usec_t>(-1)) {
        CloseStream();
        return;
    }
    if (queuedUs + soundUs > uint64_t{kBufferMilliseconds} * 1000 * 3 / 4) return;
    if (Pulse()->write(gStream, sound->pcm.data(), sound->pcm.size(), &error) < 0) CloseStream();
}

void Stop() { CloseStream(); }

}  // namespace USound
