// Prints the look-ahead, in samples at 48 kHz, of an encoder set up as the
// module's capture chain sets up its own (mono, VOIP, 24 000 bit/s).
#include <opus.h>

#include <cstdio>

int main() {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    if (!encoder) {
        std::fprintf(stderr, "opus_lookahead: %s\n", opus_strerror(error));
        return 1;
    }
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
    std::printf("%d\n", static_cast<int>(lookahead));
    opus_encoder_destroy(encoder);
    return 0;
}
