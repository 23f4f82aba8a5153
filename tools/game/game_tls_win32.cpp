// The game context's thread-local slot on Windows. Compiled with clang for the
// mingw target (tools/game/CMakeLists.txt), without any header: a real
// thread_local in the program's TLS directory, in each thread's TLS block at
// the offset that the game's TLS access function (game_code.s) loads. GCC's
// mingw target would emulate it with TlsGetValue, where no module finds it.
extern "C" {
thread_local void* murmelo_game_context = nullptr;
void** murmelo_game_context_slot() {
    return &murmelo_game_context;
}
}
