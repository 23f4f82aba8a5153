// Any binary message from the relay, as a relayed voice frame.
#include "relay_fuzz_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzClient client(size > 0 && (data[0] & 1));
    accept_binary(client.relay, data, size);
    return 0;
}
