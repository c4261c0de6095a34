// USound: plays the data file's numbered sounds through the sound server (PulseAudio's simple
// API, which PipeWire serves too).
//
// The server is single-threaded, so playing must not hold up the event loop: a stream is
// opened once with a playback buffer larger than any of our sounds (all under 150 ms), and a
// sound is written into that buffer without waiting for it to drain; a sound that would not fit
// in what is left of the buffer is dropped.
//
// Only the console front end calls Start(); in headless mode nothing is ever played. The sound
// library (libpulse-simple.so.0) is loaded by Start() when it is installed; without it sound is
// unavailable and everything else works.
#pragma once

#include <cstdint>

namespace USound {

// Connects to the sound server once. Returns Available().
bool Start();

// True after Start() found a sound server that took a playback stream; false before Start(),
// without a sound server, after Stop(), and after the server went away while playing.
bool Available();

// Plays sound `id` from the data file (128 connection admitted, 129 connection ended, 130 an
// error). Does nothing when sound is unavailable or the data file has no such sound.
void PlaySound(int16_t id);

// Closes the stream; sound is unavailable until the next Start().
void Stop();

}  // namespace USound
