// Sanitizer suppressions for the tests that open devices through miniaudio's
// PulseAudio backend, limited to what libpulse itself does.
//
// ThreadSanitizer: libpulse is not built with it. It recycles its packet and
// shared ring-buffer memory between the audio thread's context and the
// devices' threads through lock-free lists whose atomics TSan cannot see, so
// its own memcpy calls show up as races. Only calls made from inside libpulse
// are left unchecked; the module's code and miniaudio stay instrumented.
//
// LeakSanitizer: when no server answers, miniaudio 0.11.22's
// ma_init_pa_mainloop_and_pa_context__pulse frees the mainloop but never
// unrefs the pa_context it made, before it falls back to ALSA (a leak in the
// library, about 40 KB once per context).
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libpulsecommon-16.1.so\n"
           "called_from_lib:libpulse.so.0\n";
}

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpulse.so.0\n";
}
