// The Windows host stand-in runs headless: it has no window, so --window
// fails at start and the key binds are driven by the script alone.
#include "host/window.h"

namespace standin {

const char* const window_description = "not in this build, which runs headless";

bool window_open(const std::string&, std::string* error) {
    if (error) *error = "this build of the host has no window; it runs headless";
    return false;
}
void window_close() {}
bool window_should_close() {
    return false;
}
void window_bind_key(const std::string&, const std::string&) {}
bool window_key_name_valid(const std::string& key) {
    return !key.empty();
}
void* window_texture(uint64_t, int, int, const uint32_t*) {
    return nullptr;
}
void window_capture_next_frame() {}
bool window_save_png(const std::string&, std::string* error) {
    if (error) *error = "this build of the host has no window";
    return false;
}

} // namespace standin
